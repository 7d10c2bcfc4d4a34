// The top bar: the phone (name, model, iOS, battery, USB or Wi-Fi, storage), the phase, and the
// main action of the moment.

import { h, icon, fill, byId } from '../dom.js';
import { formatSize, groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { copyLabel, outcome } from '../texts.js';

const PHASES = {
  idle: '',
  scanning: 'Scanning',
  library: 'Library',
  preparing: 'Preparing to copy',
  copying: 'Copying',
  paused: 'Paused',
  stopping: 'Stopping',
  done: 'Copy finished', // named after how the run ended, below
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
  const name = device.name || 'iPhone';
  const detail = details.join(' · ');
  // Both lines end in an ellipsis when they are too long; the whole text is their tooltip.
  fill(box,
    h('span', { class: 'phone-icon' }, icon(device.transport === 'Network' ? 'wifi' : 'phone')),
    h('div', { class: 'phone-text' },
      h('p', { class: 'phone-name', text: name, title: name }),
      h('p', { class: 'phone-detail', text: detail, title: detail })),
    storageBar(device.storage && Object.keys(device.storage).length ? device.storage : state.storage));
}

function renderPhase() {
  const label = byId('phase-label');
  let text = PHASES[state.phase] ?? '';
  if (state.phase === 'library' && state.library) text = `${groupDigits(state.library.size)} photos and videos`;
  if (state.phase === 'done' && state.result) text = outcome(state.result).label;
  label.textContent = text;

  const ready = state.device && state.device.state === 'ready';
  // While scanning, Cancel lives in the scan view; while copying and when done, the actions live
  // in their screens. Scan again stays in its place while a rescan runs or the phone is away,
  // only disabled, so that the copy button beside it never moves under a pointer pressing it.
  const rescan = !BUSY.has(state.phase) && Boolean(state.library);
  const copy = state.phase === 'library' && Boolean(state.library && state.library.size);
  offer(rescanAction, rescan);
  offer(copyAction, copy);
  rescanAction.button.disabled = !ready || state.refreshing;
  renderCopy();
}

// Puts an action in the bar or takes it out, leaving the other one as it is: a button being
// pressed while the other comes or goes stays the same element, so its click is not lost, and a
// refusal beside it stays until its next click or until its cause is gone. An action that comes
// back starts without the refusal of its former showing.
function offer(action, wanted) {
  const bar = byId('top-actions');
  if (wanted === bar.contains(action.wrap)) return;
  if (!wanted) {
    action.wrap.remove();
    return;
  }
  action.note.hidden = true;
  // Scan again stands before Copy.
  if (action === rescanAction) bar.prepend(action.wrap);
  else bar.append(action.wrap);
}

// The copy button says what it will do: how many, how much, and where to.
function renderCopy() {
  if (!state.library || !byId('top-actions').contains(copyAction.wrap)) return;
  const library = state.library;
  const label = copyLabel(library.chosenCount, library.chosenBytes, state.dest && state.dest.label);
  const text = copyAction.button.querySelector('span');
  if (text.textContent !== label) text.textContent = label;
  // A long folder name shortens the label with an ellipsis; the tooltip says it whole.
  if (copyAction.button.title !== label) copyAction.button.title = label;
  copyAction.button.disabled = library.chosenCount === 0;
}

// What the program refuses a scan or a copy for: the phase, a phone not ready or away, a rescan
// under way, an automatic backup about to start, the folder. A refusal goes once this changes
// ("Reconnect your iPhone" when the phone is back), and stays whatever else comes meanwhile.
function refusalState() {
  const phone = state.device || {};
  return JSON.stringify([state.phase, phone.state === 'ready' && !phone.reconnecting, state.offline, state.refreshing,
    Boolean(state.countdown), state.dest ? state.dest.path : null]);
}

// Made once: the bar shows or leaves out these same elements.
const rescanAction = actionButton('Scan again', 'scan', [], { icon: icon('refresh'), refusedIn: refusalState });
const copyAction = actionButton('', 'start_transfer', () => [state.library.chosenIds(), state.library.generation], { primary: true, icon: icon('copy'), refusedIn: refusalState });

function forgetStaleRefusals() {
  rescanAction.forgetStale();
  copyAction.forgetStale();
}

export function mountTopbar() {
  on('device', () => { renderPhone(); renderPhase(); });
  on('phase', () => { renderPhone(); renderPhase(); });
  on('library', () => { renderPhone(); renderPhase(); });
  on('library_ready', renderPhone);
  on('banner', renderPhase);
  on('choice', renderCopy);
  on('filter', renderCopy);
  on('dest', renderCopy);
  for (const part of ['device', 'phase', 'banner', 'countdown', 'dest']) on(part, forgetStaleRefusals);
  renderPhone();
  renderPhase();
}
