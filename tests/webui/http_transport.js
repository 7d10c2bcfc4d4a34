// The page's calls and events over HTTP, injected by the end-to-end tests before the page's own
// scripts (the page itself holds no test code). kyweb --test-bridge answers them with the real
// application: each call is a POST to /bridge/<token>/<method>, and the event batches that the
// program's pump would run in a window come back through a long poll of /events/<token>.
(function () {
  'use strict';
  var token = new URLSearchParams(window.location.search).get('token') || '';
  function route(kind) { return '/' + kind + '/' + encodeURIComponent(token); }

  function call(method, args) {
    return fetch(route('bridge') + '/' + encodeURIComponent(method), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args || []),
    }).then(function (response) {
      if (!response.ok) throw new Error(method + ' answered ' + response.status);
      return response.json();
    }).then(function (answer) {
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    });
  }

  var stopped = false;
  window.addEventListener('pagehide', function () { stopped = true; });

  // One poll at a time; each batch goes to the page exactly as the window would hand it over.
  function poll() {
    if (stopped) return;
    fetch(route('events'), { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('events answered ' + response.status);
      return response.json();
    }).then(function (batches) {
      for (var i = 0; i < batches.length; i++) {
        if (window.KY) window.KY.receive(batches[i]);
      }
      poll();
    }, function () {
      if (!stopped) setTimeout(poll, 250);
    });
  }

  window.KY_TRANSPORT = { call: call };
  // window.KY exists once the page's app.js has run, before the document has loaded.
  document.addEventListener('DOMContentLoaded', poll);
})();
