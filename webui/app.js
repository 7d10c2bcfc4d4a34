// The page's classic script. It defines window.KY first, so that the program's event batches
// (run in the page as "window.KY && KY.receive(batch)") are never lost while the modules load;
// batches that arrive early wait in a queue. Then it loads the modules, which call boot, and
// library when the program holds one.
(function () {
  'use strict';
  var waiting = [];
  var sink = null;
  window.KY = {
    receive: function (batch) {
      if (sink) sink(batch);
      else waiting.push(batch);
    },
  };
  import('/ui/js/main.js').then(function (main) {
    sink = main.receive;
    return main.start(waiting);
  }).catch(function (error) {
    var message = document.createElement('p');
    message.className = 'fatal';
    message.setAttribute('role', 'alert');
    message.textContent = 'The page could not start: ' + (error && error.message ? error.message : String(error));
    document.body.append(message);
  });
})();
