// The page's one state object. The snapshot of `boot` fills it, event batches from KY.receive
// update it, and the views render from it: state flows one way. Listeners are told which parts
// changed, so each view redraws only what concerns it.

export const state = {
  ready: false,
  fatal: '', // the page cannot reach the program
  phase: 'idle',
  scanError: null, // {error, kind} of the last failed scan while idle
  scanDevice: null, // the DeviceRecord of the phone being scanned
  device: { state: 'searching' },
  settings: {},
  version: '',
  refreshing: false,
  offline: false,
  scan: { photos: 0, videos: 0, bytes: 0 },
  scanWait: null,
  storage: null, // StorageRecord of the last library_ready
  library: null, // Library, or null while there is none
  pendingSaved: null, // the newest "saved" marks of a library on its way, for it alone
  loadingLibrary: false,
  log: [], // the last LOG_LIMIT activity lines
  logTotal: 0, // activity lines received in all
  logPath: '', // the program's log file, or '' when it has none
  dest: null, // the dest_info record {path, label, drive, free, total}
  launchAtLogin: false,
  noTray: false, // the desktop shows no tray icons: closing the window quits
  transfer: null, // the run on screen: see newTransfer()
  result: null, // the transfer_result of the last finished run
  countdown: null, // {count, bytes, delay, name, startedAt} of an automatic backup about to start
  update: null, // the last "update" event's payload
  updateOffer: null, // the last "available" payload: the release Install fetches
  updateInstalling: false, // Install was accepted; a later error is the install's
  updateSkipped: '', // the version the user chose to skip in this page
};

// What a run shows while it copies: the figures of its start and of the engine's reports.
export function newTransfer(p = {}) {
  return {
    // The library generation of the run's ids; a page opened during a run takes the library's,
    // which cannot change while a run lasts.
    library: Number.isInteger(p.library) ? p.library : null,
    count: Number(p.count) || 0,
    bytes: Number(p.bytes) || 0,
    ids: Array.isArray(p.ids) ? p.ids.map(Number) : [],
    auto: Boolean(p.auto),
    dest: p.dest && typeof p.dest === 'object' ? p.dest : null, // the run's folder, a dest_info record
    progress: null, // {completed, total, bytes, totalBytes, speed, elapsed, eta}
    current: [], // names of the files being copied now
    done: [], // item ids now on the PC, in the order reported
    lastSaved: null, // {id, name, bytes}
    failures: [], // [id or null, name, reason]
  };
}

const listeners = new Map();

export function on(part, listener) {
  if (!listeners.has(part)) listeners.set(part, []);
  listeners.get(part).push(listener);
}

export function changed(...parts) {
  for (const part of parts) for (const listener of listeners.get(part) || []) listener(state);
}

// Handlers of single events; each returns the parts it changed. Kinds this page does not know
// are skipped silently.
const LOG_LIMIT = 3000;

