// The top bar: the phone (name, model, iOS, battery, USB or Wi-Fi, storage), the phase, and the
// main action of the moment.

import { h, icon, fill, byId } from '../dom.js';
import { formatSize, groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';

const PHASES = {
  idle: '',
  scanning: 'Scanning',
  library: 'Library',
  preparing: 'Preparing to copy',
  copying: 'Copying',
  paused: 'Paused',
  stopping: 'Stopping',
  done: 'Copy finished',
};

const BUSY = new Set(['scanning', 'preparing', 'copying', 'paused', 'stopping']);

// The phone the bar shows: the watch's record, else the one being scanned, else the library's.
export function shownPhone() {
  const device = state.device || {};
  if (device.device && typeof device.device === 'object') return device.device;
  if (state.scanDevice) return state.scanDevice;
  if (state.library && state.library.device) return state.library.device;
  return null;
}

function connectionText(device) {
  const phone = state.device || {};
  switch (phone.state) {
    case 'ready':
      if (phone.reconnecting) return 'Reconnecting';
      return device.transport === 'Network' ? 'Wi-Fi' : 'USB';
    case 'lost': return 'Disconnected';
    case 'waiting': return 'Waiting';
    default: return 'Not connected';
  }
}

function storageBar(storage) {
  if (!storage || !(storage.total > 0) || storage.used === undefined) return null;
  const fraction = Math.max(0, Math.min(1, storage.used / storage.total));
  const fill = h('span', { class: 'storage-fill' });
  fill.style.width = `${(fraction * 100).toFixed(1)}%`;
  const label = `${formatSize(storage.used)} of ${formatSize(storage.total)} used`;
  return h('div', { class: 'storage' },
    h('span', { class: 'storage-bar', role: 'meter', 'aria-label': 'Storage used',
      'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': (fraction * 100).toFixed(0),
      'aria-valuetext': label }, fill),
    h('span', { class: 'storage-text', text: label }));
}

function renderPhone() {
  const box = byId('phone');
  const device = shownPhone();
  if (!device) {
    fill(box,
      h('span', { class: 'phone-icon' }, icon('phone')),
      h('div', { class: 'phone-text' },
        h('p', { class: 'phone-name muted', text: 'No iPhone' }),
        h('p', { class: 'phone-detail', text: connectionText({}) })));
    return;
  }
  const details = [];
  if (device.model) details.push(String(device.model));
  if (device.ios) details.push(`iOS ${device.ios}`);
  if (typeof device.battery === 'number') details.push(`${device.battery}% battery${device.charging ? ', charging' : ''}`);
  details.push(connectionText(device));
  fill(box,
    h('span', { class: 'phone-icon' }, icon(device.transport === 'Network' ? 'wifi' : 'phone')),
    h('div', { class: 'phone-text' },
      h('p', { class: 'phone-name', text: device.name || 'iPhone' }),
      h('p', { class: 'phone-detail', text: details.join(' · ') })),
    storageBar(device.storage && Object.keys(device.storage).length ? device.storage : state.storage));
}

function renderPhase() {
  const label = byId('phase-label');
  let text = PHASES[state.phase] ?? '';
  if (state.phase === 'library' && state.library) text = `${groupDigits(state.library.size)} photos and videos`;
  label.textContent = text;

  const ready = state.device && state.device.state === 'ready';
  // While scanning, Cancel lives in the scan view itself.
  let kind = '';
  if (ready && !BUSY.has(state.phase) && !state.refreshing && state.library) kind = 'rescan';
  // Rebuilt only when the action changes, so a focused button keeps its focus.
  if (kind === shownAction) return;
  shownAction = kind;
  const actions = byId('top-actions');
  if (kind === 'rescan') fill(actions, actionButton('Scan again', 'scan', [], { icon: icon('refresh') }).wrap);
  else fill(actions);
}

let shownAction = null;

export function mountTopbar() {
  on('device', () => { renderPhone(); renderPhase(); });
  on('phase', () => { renderPhone(); renderPhase(); });
  on('library', () => { renderPhone(); renderPhase(); });
  on('library_ready', renderPhone);
  on('banner', renderPhase);
  renderPhone();
  renderPhase();
}
