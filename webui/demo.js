// The demo: a simulated iPhone that answers the page's calls, loaded before app.js in demo mode.
// The phone is looked for, then found; it is scanned with progress, and its library of a few
// hundred photos and videos over more than a year (some already saved) comes with pictures drawn
// here on a canvas from a seed, so every run shows the same ones. A copy runs with progress,
// saved pictures and one failure, and can be paused, resumed and stopped; after it, the phone
// leaves and comes back with new photos, which its automatic backup counts down to; an update is
// offered. Settings live in memory only. Nothing is read or written: every call is answered
// here except quit, which goes to the window.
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
  // As the program's: every library read (and clearing it) is a new generation of ids, and every
  // check of what is on the PC a new version of the marks.
  var generation = 0;
  var savedVersion = 0;

  function emitSaved(ids) {
    savedVersion += 1;
    emit('saved', { generation: generation, version: savedVersion, ids: ids.slice().sort(function (a, b) { return a - b; }) });
  }
  // Photos taken while the phone is away: a rescan after its return finds them.
  var takenLater = [['IMG_4203.HEIC', 3.1e6], ['IMG_4202.HEIC', 2.7e6], ['IMG_4201.MOV', 48.5e6]];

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

  function seedOf(name) {
    var seed = 7;
    for (var i = 0; i < name.length; i += 1) seed = (Math.imul(seed, 31) + name.charCodeAt(i)) >>> 0;
    return seed;
  }

  // Pictures belong to a file, not to its id, which a rescan changes.
  function picture(route, id) {
    var row = items[id];
    var name = row ? row[1] : 'unknown-' + id;
    var key = route + '/' + name;
    if (!pictures[key]) {
      var portrait = name.charCodeAt(6) % 3 === 0;
      var long = route === 'large' ? 1600 : route === 'saved' ? 480 : 360;
      var short = Math.round(long * 0.75);
      pictures[key] = draw(seedOf(name), portrait ? short : long, portrait ? long : short);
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

  function log(text) {
    var now = new Date();
    var clock = [now.getHours(), now.getMinutes(), now.getSeconds()].map(function (n) { return String(n).padStart(2, '0'); }).join(':');
    emit('log', [clock + '  ' + text]);
  }

  // --- the simulated program ---
  var BUSY = ['scanning', 'preparing', 'copying', 'paused', 'stopping'];
  var settings = {
    theme: 'dark', dest: '/home/demo/Pictures/Kestrelyn', flatten: true, heic: false, delete_heic: false, report: true,
    workers: 3, autoscan: true, tray: true, auto_backup: {}, last_phone: '', last_wifi: false,
    update_check: true, update_skip: '', update_checked: '',
  };
  settings.auto_backup[phone.udid] = phone.name;
  var folders = {
    '/home/demo/Pictures/Kestrelyn': { path: '/home/demo/Pictures/Kestrelyn', label: 'Pictures › Kestrelyn', drive: '/', free: 412.7e9, total: 982.3e9 },
    '/media/demo/Backup/Photos': { path: '/media/demo/Backup/Photos', label: 'Backup › Photos', drive: '/media/demo/Backup', free: 1.62e12, total: 2e12 },
  };
  var launchAtLogin = false;
  var state = { phase: 'idle', device: { state: 'searching' }, library: false, scanTimer: 0, offline: false, refreshing: false };
  var made = { small: {}, large: {} }; // thumbnails made so far, by size
  var wanted = { small: [], large: [] };
  var maker = 0;
  var run = null; // the copy under way
  var result = null;
  var countdown = 0;
  var update = null; // the release on offer
  var reconnected = false;

  function dest() {
    return folders[settings.dest] || { path: settings.dest, label: settings.dest, drive: '/', free: null, total: null };
  }

  function setDevice(record) {
    state.device = record;
    emit('device', record);
  }

  function setPhase(phase, extra) {
    state.phase = phase;
    var payload = {};
    for (var key in extra || {}) payload[key] = extra[key];
    payload.phase = phase;
    emit('phase', payload);
  }

  function findPhone() {
    later(1200, function () {
      setDevice({ state: 'waiting', reason: 'locked', message: 'Unlock your iPhone to continue.', attempt: 1, device: phone });
    });
    later(2400, function () {
      setDevice({ state: 'ready', device: phone, others: 0 });
      if (settings.last_phone !== phone.name) {
        settings.last_phone = phone.name;
        settings.last_wifi = false;
        emit('settings', { last_phone: phone.name, last_wifi: false });
      }
      log('Found ' + phone.name + ' (' + phone.model + ', iOS ' + phone.ios + ') over USB.');
      if (settings.autoscan && !state.library && state.phase === 'idle') later(600, startScan);
    });
    // A newer release, found by the check a while after the start.
    later(9000, function () { if (settings.update_check) offerUpdate(false); });
  }

  function counts(upTo) {
    var c = { photos: 0, videos: 0, bytes: 0 };
    for (var i = 0; i < upTo; i += 1) {
      c[items[i][5] ? 'videos' : 'photos'] += 1;
      c.bytes += items[i][3];
    }
    return c;
  }

  function startScan() {
    if (BUSY.indexOf(state.phase) >= 0) return { ok: false, message: 'Kestrelyn is busy.' };
    if (state.device.state !== 'ready') return { ok: false, message: 'Connect your iPhone first.' };
    state.library = false;
    generation += 1;
    made = { small: {}, large: {} };
    emit('library_cleared');
    setPhase('scanning', { device: phone });
    log('Scanning ' + phone.name + '…');
    var found = 0;
    var step = Math.ceil(items.length / 24);
    state.scanTimer = setInterval(function () {
      found = Math.min(items.length, found + step);
      var c = counts(found);
      emit('scan', c);
      if (found < items.length) return;
      clearInterval(state.scanTimer);
      state.library = true;
      generation += 1;
      emit('library_ready', { count: items.length, photos: c.photos, videos: c.videos, storage: storage, quiet: false });
      setPhase('library');
      log('Found ' + c.photos + ' photos and ' + c.videos + ' videos.');
      later(400, function () { emitSaved(saved); });
    }, 110);
    return { ok: true };
  }

  function cancelScan() {
    if (state.phase !== 'scanning') return null;
    clearInterval(state.scanTimer);
    setPhase('idle');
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
      return [id, size === 'large', true, generation];
    });
    emit('thumbs', entries);
  }

  // --- copying: a few seconds whatever the choice, with one file that fails ---
  function startTransfer(ids, automatic) {
    if (state.phase !== 'library' && state.phase !== 'done') return { ok: false, message: 'Scan your iPhone first.' };
    if (state.refreshing) return { ok: false, message: 'Checking your iPhone for new photos. Try again in a moment.' };
    if (state.offline || state.device.state !== 'ready') return { ok: false, message: 'Reconnect your iPhone, then try again.' };
    var chosen = (Array.isArray(ids) ? ids : []).map(Number).filter(function (id) { return items[id]; });
    if (!chosen.length) return { ok: false, message: 'Choose at least one photo or video.' };
    var bytes = chosen.reduce(function (sum, id) { return sum + items[id][3]; }, 0);
    result = null;
    run = {
      ids: chosen, bytes: bytes, next: 0, done: 0, doneBytes: 0, copiedBytes: 0, copied: 0, skipped: 0, failures: [], fan: [],
      auto: Boolean(automatic), timer: 0, stopping: false,
      budget: 0, // items that may finish now: a run takes about 40 ticks whatever its size
    };
    setPhase('preparing', { count: chosen.length, bytes: bytes, ids: chosen, auto: run.auto, dest: dest() });
    log((run.auto ? 'Automatic backup: copying ' : 'Copying ') + chosen.length + ' items to ' + settings.dest + '.');
    later(500, function () {
      if (!run) return;
      if (run.stopping) return finish();
      setPhase('copying');
      run.timer = setInterval(copySome, 160);
    });
    return { ok: true };
  }

  function copySome() {
    if (!run || run.stopping || state.phase === 'paused') return;
    var names = [];
    run.budget += run.ids.length / 40;
    for (; run.budget >= 1 && run.next < run.ids.length; run.budget -= 1) {
      var id = run.ids[run.next];
      var row = items[id];
      run.next += 1;
      run.done += 1;
      if (run.next === 3) {
        var reason = 'The iPhone stopped sending this file. Copy again to retry it.';
        run.failures.push([id, row[1], reason]);
        emit('item_failed', [[id, row[1], reason]]);
        log('Could not copy ' + row[1] + '.');
        continue;
      }
      if (saved.indexOf(id) >= 0) run.skipped += 1;
      else {
        run.copied += 1;
        run.copiedBytes += row[3];
        saved.push(id);
      }
      run.doneBytes += row[3];
      run.fan.push(id);
      emit('item_done', [id]);
      emit('last_saved', { id: id, name: row[1], bytes: row[3] });
    }
    for (var n = run.next; n < Math.min(run.ids.length, run.next + settings.workers); n += 1) names.push(items[run.ids[n]][1]);
    emit('current', names.sort());
    // The figures of a USB copy at about 38 MB/s, whatever the few seconds the demo takes; files
    // already on this PC are read from nothing, so only the copied bytes make a speed.
    var speed = run.copiedBytes ? 38e6 * (0.92 + 0.16 * Math.random()) * (run.copiedBytes / run.doneBytes) : 0;
    var left = run.bytes - run.doneBytes;
    emit('progress', {
      completed: run.done, total: run.ids.length, bytes: run.doneBytes, totalBytes: run.bytes, speed: speed,
      elapsed: run.doneBytes / 38e6, eta: left > 0 && speed > 0 ? left / speed : null,
    });
    if (run.next >= run.ids.length) finish();
  }

  function finish() {
    if (!run) return;
    clearInterval(run.timer);
    emit('current', []);
    result = {
      copied: run.copied, skipped: run.skipped, failed: run.failures.length, total: run.ids.length, bytes: run.doneBytes,
      copiedBytes: run.copiedBytes, elapsed: run.doneBytes / 38e6, errors: [], failures: run.failures, stopped: run.stopping, disconnected: false,
      report: settings.report ? settings.dest + '/transfer_20251128_101500_3f9c2a1e.csv' : null, dest: settings.dest,
      fan: run.fan.slice(-7), auto: run.auto, library: generation,
      // What of the whole library is on this PC at the end, and the version of the marks then: the
      // marks sent after this are the end's own check.
      libraryOnPc: items.filter(function (row) { return saved.indexOf(row[0]) >= 0; }).length, savedVersion: savedVersion,
    };
    log(run.stopping ? 'Transfer stopped.' : 'Transfer complete: ' + run.copied + ' copied, ' + run.skipped + ' already on this PC, ' + run.failures.length + ' failed.');
    run = null;
    setPhase('done', { result: result });
    emitSaved(saved);
  }

  function pause() {
    if (!run || state.phase !== 'copying') return null;
    setPhase('paused');
    log('Pausing at the next file chunk…');
    return null;
  }

  function resume() {
    if (!run || state.phase !== 'paused') return null;
    setPhase('copying');
    log('Transfer resumed.');
    return null;
  }

  function stop() {
    if (!run || ['preparing', 'copying', 'paused'].indexOf(state.phase) < 0) return null;
    run.stopping = true;
    setPhase('stopping');
    log('Stopping safely; completed files are preserved.');
    if (run.timer) later(400, finish);
    return null;
  }

  function backToLibrary() {
    if (state.phase !== 'done') return null;
    var wasAuto = result && result.auto;
    setPhase(state.library ? 'library' : 'idle');
    if (!reconnected && !wasAuto) later(2500, leaveAndReturn);
    return null;
  }

  // --- the phone leaves and comes back with new photos ---
  function leaveAndReturn() {
    if (state.phase !== 'library') return;
    reconnected = true;
    setDevice({ state: 'lost', device: phone, message: 'Your iPhone was disconnected.' });
    state.offline = true;
    emit('offline', true);
    log(phone.name + ' was disconnected.');
    later(2500, function () {
      setDevice({ state: 'ready', device: phone, others: 0 });
      state.offline = false;
      emit('offline', false);
      log(phone.name + ' is back.');
      state.refreshing = true;
      emit('refreshing', true);
      later(1200, function () {
        // The new photos come first, and every id moves up by their number.
        var fresh = takenLater.map(function (entry) {
          return [0, entry[0], '100APPLE', entry[1], new Date(FIRST_DAY + 86400000).toISOString().slice(0, 10), /\.MOV$/.test(entry[0]) ? 1 : 0];
        });
        var shift = fresh.length;
        items = fresh.concat(items).map(function (row, id) { return [id, row[1], row[2], row[3], row[4], row[5]]; });
        saved = saved.map(function (id) { return id + shift; });
        made = { small: {}, large: {} };
        generation += 1;
        var c = counts(items.length);
        state.refreshing = false;
        emit('library_ready', { count: items.length, photos: c.photos, videos: c.videos, storage: storage, quiet: true });
        emit('refreshing', false);
        log('Found ' + shift + ' new photos and videos.');
        later(300, function () {
          emitSaved(saved);
          maybeAutoBackup();
        });
      });
    });
  }

  function autoOn() {
    return Object.keys(settings.auto_backup).some(function (key) { return key.replace(/-/g, '').toLowerCase() === phone.udid.replace(/-/g, '').toLowerCase(); });
  }

  function maybeAutoBackup() {
    if (!autoOn() || countdown || (state.phase !== 'library' && state.phase !== 'done')) return;
    var fresh = items.filter(function (row) { return saved.indexOf(row[0]) < 0; }).map(function (row) { return row[0]; });
    if (!fresh.length) return;
    var bytes = fresh.reduce(function (sum, id) { return sum + items[id][3]; }, 0);
    emit('auto', { state: 'countdown', count: fresh.length, bytes: bytes, delay: 6, name: phone.name });
    countdown = later(6000, function () {
      countdown = 0;
      var answer = startTransfer(fresh, true);
      if (!answer.ok) {
        log("Automatic backup didn't start: " + answer.message);
        emit('auto', { state: 'idle' });
      }
    });
  }

  function cancelAuto() {
    if (!countdown) return null;
    clearTimeout(countdown);
    countdown = 0;
    emit('auto', { state: 'cancelled' });
    return null;
  }

  // --- updates: an offer that the demo downloads but never installs ---
  function offerUpdate(manual) {
    update = {
      state: 'available', version: '2.1.0', size: 86.4e6, current: '2.0.1',
      notes: ['Copies from several iPhones one after another.', 'The large view shows Live Photos.', 'Faster scans of big camera rolls.'],
    };
    if (manual || settings.update_skip !== update.version) emit('update', update);
  }

  function checkUpdate() {
    emit('update', { state: 'checking' });
    later(900, function () { offerUpdate(true); });
    return null;
  }

  function installUpdate() {
    if (!update || BUSY.indexOf(state.phase) >= 0) return false;
    var received = 0;
    var timer = setInterval(function () {
      received = Math.min(update.size, received + update.size / 12);
      emit('update', { state: 'downloading', received: received, total: update.size });
      if (received < update.size) return;
      clearInterval(timer);
      emit('update', { state: 'installing' });
      later(1500, function () { emit('update', { state: 'error', message: 'This is the demo: nothing was installed.' }); });
    }, 200);
    return true;
  }

  // --- settings, kept in memory as the program keeps them in its file ---
  function setSetting(name, value) {
    if (!Object.prototype.hasOwnProperty.call(settings, name)) throw new Error('Unknown setting ' + name);
    if (name === 'dest' && run) throw new Error('You can choose another folder when this copy has finished.');
    var old = settings[name];
    if (name === 'workers') value = Math.min(8, Math.max(1, Math.trunc(Number(value)) || 1));
    else if (name === 'theme') value = value === 'light' ? 'light' : 'dark';
    else if (typeof old === 'boolean') value = Boolean(value);
    else if (typeof old === 'string') value = String(value);
    settings[name] = value;
    return { value: value, dest: dest() };
  }

  function chooseFolder() {
    if (run) throw new Error('You can choose another folder when this copy has finished.');
    // The folder dialog of the demo picks the other of its two folders.
    var paths = Object.keys(folders);
    settings.dest = paths[(paths.indexOf(settings.dest) + 1) % paths.length];
    emitSaved([]);
    return dest();
  }

  function setAutoBackup(enabled) {
    var phones = {};
    Object.keys(settings.auto_backup).forEach(function (key) {
      if (key.replace(/-/g, '').toLowerCase() !== phone.udid.replace(/-/g, '').toLowerCase()) phones[key] = settings.auto_backup[key];
    });
    if (enabled) {
      phones[phone.udid] = phone.name;
      log('Automatic backup is on for ' + phone.name + '.');
    } else if (countdown) cancelAuto();
    settings.auto_backup = phones;
    if (enabled) maybeAutoBackup();
    return { ok: true, phones: phones };
  }

  // Quit is the window's: the demo hands it to the host, when there is one.
  function quit() {
    var host = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrelyn;
    return host ? host.postMessage({ method: 'quit', args: [] }) : null;
  }

  var answers = {
    boot: function () {
      findPhone();
      return {
        phase: state.phase, device: state.device, settings: JSON.parse(JSON.stringify(settings)), dest: dest(), result: result,
        hasLibrary: state.library, token: TOKEN, refreshing: false, offline: false, launchAtLogin: launchAtLogin, log: '/home/demo/.local/state/Kestrelyn/kestrelyn.log', version: '2.0.1',
      };
    },
    scan: startScan,
    cancel_scan: cancelScan,
    library: function () {
      return state.library
        ? { items: items, saved: saved, savedVersion: savedVersion, generation: generation, device: { udid: phone.udid, transport: phone.transport, name: phone.name } }
        : { items: [], saved: [], savedVersion: savedVersion, generation: generation, device: null };
    },
    want_thumbs: function (ids, large) { return wantThumbs(ids, large); },
    choose_folder: chooseFolder,
    set_setting: setSetting,
    start_transfer: function (ids) { return startTransfer(ids, false); },
    pause: pause,
    resume: resume,
    stop: stop,
    back_to_library: backToLibrary,
    refresh_device: function () { setDevice(state.device); return null; },
    open_path: function () { return true; },
    open_link: function () { return true; },
    set_auto_backup: setAutoBackup,
    cancel_auto: cancelAuto,
    set_launch_at_login: function (enabled) { launchAtLogin = Boolean(enabled); return { ok: true, value: launchAtLogin }; },
    quit: quit,
    check_update: checkUpdate,
    install_update: installUpdate,
    skip_update: function () { if (update) settings.update_skip = update.version; return null; },
  };

  window.KY_TRANSPORT = {
    call: function (method, args) {
      if (!Object.prototype.hasOwnProperty.call(answers, method)) throw new Error('The demo cannot answer ' + method + '.');
      return answers[method].apply(null, args || []);
    },
    imageUrl: function (route, id) {
      return picture(route, id);
    },
  };
})();
