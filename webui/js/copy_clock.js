// The Elapsed clock of a running copy. The program's reports carry the seconds the copy has run
// (its pauses left out); between them the clock runs on its own, and it stands still while the
// copy is paused. A report a moment behind the page's own count never turns a running clock back.

let base = 0; // seconds at `since`
let since = null; // page time (ms) from which the clock runs; null while it stands still
let shown = 0; // the most this run's clock has said
let report = null; // the progress report taken last

const now = () => performance.now();

function raw() {
  return since === null ? base : base + (now() - since) / 1000;
}

// A new run: nothing counted yet, standing still until it runs.
export function resetClock() {
  base = 0;
  since = null;
  shown = 0;
  report = null;
}

// Takes the seconds of a progress report, once per report. A report of a paused copy holds the
// seconds it stopped at, which the clock then shows, even a moment below its own count.
export function takeReport(progress, running) {
  if (!progress || progress === report || typeof progress.elapsed !== 'number') return;
  report = progress;
  base = progress.elapsed;
  since = running ? now() : null;
  if (!running) shown = base;
}

// Runs the clock, or stops it where it is.
export function setRunning(running) {
  if (running && since === null) since = now();
  else if (!running && since !== null) {
    base = raw();
    since = null;
  }
}

// The seconds to show now, or null before the run has any.
export function clockSeconds() {
  if (report === null && since === null) return null;
  shown = Math.max(shown, raw());
  return shown;
}
