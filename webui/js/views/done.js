// The done screen: what the run amounts to in one sentence, the fan of up to seven pictures it
// saved, its figures, its errors and failures, and the ways on: the folder, the receipt (only
// when the run wrote one) and back to the library.

import { h, icon, fill, byId } from '../dom.js';
import { formatDuration, formatSize, groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { announce } from '../announce.js';
import { outcome } from '../texts.js';
import { savedPicture, itemName } from './pictures.js';

const FAN = 7;

function figure(label, value) {
  return h('div', null, h('dt', { text: label }), h('dd', { class: 'figure-value', text: value }));
}

function failureNames(result) {
  return (Array.isArray(result.failures) ? result.failures : [])
    .filter(Array.isArray)
    .map(([, name]) => String(name ?? ''));
}

const NO_RESULT = {};

let shownResult;
// Whether the screen on show was made before the library came: its pictures then lack their names
// and do not know which are videos.
let shownWithoutLibrary = false;

// Builds the screen for a result it has not shown yet, or `again` for the one on show.
function render({ again = false } = {}) {
  if (state.phase !== 'done') return;
  const result = state.result || NO_RESULT;
  const isNew = shownResult !== result;
  if (!isNew && !again) return;
  shownResult = result;
  shownWithoutLibrary = !state.library;
  const view = byId('done-view');
  const told = outcome(result);
  const fan = (Array.isArray(result.fan) ? result.fan : []).slice(-FAN).map(Number);
  const errors = (Array.isArray(result.errors) ? result.errors : []).map(String);
  const failures = failureNames(result);
  const copied = Number(result.copied) || 0;
  const skipped = Number(result.skipped) || 0;
  const failed = Number(result.failed) || 0;

  const title = h('h1', { id: 'done-title', tabindex: '-1', text: told.headline });
  const actions = [
    actionButton('Open folder', 'open_path', ['dest'], { icon: icon('folder'), failText: "Kestrelyn couldn't open the folder." }).wrap,
  ];
  if (typeof result.report === 'string' && result.report) {
    actions.push(actionButton('Open receipt', 'open_path', ['report'], { icon: icon('receipt'), failText: "Kestrelyn couldn't open the receipt." }).wrap);
  }
  actions.push(actionButton('Back to library', 'back_to_library', [], { primary: true, icon: icon('back') }).wrap);

  fill(view, h('div', { class: `done tone-${told.tone}` },
    fan.length ? h('div', { class: 'fan', 'data-count': String(fan.length), 'aria-label': 'Saved pictures', role: 'group' },
      fan.map((id, i) => {
        const tile = savedPicture(id, itemName(id), 'fan-pic');
        tile.style.setProperty('--i', String(i - (fan.length - 1) / 2));
        return tile;
      })) : h('span', { class: 'panel-icon' }, icon(told.tone === 'ok' ? 'check' : 'alert')),
    result.auto ? h('p', { class: 'kicker', text: 'Automatic backup' }) : null,
    title,
    told.detail ? h('p', { class: 'panel-line', text: told.detail }) : null,
    h('dl', { class: 'figures' },
      figure('Copied', groupDigits(copied)),
      skipped ? figure('Already on this PC', groupDigits(skipped)) : null,
      failed ? figure("Couldn't copy", groupDigits(failed)) : null,
      figure('Size', formatSize(result.bytes)),
      figure('Time', formatDuration(result.elapsed))),
    errors.length ? h('section', { class: 'copy-section done-errors', 'aria-labelledby': 'done-errors-title' },
      h('h2', { id: 'done-errors-title', text: errors.length === 1 ? 'Problem' : 'Problems' }),
      h('ul', { class: 'error-list' }, errors.map((text) => h('li', { text })))) : null,
    failures.length ? h('section', { class: 'copy-section done-failures', 'aria-labelledby': 'done-failures-title' },
      h('h2', { id: 'done-failures-title', text: `Couldn't copy ${groupDigits(failures.length)}` }),
      h('ul', { class: 'failure-list' }, failures.map((name) => h('li', null, h('span', { class: 'failure-name', text: name }))))) : null,
    h('div', { class: 'panel-actions' }, actions)));
  if (isNew) announce(told.headline);
  // The screen replaces what had the focus (the copy's buttons): its headline takes it, once the
  // screen is shown at the end of this batch.
  queueMicrotask(() => {
    const focused = document.activeElement;
    if (!focused || focused === document.body || !focused.isConnected || byId('transfer-view').contains(focused)) title.focus();
  });
}

export function mountDone() {
  on('phase', () => {
    if (state.phase !== 'done') shownResult = undefined;
    render();
  });
  // A quiet refresh of the library keeps the screen as it is; only one made before there was a
  // library is made again, with the library's names and kinds, and without a second announcement.
  on('library', () => {
    if (shownResult !== undefined && shownWithoutLibrary && state.library) render({ again: true });
  });
  render();
}
