// The copying screen (phases preparing, copying, paused, stopping): one calm page with the
// progress bar, "N of M files · X of Y", speed, elapsed time and time left, the files being
// copied now, a strip of what was just saved and the failures as they come. Pause, Resume and
// Stop are enabled by phase.

import { h, icon, fill, byId, setText } from '../dom.js';
import { formatDuration, plural } from '../format.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { announce } from '../announce.js';
import { progressFigures } from '../texts.js';
import { savedPicture, itemName } from './pictures.js';
import { resetClock, takeReport, setRunning, clockSeconds } from '../copy_clock.js';
import { steadyText } from '../steady_text.js';

export const COPY_PHASES = new Set(['preparing', 'copying', 'paused', 'stopping']);
const STRIP = 12; // pictures in the strip of what was just saved, at most
const TILE = 96 + 8; // a strip tile and the gap after it, as app.css draws them
const FAILURES_SHOWN = 1000;

const CLOCK_TICK = 250; // ms between looks at the Elapsed clock while it runs

let parts = null;
let stripTiles = new Map(); // id -> tile
// A tile made before the run's library came lacks its item's name and does not know a video.
let stripWithoutLibrary = false;
let failuresShown = 0;
let clockRun = null; // the run whose time the clock counts
let clockTimer = 0;

function figure(label) {
  const value = h('dd', { class: 'figure-value' });
  const wrap = h('div', null, h('dt', { text: label }), value);
  return { value, wrap };
}

