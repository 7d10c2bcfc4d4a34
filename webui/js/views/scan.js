// The scan view: what the scan has found so far, the wait for the phone, and Cancel.

import { h, icon, fill, byId, setText } from '../dom.js';
import { formatSize, groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { shownPhone } from './topbar.js';

let parts = null;

function build() {
  const view = byId('scan-view');
  parts = {
    title: h('h1', { id: 'scan-title' }),
    photos: h('span', { class: 'figure-value' }),
    videos: h('span', { class: 'figure-value' }),
    bytes: h('span', { class: 'figure-value' }),
    wait: h('p', { class: 'scan-wait' }),
  };
  parts.wait.hidden = true;
  fill(view, h('div', { class: 'panel' },
    h('span', { class: 'panel-icon spin' }, icon('scan')),
    parts.title,
    h('p', { class: 'panel-line', text: 'Reading the camera roll. Nothing on your iPhone is changed.' }),
    h('div', { class: 'progress indeterminate', role: 'progressbar', 'aria-label': 'Scanning' }, h('span')),
    h('dl', { class: 'figures' },
      h('div', null, h('dt', { text: 'Photos' }), h('dd', null, parts.photos)),
      h('div', null, h('dt', { text: 'Videos' }), h('dd', null, parts.videos)),
      h('div', null, h('dt', { text: 'Size' }), h('dd', null, parts.bytes))),
    parts.wait,
    h('div', { class: 'panel-actions' }, actionButton('Cancel', 'cancel_scan', [], { icon: icon('close') }).wrap)));
}

function render() {
  if (!parts) build();
  const phone = shownPhone();
  setText(parts.title, `Scanning ${phone && phone.name ? phone.name : 'your iPhone'}`);
  setText(parts.photos, groupDigits(state.scan.photos || 0));
  setText(parts.videos, groupDigits(state.scan.videos || 0));
  setText(parts.bytes, formatSize(state.scan.bytes || 0));
  const wait = state.scanWait;
  parts.wait.hidden = !wait;
  if (wait) {
    setText(parts.wait, wait.attempt ? `${wait.message || 'Waiting for your iPhone.'} Attempt ${groupDigits(wait.attempt)}.` : String(wait.message || ''));
  }
}

export function mountScan() {
  on('scan', render);
  on('phase', () => {
    if (state.phase === 'scanning') render();
  });
  render();
}
