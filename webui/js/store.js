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
  loadingLibrary: false,
  log: [],
};

const listeners = new Map();

export function on(part, listener) {
  if (!listeners.has(part)) listeners.set(part, []);
  listeners.get(part).push(listener);
}

export function changed(...parts) {
  for (const part of parts) for (const listener of listeners.get(part) || []) listener(state);
}

// Handlers of single events; each returns the parts it changed. Kinds this page does not show
// yet are kept out of the state silently.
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
    return ['phase'];
  },
  device(payload) {
    state.device = payload && typeof payload === 'object' ? payload : { state: 'searching' };
    return ['device'];
  },
  offline(payload) {
    state.offline = Boolean(payload);
    return ['banner'];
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
    if (state.library) {
      state.library.setSaved(payload);
      state.library.recount();
    }
    return ['choice'];
  },
  thumbs(payload) {
    state.thumbEvents = Array.isArray(payload) ? payload : [];
    return ['thumbs'];
  },
  log(payload) {
    if (Array.isArray(payload)) state.log.push(...payload.map(String));
    if (state.log.length > LOG_LIMIT) state.log.splice(0, state.log.length - LOG_LIMIT);
    return ['log'];
  },
};

// One batch: a list of [kind, payload] pairs, applied in order; listeners hear each change.
export function receive(batch) {
  if (!Array.isArray(batch)) return;
  for (const pair of batch) {
    if (!Array.isArray(pair) || typeof pair[0] !== 'string') continue;
    const handler = Object.prototype.hasOwnProperty.call(handlers, pair[0]) ? handlers[pair[0]] : null;
    if (!handler) continue;
    changed(...handler(pair[1]));
  }
}

export function applySnapshot(snapshot) {
  const s = snapshot || {};
  state.phase = typeof s.phase === 'string' ? s.phase : 'idle';
  state.device = s.device && typeof s.device === 'object' ? s.device : { state: 'searching' };
  state.settings = s.settings && typeof s.settings === 'object' ? s.settings : {};
  state.version = typeof s.version === 'string' ? s.version : '';
  state.refreshing = Boolean(s.refreshing);
  state.offline = Boolean(s.offline);
  state.ready = true;
  changed('settings', 'device', 'phase', 'banner');
}