function build() {
  const view = byId('transfer-view');
  parts = {
    kicker: h('p', { class: 'kicker', text: 'Automatic backup' }),
    title: h('h1', { id: 'transfer-title', tabindex: '-1' }),
    note: h('p', { class: 'panel-line' }),
    bar: h('div', { class: 'progress big', role: 'progressbar', 'aria-label': 'Copy progress',
      'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, h('span')),
    line: h('p', { class: 'copy-line', id: 'copy-line' }),
    speed: figure('Speed'),
    elapsed: figure('Elapsed'),
    left: figure('Time left'),
    pause: actionButton('Pause', 'pause', [], { icon: icon('pause') }),
    resume: actionButton('Resume', 'resume', [], { icon: icon('resume'), primary: true }),
    stop: actionButton('Stop', 'stop', [], { icon: icon('stop') }),
    current: h('ul', { class: 'current-list', id: 'current-list' }),
    strip: h('div', { class: 'strip', id: 'saved-strip' }),
    failuresTitle: h('h2', { id: 'failures-title' }),
    failures: h('ul', { class: 'failure-list', id: 'failure-list', 'aria-labelledby': 'failures-title' }),
  };
  // The title and the note keep the height of their tallest phase, and Pause and Resume share
  // one spot as wide as the wider: the button that takes Pause's place is where Pause was.
  parts.steadyTitle = steadyText(parts.title, 'title-ghost');
  parts.steadyNote = steadyText(parts.note, 'note-ghost');
  parts.failuresBox = h('section', { class: 'copy-section failures' }, parts.failuresTitle, parts.failures);
  parts.nowBox = h('section', { class: 'copy-section', 'aria-labelledby': 'current-title' },
    h('h2', { id: 'current-title', text: 'Copying now' }), parts.current);
  parts.stripBox = h('section', { class: 'copy-section', 'aria-labelledby': 'strip-title' },
    h('h2', { id: 'strip-title', text: 'Just saved' }), parts.strip);
  // A narrower window holds fewer tiles.
  new ResizeObserver(() => {
    if (COPY_PHASES.has(state.phase)) renderStrip();
  }).observe(parts.strip);
  fill(view, h('div', { class: 'copy' },
    h('div', { class: 'copy-head' },
      parts.kicker,
      parts.steadyTitle.wrap,
      parts.steadyNote.wrap,
      parts.bar,
      parts.line,
      h('dl', { class: 'figures' }, parts.speed.wrap, parts.elapsed.wrap, parts.left.wrap),
      h('div', { class: 'panel-actions' }, h('div', { class: 'turns' }, parts.pause.wrap, parts.resume.wrap), parts.stop.wrap)),
    parts.stripBox,
    parts.nowBox,
    parts.failuresBox));
}

const TITLES = {
  preparing: () => 'Getting ready to copy',
  copying: (where) => `Copying to ${where}`,
  paused: () => 'Paused',
  stopping: () => 'Stopping safely',
};

const NOTES = {
  preparing: 'Checking the folder and what is already on this PC.',
  copying: 'Every file is checked before it counts as saved. Nothing on your iPhone is changed.',
  // A pause holds the reading between two chunks of the file, and Resume reads on from there.
  paused: 'The copy holds where it is, inside the file it was reading, and goes on from there when you resume. Files already saved stay saved.',
  stopping: 'Finishing the files in progress. Files already saved stay saved.',
};

function renderControls() {
  const phase = state.phase;
  const focused = document.activeElement;
  parts.pause.button.disabled = phase !== 'copying';
  parts.resume.button.disabled = phase !== 'paused';
  parts.stop.button.disabled = !['preparing', 'copying', 'paused'].includes(phase);
  // Only one of Pause and Resume is offered at a time; the focus follows from one to the other.
  parts.pause.wrap.hidden = phase === 'paused';
  parts.resume.wrap.hidden = phase !== 'paused';
  if (focused === parts.pause.button && parts.pause.wrap.hidden) parts.resume.button.focus();
  else if (focused === parts.resume.button && parts.resume.wrap.hidden) parts.pause.button.focus();
  else if (focused && focused.disabled && parts.bar.closest('.copy').contains(focused)) parts.title.focus();
}

function render() {
  if (!COPY_PHASES.has(state.phase)) return;
  if (!parts) build();
  const run = state.transfer || {};
  // The folder this run writes to, as it started; the destination setting may differ by now. A
  // page opened during the run has no start event: the setting cannot change during a run.
  const folder = run.dest && typeof run.dest === 'object' ? run.dest : state.dest || {};
  const where = folder.label ? folder.label : 'this PC';
  parts.kicker.hidden = !run.auto;
  setText(parts.title, TITLES[state.phase](where));
  parts.steadyTitle.makeRoom(Object.values(TITLES).map((title) => title(where)));
  parts.steadyNote.makeRoom(Object.values(NOTES));
  if (folder.path) parts.title.title = folder.path;
  else parts.title.removeAttribute('title');
  setText(parts.note, NOTES[state.phase]);
  updateClock(run);
  const f = progressFigures(run.progress, run);
  parts.bar.firstChild.style.width = `${(f.fraction * 100).toFixed(1)}%`;
  parts.bar.setAttribute('aria-valuenow', String(f.percent));
  parts.bar.setAttribute('aria-valuetext', f.line);
  parts.bar.classList.toggle('is-paused', state.phase === 'paused');
  setText(parts.line, f.line);
  // A paused copy moves nothing: no speed and no time left, rather than the last ones going stale.
  const paused = state.phase === 'paused';
  parts.speed.wrap.hidden = paused;
  setText(parts.speed.value, f.speed || '–');
  renderElapsed();
  parts.left.wrap.hidden = paused || !f.left;
  setText(parts.left.value, f.left);
  renderControls();

  // While the copy waits for its phone no file is being copied, whatever the workers last began.
  const waiting = Boolean(run.progress && run.progress.reconnecting === true);
  const names = waiting ? [] : run.current || [];
  const shown = [...parts.current.children].map((li) => li.textContent);
  if (shown.join('\n') !== names.join('\n')) fill(parts.current, names.map((name) => h('li', { text: name })));
  parts.nowBox.hidden = !names.length;
  renderStrip();
  renderFailures();
}

// The Elapsed clock runs while the copy does (also while it stops safely), and ticks on its own
// between the program's reports. A copy stopped while it was getting ready never ran: its stop
// has no copying time to count until the program reports some.
function updateClock(run) {
  if (run !== clockRun) {
    resetClock();
    clockRun = run;
  }
  const running = state.phase === 'copying' || (state.phase === 'stopping' && run.progress !== null);
  takeReport(run.progress, running);
  setRunning(running);
  if (running && !clockTimer) clockTimer = setInterval(renderElapsed, CLOCK_TICK);
  else if (!running && clockTimer) stopClockTimer();
}

function stopClockTimer() {
  clearInterval(clockTimer);
  clockTimer = 0;
}

function renderElapsed() {
  if (!COPY_PHASES.has(state.phase)) {
    stopClockTimer();
    return;
  }
  const seconds = clockSeconds();
  // A stopwatch's seconds: 0:03 once three whole seconds have gone.
  setText(parts.elapsed.value, formatDuration(seconds === null ? 0 : Math.floor(seconds)));
}

// How many tiles the strip's width holds: the newest are those shown, never cut at its edge.
function stripRoom() {
  const width = parts.strip.clientWidth;
  return width > 0 ? Math.max(1, Math.min(STRIP, Math.floor((width + 8) / TILE))) : STRIP;
}

// The library generation of the run's ids.
function runLibrary(run) {
  if (Number.isInteger(run.library)) return run.library;
  return state.library ? state.library.generation : 0;
}

// The strip keeps its tiles: new ones slide in at the end, old ones leave at the start.
function renderStrip() {
  const run = state.transfer || {};
  const last = run.lastSaved;
  const recent = recentSaved(run).slice(-stripRoom());
  const library = runLibrary(run);
  const keep = new Set(recent);
  for (const [id, tile] of stripTiles) {
    if (!keep.has(id)) {
      tile.remove();
      stripTiles.delete(id);
    }
  }
  for (const id of recent) {
    if (stripTiles.has(id)) continue;
    const name = last && last.id === id && last.name ? last.name : itemName(id, library);
    // Each tile shows the preview of its copy as it comes in: the grid has thumbnails only of
    // the rows it showed, and few of the files just saved are among those.
    const tile = savedPicture(id, library, name, 'saved-pic');
    if (!state.library || state.library.generation !== library) stripWithoutLibrary = true;
    stripTiles.set(id, tile);
    parts.strip.append(tile);
  }
  parts.stripBox.hidden = !recent.length;
}

// The last STRIP distinct ids saved, oldest first; the last saved file counts as the newest while no
// item_done names it yet. Each report walks back from the end only as far as the strip needs.
function recentSaved(run) {
  const done = run.done || [];
  const last = run.lastSaved;
  const recent = [];
  if (last && done.lastIndexOf(last.id) < 0) recent.push(last.id);
  for (let i = done.length - 1; i >= 0 && recent.length < STRIP; i -= 1) if (!recent.includes(done[i])) recent.push(done[i]);
  return recent.reverse();
}

function renderFailures() {
  const failures = (state.transfer && state.transfer.failures) || [];
  if (failures.length < failuresShown) {
    parts.failures.replaceChildren();
    failuresShown = 0;
  }
  for (; failuresShown < Math.min(failures.length, FAILURES_SHOWN); failuresShown += 1) {
    const [, name, reason] = failures[failuresShown];
    parts.failures.append(h('li', null, h('span', { class: 'failure-name', text: name || 'A file' }), h('span', { class: 'failure-reason', text: reason })));
  }
  const more = failures.length - failuresShown;
  setText(parts.failuresTitle, `Couldn't copy ${plural(failures.length, 'file', 'files')}${more > 0 ? ` (the first ${failuresShown} are listed)` : ''}`);
  parts.failuresBox.hidden = !failures.length;
}

let lastPhase = '';

function phaseChanged() {
  const phase = state.phase;
  if (COPY_PHASES.has(phase)) {
    if (phase === 'preparing' || !parts) {
      if (parts) {
        stripTiles = new Map();
        stripWithoutLibrary = false;
        parts.strip.replaceChildren();
        parts.failures.replaceChildren();
        failuresShown = 0;
      }
    }
    render();
    if (phase !== lastPhase) {
      const run = state.transfer || {};
      if (phase === 'preparing') announce(`${run.auto ? 'Automatic backup: copying' : 'Copying'} ${plural(run.count, 'item', 'items')}.`);
      else if (phase === 'paused') announce('Copy paused.');
      else if (phase === 'copying' && lastPhase === 'paused') announce('Copy resumed.');
      else if (phase === 'stopping') announce('Stopping the copy.');
    }
  }
  lastPhase = phase;
}

// A page that starts during a run draws the strip before the library has come: those tiles are
// made again once it has.
function libraryCame() {
  if (!parts || !stripWithoutLibrary || !state.library || !COPY_PHASES.has(state.phase)) return;
  stripWithoutLibrary = false;
  stripTiles = new Map();
  parts.strip.replaceChildren();
  renderStrip();
}

export function mountTransfer() {
  on('phase', phaseChanged);
  on('transfer', render);
  on('dest', render);
  on('library', libraryCame);
  phaseChanged();
}