const handlers = {
  phase(payload) {
    const p = payload || {};
    state.phase = typeof p.phase === 'string' ? p.phase : state.phase;
    if (state.phase === 'scanning') {
      state.scan = { photos: 0, videos: 0, bytes: 0 };
      state.scanWait = null;
      state.scanError = null;
      state.scanDevice = p.device || null;
    } else if (state.phase === 'idle') {
      state.scanError = p.error ? { error: String(p.error), kind: p.kind } : null;
    } else {
      state.scanError = null;
    }
    if (state.phase === 'preparing') {
      state.transfer = newTransfer(p);
      state.result = null;
      // A granted automatic start sends no "auto" event of its own: the run replaces the banner.
      state.countdown = null;
    } else if (state.phase === 'done') {
      state.result = p.result && typeof p.result === 'object' ? p.result : null;
    }
    // The copying screen draws the run on 'phase' already: 'transfer' again would draw it twice.
    return ['phase', 'countdown'];
  },
  settings(payload) {
    if (payload && typeof payload === 'object') state.settings = { ...state.settings, ...payload };
    return ['settings'];
  },
  progress(payload) {
    if (!state.transfer) state.transfer = newTransfer();
    state.transfer.progress = payload && typeof payload === 'object' ? payload : null;
    return ['transfer'];
  },
  current(payload) {
    if (!state.transfer) state.transfer = newTransfer();
    state.transfer.current = Array.isArray(payload) ? payload.map(String) : [];
    return ['transfer'];
  },
  item_done(payload) {
    if (!state.transfer) state.transfer = newTransfer();
    if (Array.isArray(payload)) state.transfer.done.push(...payload.map(Number));
    return ['transfer', 'saved_strip'];
  },
  last_saved(payload) {
    if (!state.transfer) state.transfer = newTransfer();
    const p = payload && typeof payload === 'object' ? payload : null;
    state.transfer.lastSaved = p ? { id: Number(p.id), name: String(p.name ?? ''), bytes: Number(p.bytes) || 0 } : null;
    return ['transfer', 'saved_strip'];
  },
  item_failed(payload) {
    if (!state.transfer) state.transfer = newTransfer();
    for (const entry of Array.isArray(payload) ? payload : []) {
      if (!Array.isArray(entry)) continue;
      const id = entry[0] === null || entry[0] === undefined ? null : Number(entry[0]);
      state.transfer.failures.push([id, String(entry[1] ?? ''), String(entry[2] ?? '')]);
    }
    return ['transfer', 'failures'];
  },
  auto(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    if (p.state === 'countdown') {
      state.countdown = {
        count: Number(p.count) || 0,
        bytes: Number(p.bytes) || 0,
        delay: Math.max(0, Number(p.delay) || 0),
        name: p.name === null || p.name === undefined ? '' : String(p.name),
        startedAt: Date.now(),
      };
    } else {
      state.countdown = null;
    }
    return ['countdown'];
  },
  update(payload) {
    const p = payload && typeof payload === 'object' && typeof payload.state === 'string' ? payload : null;
    state.update = p;
    if (p && p.state === 'available') state.updateOffer = p;
    // An error after Install belongs to the install, shown where the offer was.
    if (p && (p.state === 'downloading' || p.state === 'installing')) state.updateInstalling = true;
    else if (p && p.state !== 'error') state.updateInstalling = false;
    return ['update'];
  },
  // The destination as the program now holds it, after a folder was chosen: also for a page
  // loaded while the chooser was open, which did not ask for it.
  dest(payload) {
    if (!payload || typeof payload !== 'object') return [];
    state.dest = payload;
    return ['dest'];
  },
  device(payload) {
    state.device = payload && typeof payload === 'object' ? payload : { state: 'searching' };
    return ['device'];
  },
  offline(payload) {
    state.offline = Boolean(payload);
    return ['banner'];
  },
  no_tray(payload) {
    state.noTray = payload !== false;
    return ['settings'];
  },
  refreshing(payload) {
    state.refreshing = Boolean(payload);
    return ['banner'];
  },
  library_cleared() {
    state.library = null;
    state.storage = null;
    return ['library', 'phase'];
  },
  scan(payload) {
    state.scan = { photos: 0, videos: 0, bytes: 0, ...(payload || {}) };
    return ['scan'];
  },
  scan_wait(payload) {
    state.scanWait = payload || null;
    return ['scan'];
  },
  library_ready(payload) {
    const p = payload || {};
    state.storage = p.storage && Object.keys(p.storage).length ? p.storage : null;
    return ['library_ready'];
  },
  saved(payload) {
    const p = payload && typeof payload === 'object' && Array.isArray(payload.ids) ? payload : null;
    if (!p) return [];
    if (state.library && p.generation === state.library.generation) return takeSaved(state.library, p) ? ['choice', 'saved'] : [];
    // Marks of a newer library than the one shown: kept for it until it has loaded, never put on
    // these rows, whose ids name other items.
    if (!state.library || p.generation > state.library.generation) {
      const pending = state.pendingSaved;
      if (!pending || p.generation > pending.generation || (p.generation === pending.generation && p.version > pending.version)) state.pendingSaved = p;
    }
    return [];
  },
  thumbs(payload) {
    state.thumbEvents = Array.isArray(payload) ? payload : [];
    return ['thumbs'];
  },
  log(payload) {
    if (Array.isArray(payload)) {
      state.log.push(...payload.map(String));
      state.logTotal += payload.length;
    }
    if (state.log.length > LOG_LIMIT) state.log.splice(0, state.log.length - LOG_LIMIT);
    return ['log'];
  },
};

// Puts the "saved" marks {generation, version, ids} on `library` when they are its own and newer
// than the ones it holds (a check's answer may overtake the library call's or come after it);
// answers whether they changed.
export function takeSaved(library, marks) {
  if (!marks || marks.generation !== library.generation || !(Number(marks.version) > library.savedVersion)) return false;
  library.setSaved(marks.ids);
  library.savedVersion = Number(marks.version);
  library.recount();
  return true;
}

