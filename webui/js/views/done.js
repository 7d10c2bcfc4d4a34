// The done screen: what the run amounts to in one sentence, the folder it saved to, the fan of up
// to seven pictures it saved, its figures, its errors, failures and photos saved without their
// JPEG with their reasons, and the ways on: the run's folder, its receipt (only when it wrote one)
// and back to the library, at the screen's foot. A folder or receipt that cannot be opened is told
// just above them.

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

// [name, reason] of each failed file; the reason is the run's own text for it (the receipt's).
function failureRows(result) {
  return (Array.isArray(result.failures) ? result.failures : [])
    .filter(Array.isArray)
    .map(([, name, reason]) => [String(name ?? ''), reason === undefined || reason === null ? '' : String(reason)]);
}

// [name, reason] of each file saved but not as asked: a HEIC photo kept without its JPEG.
function warningRows(result) {
  return (Array.isArray(result.warnings) ? result.warnings : [])
    .filter(Array.isArray)
    .map(([, name, reason]) => [String(name ?? ''), String(reason ?? '')]);
}

const NO_RESULT = {};

// The size of the run's library when every item of it is on the PC by a check made at the run's
// end or since, else 0, and the done screen speaks of the run's items. The marks of before the run
// may name copies deleted since: until a check made after the run's end has stored its marks, the
// program's own count at the end (`libraryOnPc`) says it.
function wholeLibraryOnPc(result, generation) {
  const library = state.library;
  if (!library || library.generation !== generation) return 0;
  if (library.savedVersion > Number(result.savedVersion)) return library.saved.includes(0) ? 0 : library.size;
  return Number(result.libraryOnPc) === library.size ? library.size : 0;
}

// The run's ids are those of the library it started in.
function runLibrary(result) {
  return Number.isInteger(result.library) ? result.library : state.library ? state.library.generation : 0;
}

// What the result amounts to, from what the page knows now.
function toldNow(result) {
  return outcome(result, wholeLibraryOnPc(result, runLibrary(result)));
}

// The actions at the foot of the screen on show.
let shownFoot = null;

// The ways on from a run's screen, with the slot for what opening answered: the run's own folder,
// not the destination chosen since, its receipt when it wrote one, and back to the library.
function foot(result) {
  const note = h('div', { class: 'refusal done-note', id: 'done-note', role: 'alert' });
  note.hidden = true;
  const actions = [
    actionButton('Open folder', 'open_path', ['run_dest'], { icon: icon('folder'), failText: "Kestrelyn couldn't open the folder.", note }).wrap,
  ];
  if (typeof result.report === 'string' && result.report) {
    actions.push(actionButton('Open receipt', 'open_path', ['report'], { icon: icon('receipt'), failText: "Kestrelyn couldn't open the receipt.", note }).wrap);
  }
  actions.push(actionButton('Back to library', 'back_to_library', [], { primary: true, icon: icon('back'), note }).wrap);
  return h('footer', { class: 'done-foot' }, note, h('div', { class: 'panel-actions' }, actions));
}

let shownResult;
// The sentence on show.
let shownHeadline = '';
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
  const fan = (Array.isArray(result.fan) ? result.fan : []).slice(-FAN).map(Number);
  const library = runLibrary(result);
  const told = toldNow(result);
  shownHeadline = told.headline;
  const errors = (Array.isArray(result.errors) ? result.errors : []).map(String);
  const failures = failureRows(result);
  const warnings = warningRows(result);
  const folder = typeof result.dest === 'string' ? result.dest : '';
  const copied = Number(result.copied) || 0;
  const skipped = Number(result.skipped) || 0;
  const failed = Number(result.failed) || 0;

  const title = h('h1', { id: 'done-title', tabindex: '-1', text: told.headline });
  // One slot for what opening answered; each button empties it as it starts. Drawn again for the
  // same result, the screen keeps its foot as it is: a button being pressed stays the one
  // released, and what opening answered stays.
  const keepFoot = again && shownFoot && shownFoot.parentNode === view;
  if (!keepFoot) shownFoot = foot(result);
  // The ways on stay at the foot of the screen while what the run did scrolls above them; what
  // opening answered shows over the buttons and grows upwards, so none of them moves.
  const scroll = h('div', { class: 'done-scroll' }, h('div', { class: `done tone-${told.tone}` },
    fan.length ? h('div', { class: 'fan', 'data-count': String(fan.length), 'aria-label': 'Saved pictures', role: 'group' },
      fan.map((id, i) => {
        const tile = savedPicture(id, library, itemName(id, library), 'fan-pic');
        tile.style.setProperty('--i', String(i - (fan.length - 1) / 2));
        return tile;
      })) : h('span', { class: 'panel-icon' }, icon(told.tone === 'ok' ? 'check' : 'alert')),
    result.auto ? h('p', { class: 'kicker', text: 'Automatic backup' }) : null,
    title,
    told.detail ? h('p', { class: 'panel-line', text: told.detail }) : null,
    folder ? h('p', { class: 'done-dest', id: 'done-dest' }, h('span', { text: 'Saved in ' }), h('span', { class: 'path', text: folder })) : null,
    h('dl', { class: 'figures' },
      figure('Copied', groupDigits(copied)),
      skipped ? figure('Already on this PC', groupDigits(skipped)) : null,
      failed ? figure("Couldn't copy", groupDigits(failed)) : null,
      // Only what this run wrote: files found already saved cost no copying.
      figure('Size copied', formatSize(result.copiedBytes)),
      figure('Time', formatDuration(result.elapsed))),
    errors.length ? h('section', { class: 'copy-section done-errors', 'aria-labelledby': 'done-errors-title' },
      h('h2', { id: 'done-errors-title', text: errors.length === 1 ? 'Problem' : 'Problems' }),
      h('ul', { class: 'error-list' }, errors.map((text) => h('li', { text })))) : null,
    failures.length ? h('section', { class: 'copy-section done-failures', 'aria-labelledby': 'done-failures-title' },
      h('h2', { id: 'done-failures-title', text: `Couldn't copy ${groupDigits(failures.length)}` }),
      h('ul', { class: 'failure-list' }, failures.map(([name, reason]) => h('li', null,
        h('span', { class: 'failure-name', text: name || 'A file' }),
        reason ? h('span', { class: 'failure-reason', text: reason }) : null)))) : null,
    warnings.length ? h('section', { class: 'copy-section done-warnings', 'aria-labelledby': 'done-warnings-title' },
      h('h2', { id: 'done-warnings-title', text: `Saved without JPEG ${groupDigits(warnings.length)}` }),
      h('ul', { class: 'failure-list' }, warnings.map(([name, reason]) => h('li', null,
        h('span', { class: 'failure-name', text: name || 'A file' }),
        h('span', { class: 'failure-reason', text: reason }))))) : null));
  // Taken out of the page even for a moment, a pressed button would not get its click.
  if (keepFoot) view.querySelector('.done-scroll').replaceWith(scroll);
  else fill(view, scroll, shownFoot);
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
  // So is one whose sentence changes with the library or its marks: marks of a check made since the
  // run's end (their version tells them from those of before) say what is on the PC now.
  const toldChanged = () => toldNow(shownResult).headline !== shownHeadline;
  on('library', () => {
    if (shownResult !== undefined && state.library && (shownWithoutLibrary || toldChanged())) render({ again: true });
  });
  on('saved', () => {
    if (shownResult !== undefined && toldChanged()) render({ again: true });
  });
  render();
}
