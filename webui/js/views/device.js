// The device panel, shown while there is no library: what the phone's state asks of the user
// (connect, wait, start the service, scan), and a failed scan's sentence.

import { h, icon, fill, byId } from '../dom.js';
import { groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { shownPhone } from './topbar.js';

function lookAgain() {
  return actionButton('Look again', 'refresh_device', [], { icon: icon('refresh') }).wrap;
}

function scanButton(label) {
  return actionButton(label, 'scan', [], { primary: true, icon: icon('scan') }).wrap;
}

// Title, paragraphs and actions for the current state.
function content() {
  if (state.fatal) {
    return { icon: 'alert', title: 'Kestrelyn cannot start here', lines: [state.fatal], actions: [] };
  }
  const device = state.device || {};
  const phone = shownPhone();
  const ready = device.state === 'ready';
  if (state.scanError) {
    return {
      icon: 'alert',
      title: 'The scan did not finish',
      lines: [state.scanError.error],
      actions: ready ? [scanButton('Scan again'), lookAgain()] : [lookAgain()],
      tone: 'error',
    };
  }
  switch (device.state) {
    case 'ready': {
      const lines = ['Ready to scan. Kestrelyn only reads from your iPhone; nothing on it is changed.'];
      if (device.others > 0) {
        lines.push(`${groupDigits(device.others)} more ${device.others === 1 ? 'iPhone is' : 'iPhones are'} connected; Kestrelyn shows the first one.`);
      }
      return { icon: 'phone', title: phone && phone.name ? phone.name : 'iPhone', lines, actions: [scanButton('Scan')] };
    }
    case 'waiting': {
      const lines = [device.message || 'Unlock your iPhone and tap Trust if it asks.'];
      if (device.attempt) lines.push(`Attempt ${groupDigits(device.attempt)}`);
      return { icon: 'hourglass', title: 'Waiting for your iPhone', lines, actions: [lookAgain()] };
    }
    case 'service_stopped':
      return {
        icon: 'alert',
        title: "Apple's device service isn't running",
        lines: [device.message || ''],
        actions: [actionButton('Apple device service help', 'open_link', ['apple_devices'], { icon: icon('external') }).wrap, lookAgain()],
        tone: 'error',
      };
    case 'lost':
      return {
        icon: 'unplugged',
        title: 'Your iPhone was disconnected',
        lines: [device.message || 'Connect it again to go on.'],
        actions: [lookAgain()],
      };
    default: {
      const lines = ['Connect it with a USB cable, unlock it and tap Trust if it asks.'];
      const s = state.settings || {};
      if (s.last_phone) lines.push(`Last connected: ${s.last_phone}, over ${s.last_wifi ? 'Wi-Fi' : 'USB'}.`);
      return { icon: 'phone', title: 'Connect your iPhone', lines, actions: [lookAgain()] };
    }
  }
}

let shown = '';

function render() {
  const view = byId('device-view');
  const c = content();
  // Rebuilt only when what it says changes, so that the focus stays on its buttons.
  const key = JSON.stringify([c.title, c.lines, c.actions.length, c.icon]);
  if (key === shown) return;
  shown = key;
  view.classList.toggle('is-error', c.tone === 'error');
  fill(view, h('div', { class: 'panel' },
    h('span', { class: 'panel-icon' }, icon(c.icon)),
    h('h1', { id: 'device-title', text: c.title }),
    c.lines.filter(Boolean).map((line) => h('p', { class: 'panel-line', text: line })),
    h('div', { class: 'panel-actions' }, c.actions)));
}

export function mountDevice() {
  on('device', render);
  on('phase', render);
  on('settings', render);
  render();
}
