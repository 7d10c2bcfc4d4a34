// The demo: a simulated iPhone that answers the page's calls, loaded before app.js in demo mode.
// The phone is looked for, then found; it is scanned with progress, and its library of a few
// hundred photos and videos over more than a year (some already saved) comes with pictures drawn
// here on a canvas from a seed, so every run shows the same ones. Nothing is read or written.
(function () {
  'use strict';

  var TOKEN = 'demo';
  var FIRST_DAY = Date.UTC(2025, 10, 28); // the newest day of the library
  var DAYS = 480; // about sixteen months back

  // --- a seeded random source (mulberry32) ---
  function random(seed) {
    var a = seed >>> 0;
    return function () {
      a = (a + 0x6d2b79f5) >>> 0;
      var t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // --- the phone and its library ---
  var storage = { total: 256e9, avail: 97.6e9, used: 158.4e9, percent_used: 61.875 };
  var phone = {
    udid: '00008110-000A1C2E3F40801E',
    transport: 'USB',
    name: 'Demo iPhone',
    model: 'iPhone 15 Pro',
    ios: '17.5.1',
    battery: 76,
    charging: false,
    storage: storage,
  };

  function makeLibrary() {
    var next = random(20251128);
    var rows = [];
    var number = 4200;
    for (var day = 0; day < DAYS; day += 1) {
      var count = next() < 0.45 ? 0 : Math.floor(next() * 3) + 1;
      var date = new Date(FIRST_DAY - day * 86400000).toISOString().slice(0, 10);
      for (var k = 0; k < count; k += 1) {
        var video = next() < 0.12;
        var screenshot = !video && next() < 0.06;
        number -= 1;
        var name = 'IMG_' + String(number).padStart(4, '0') + (video ? '.MOV' : screenshot ? '.PNG' : '.HEIC');
        var size = video ? Math.round(20e6 + next() * 280e6) : Math.round(1.4e6 + next() * 3.2e6);
        rows.push([name, (100 + Math.floor((4200 - number) / 120)) + 'APPLE', size, date, video ? 1 : 0]);
      }
    }
    for (var u = 0; u < 4; u += 1) rows.push(['IMG_E' + String(9 - u).padStart(4, '0') + '.JPG', '100APPLE', 2.1e6 + u * 1e5, '', 0]);
    return rows.map(function (row, id) { return [id, row[0], row[1], row[2], row[3], row[4]]; });
  }

  var items = makeLibrary();
  // The older third of the library was copied before.
  var saved = items.filter(function (row) { return row[4] && row[4] < '2025-02-01'; }).map(function (row) { return row[0]; });

  // --- pictures drawn on a canvas ---
  var PALETTES = [
    ['#f6c28b', '#f08a5d', '#6a2c70', '#2a1a3a', '#f9ed69'], // dusk
    ['#a8d8ea', '#5fa8d3', '#2e6f95', '#1b3b4f', '#fffbe6'], // sea
    ['#d4f1c5', '#8fc98b', '#3c8d5a', '#1e4d36', '#fff4b8'], // meadow
    ['#1b2845', '#274060', '#335c81', '#0b132b', '#e8eef7'], // night
    ['#ffd6a5', '#fdffb6', '#caffbf', '#5b8e7d', '#ff9f1c'], // morning
  ];
  var pictures = {};

  function draw(id, width, height) {
    var next = random(id * 7919 + 17);
    var palette = PALETTES[Math.floor(next() * PALETTES.length)];
    var canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    var g = canvas.getContext('2d');
    var sky = g.createLinearGradient(0, 0, 0, height);
    sky.addColorStop(0, palette[0]);
    sky.addColorStop(1, palette[1]);
    g.fillStyle = sky;
    g.fillRect(0, 0, width, height);
    g.fillStyle = palette[4];
    g.beginPath();
    g.arc(width * (0.15 + next() * 0.7), height * (0.15 + next() * 0.25), Math.min(width, height) * (0.06 + next() * 0.06), 0, Math.PI * 2);
    g.fill();
    for (var layer = 0; layer < 3; layer += 1) {
      var base = height * (0.5 + layer * 0.16 + next() * 0.08);
      var a = 0.5 + next() * 2.5;
      var b = 2 + next() * 5;
      var phase = next() * 6.28;
      g.fillStyle = palette[2 + Math.min(layer, 1)];
      g.globalAlpha = 0.55 + layer * 0.2;
      g.beginPath();
      g.moveTo(0, height);
      for (var x = 0; x <= width; x += width / 48) {
        var t = x / width;
        g.lineTo(x, base - height * 0.09 * (Math.sin(t * a * 6.28 + phase) + 0.5 * Math.sin(t * b * 6.28 + phase * 2)));
      }
      g.lineTo(width, height);
      g.fill();
    }
    g.globalAlpha = 1;
    return canvas.toDataURL('image/jpeg', 0.86);
  }

  function picture(route, id) {
    var key = route + '/' + id;
    if (!pictures[key]) {
      var row = items[id];
      var portrait = row && row[1].charCodeAt(6) % 3 === 0;
      var long = route === 'large' ? 1600 : route === 'saved' ? 900 : 360;
      var short = Math.round(long * 0.75);
      pictures[key] = draw(Number(id), portrait ? short : long, portrait ? long : short);
    }
    return pictures[key];
  }

  // --- events to the page, in batches like the program's pump ---
  var queue = [];
  var flushing = 0;

  function emit(kind, payload) {
    queue.push([kind, payload === undefined ? null : payload]);
    if (!flushing) flushing = setTimeout(flush, 80);
  }

  function flush() {
    flushing = 0;
    if (!window.KY || !queue.length) return;
    var batch = queue;
    queue = [];
    window.KY.receive(JSON.parse(JSON.stringify(batch)));
  }

  function later(ms, work) {
    return setTimeout(work, ms);
  }

  // --- the simulated program ---
  var settings = {
    theme: 'dark', dest: '~/Pictures/Kestrelyn', flatten: true, heic: false, delete_heic: false, report: true,
    workers: 3, autoscan: true, tray: true, auto_backup: {}, last_phone: '', last_wifi: false,
    update_check: true, update_skip: '', update_checked: '',
  };
  var dest = { path: '~/Pictures/Kestrelyn', label: 'Kestrelyn', drive: '/home', free: 412.7e9, total: 982.3e9 };
  var state = { phase: 'idle', device: { state: 'searching' }, library: false, scanTimer: 0 };
  var made = { small: {}, large: {} }; // thumbnails made so far, by size
  var wanted = { small: [], large: [] };
  var maker = 0;

  function setDevice(record) {
    state.device = record;
    emit('device', record);
  }

  function findPhone() {
    later(1200, function () {
      setDevice({ state: 'waiting', reason: 'locked', message: 'Unlock your iPhone to continue.', attempt: 1, device: phone });
    });
    later(2400, function () {
      setDevice({ state: 'ready', device: phone, others: 0 });
      if (settings.autoscan && !state.library && state.phase === 'idle') later(600, startScan);
    });
  }

  function startScan() {
    if (['scanning', 'preparing', 'copying', 'paused', 'stopping'].indexOf(state.phase) >= 0) {
      return { ok: false, message: 'Kestrelyn is busy.' };
    }
    if (state.device.state !== 'ready') return { ok: false, message: 'Connect your iPhone first.' };
    state.phase = 'scanning';
    state.library = false;
    made = { small: {}, large: {} };
    emit('library_cleared');
    emit('phase', { phase: 'scanning', device: phone });
    var found = 0;
    var step = Math.ceil(items.length / 24);
    state.scanTimer = setInterval(function () {
      found = Math.min(items.length, found + step);
      var counts = { photos: 0, videos: 0, bytes: 0 };
      for (var i = 0; i < found; i += 1) {
        counts[items[i][5] ? 'videos' : 'photos'] += 1;
        counts.bytes += items[i][3];
      }
      emit('scan', counts);
      if (found < items.length) return;
      clearInterval(state.scanTimer);
      state.phase = 'library';
      state.library = true;
      emit('library_ready', { count: items.length, photos: counts.photos, videos: counts.videos, storage: storage, quiet: false });
      emit('phase', { phase: 'library' });
      later(400, function () { emit('saved', saved); });
    }, 110);
    return { ok: true };
  }

  function cancelScan() {
    if (state.phase !== 'scanning') return null;
    clearInterval(state.scanTimer);
    state.phase = 'idle';
    emit('phase', { phase: 'idle' });
    return null;
  }

  // Thumbnails: those made already are answered at once; the others are made a few at a time
  // and announced with "thumbs" events, as the program's thumbnail service does.
  function wantThumbs(ids, large) {
    var size = large ? 'large' : 'small';
    var list = (Array.isArray(ids) ? ids : []).slice(0, 200).map(Number);
    var ready = list.filter(function (id) { return made[size] && made[size][id]; });
    wanted[size] = list.filter(function (id) { return items[id] && !(made[size] && made[size][id]); });
    if (!maker) maker = setInterval(makeSome, 70);
    return ready;
  }

  function makeSome() {
    var size = wanted.large.length ? 'large' : 'small';
    var batch = wanted[size].splice(0, size === 'large' ? 1 : 10);
    if (!batch.length) {
      clearInterval(maker);
      maker = 0;
      return;
    }
    var entries = batch.map(function (id) {
      made[size][id] = true;
      return [id, size === 'large', true];
    });
    emit('thumbs', entries);
  }

  var answers = {
    boot: function () {
      findPhone();
      return {
        phase: state.phase, device: state.device, settings: JSON.parse(JSON.stringify(settings)), dest: dest, result: null,
        hasLibrary: state.library, token: TOKEN, refreshing: false, offline: false, launchAtLogin: false, log: '', version: '2.0.1',
      };
    },
    scan: startScan,
    cancel_scan: cancelScan,
    library: function () {
      return state.library
        ? { items: items, saved: saved, device: { udid: phone.udid, transport: phone.transport, name: phone.name } }
        : { items: [], saved: [], device: null };
    },
    want_thumbs: function (ids, large) { return wantThumbs(ids, large); },
    refresh_device: function () { setDevice(state.device); return null; },
    open_link: function () { return true; },
    open_path: function () { return true; },
    choose_folder: function () { return dest; },
    set_setting: function (name, value) {
      if (Object.prototype.hasOwnProperty.call(settings, name)) settings[name] = value;
      return { value: settings[name], dest: dest };
    },
  };

  window.KY_TRANSPORT = {
    call: function (method, args) {
      var answer = Object.prototype.hasOwnProperty.call(answers, method) ? answers[method] : null;
      return answer ? answer.apply(null, args || []) : null;
    },
    imageUrl: function (route, id) {
      return picture(route, id);
    },
  };
})();