// The kinds whose news up to the snapshot the snapshot holds: the phase and the run, the
// countdown, the activity lines. Told again, they would count twice (a saved item, a line) or put
// an older state over the snapshot's. The program folds exactly these into its snapshot
// (PageMemory::KINDS), and a case compares the two lists.
const IN_SNAPSHOT = new Set(['phase', 'progress', 'current', 'item_done', 'last_saved', 'item_failed', 'auto', 'log']);

// The number of the last batch the program had sent before its snapshot, or null when the
// snapshot names none (every batch is then news).
let snapshotMark = null;

// The number the program gave the batch (its last pair ["batch", n]), or null.
function batchNumber(batch) {
  const last = batch[batch.length - 1];
  return Array.isArray(last) && last[0] === 'batch' && Number.isInteger(last[1]) ? last[1] : null;
}

// One batch: a list of [kind, payload] pairs, applied in order; listeners hear each change. A
// batch sent before the snapshot (it may still come after it) brings only what the snapshot lacks.
export function receive(batch) {
  if (!Array.isArray(batch)) return;
  const number = batchNumber(batch);
  const beforeSnapshot = snapshotMark !== null && (number === null || number <= snapshotMark);
  for (const pair of batch) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
    if (beforeSnapshot && IN_SNAPSHOT.has(pair[0])) continue;
    const handler = Object.prototype.hasOwnProperty.call(handlers, pair[0]) ? handlers[pair[0]] : null;
    if (!handler) continue;
    changed(...handler(pair[1]));
  }
}

// The run as the program's snapshot tells it: its start, its newest figures and what it reported.
function runFromSnapshot(r) {
  const run = newTransfer(r);
  run.progress = r.progress && typeof r.progress === 'object' ? r.progress : null;
  run.current = Array.isArray(r.current) ? r.current.map(String) : [];
  run.done = Array.isArray(r.done) ? r.done.map(Number) : [];
  const last = r.lastSaved && typeof r.lastSaved === 'object' ? r.lastSaved : null;
  run.lastSaved = last ? { id: Number(last.id), name: String(last.name ?? ''), bytes: Number(last.bytes) || 0 } : null;
  run.failures = (Array.isArray(r.failures) ? r.failures : []).filter(Array.isArray).map((entry) => [
    entry[0] === null || entry[0] === undefined ? null : Number(entry[0]), String(entry[1] ?? ''), String(entry[2] ?? '')]);
  return run;
}

export function applySnapshot(snapshot) {
  const s = snapshot || {};
  state.phase = typeof s.phase === 'string' ? s.phase : 'idle';
  state.device = s.device && typeof s.device === 'object' ? s.device : { state: 'searching' };
  state.settings = s.settings && typeof s.settings === 'object' ? s.settings : {};
  state.version = typeof s.version === 'string' ? s.version : '';
  state.refreshing = Boolean(s.refreshing);
  state.offline = Boolean(s.offline);
  state.dest = s.dest && typeof s.dest === 'object' ? s.dest : null;
  state.result = s.result && typeof s.result === 'object' ? s.result : null;
  state.launchAtLogin = s.launchAtLogin === true;
  state.noTray = s.noTray === true;
  state.logPath = typeof s.log === 'string' ? s.log : '';
  // A page opened during a run, or on its done screen, shows it as the page before it did.
  const running = ['preparing', 'copying', 'paused', 'stopping'].includes(state.phase);
  if (s.run && typeof s.run === 'object' && (running || state.phase === 'done')) state.transfer = runFromSnapshot(s.run);
  else if (running) state.transfer = newTransfer();
  // The countdown under way, its delay being the seconds left now.
  if (s.countdown && typeof s.countdown === 'object') handlers.auto({ ...s.countdown, state: 'countdown' });
  // Why the last scan did not finish, while the idle screen says so.
  const failed = s.scanError && typeof s.scanError === 'object' && state.phase === 'idle' ? s.scanError : null;
  state.scanError = failed ? { error: String(failed.error ?? ''), kind: failed.kind } : null;
  if (Array.isArray(s.activity)) {
    state.log = s.activity.map(String).slice(-LOG_LIMIT);
    state.logTotal = state.log.length;
  }
  snapshotMark = Number.isInteger(s.mark) ? s.mark : null;
  state.ready = true;
  changed('settings', 'device', 'phase', 'banner', 'transfer', 'dest', 'countdown', 'log');
}
