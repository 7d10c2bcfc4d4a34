// The sentences the page builds from the program's figures: the copy button, the outcome of a
// run, the automatic-backup countdown and the copy's figures. No DOM here, so they are checked
// on their own.

import { formatDuration, formatSize, formatSpeed, groupDigits, plural } from './format.js';

function count(value) {
  return Math.max(0, Number(value) || 0);
}

export function copyLabel(items, bytes, destLabel) {
  const where = destLabel ? String(destLabel) : 'this PC';
  return `Copy ${plural(count(items), 'item', 'items')} (${formatSize(bytes)}) to ${where}`;
}

// What a finished run amounts to, in one sentence, and its tone: "ok" when everything chosen is
// on the PC, "warn" when the run was stopped or lost the phone, "error" when items failed or the
// run met an error; `label` names how it ended in a few words, for the top bar. `library` is the
// number of items of the run's library when every one of them is known to be on the PC now, else
// 0: the sentence speaks of the whole phone only then, and otherwise of the run's own items, whose
// number is not the phone's (an automatic backup copies only the new ones). The number on this PC
// is the program's count of the run's items there at its end (`onPc`: also those saved before the
// run whose copies are there still); a result without it counts what the run copied and verified.
export function outcome(result, library = 0) {
  const r = result && typeof result === 'object' ? result : {};
  const total = count(r.total);
  const saved = r.onPc === undefined || r.onPc === null ? count(r.copied) + count(r.skipped) : count(r.onPc);
  const failed = count(r.failed);
  const errors = Array.isArray(r.errors) ? r.errors.length : 0;
  const onPc = `${groupDigits(saved)} of ${groupDigits(total)} ${total === 1 ? 'is' : 'are'} on this PC.`;
  if (r.disconnected) {
    // Another copy is asked for only when the run left some of its items off the PC.
    const rest = saved < total ? ' Connect it again and copy once more to get the rest.' : '';
    return { tone: 'warn', label: 'Copy interrupted', headline: `Your iPhone was disconnected. ${onPc}`,
      detail: `Everything saved stays saved.${rest}` };
  }
  if (r.stopped) {
    return { tone: 'warn', label: 'Copy stopped', headline: `The copy was stopped. ${onPc}`, detail: 'Everything saved stays saved.' };
  }
  if (failed) {
    return { tone: 'error', label: 'Copy incomplete', headline: `${onPc.slice(0, -1)}; ${plural(failed, 'item', 'items')} couldn't be copied.`,
      detail: 'Copy again to retry them: what is already on this PC is skipped.' };
  }
  if (errors) {
    return { tone: 'error', label: 'Copy incomplete', headline: `The copy ran into a problem. ${onPc}`, detail: '' };
  }
  if (total && saved >= total) {
    const whole = count(library);
    let headline;
    if (whole > 1) headline = `All ${groupDigits(whole)} photos and videos are on this PC.`;
    else if (r.auto) headline = `${plural(total, 'new photo or video', 'new photos and videos')} ${total === 1 ? 'is' : 'are'} on this PC.`;
    else headline = total === 1 ? 'Your photo or video is on this PC.' : `The ${groupDigits(total)} photos and videos you chose are on this PC.`;
    return { tone: 'ok', label: 'Copy finished', headline, detail: '' };
  }
  return { tone: 'ok', label: 'Copy finished', headline: onPc, detail: '' };
}

// The banner of an automatic backup that starts by itself in `left` seconds.
export function countdownText(countdown, left) {
  const c = countdown || {};
  const what = plural(count(c.count), 'new photo or video', 'new photos and videos');
  const from = c.name ? String(c.name) : 'your iPhone';
  const head = `${what} (${formatSize(c.bytes)}) from ${from}`;
  return left > 0 ? `Backing up ${head} in ${groupDigits(left)} s.` : `Backing up ${head} now.`;
}

// The figures of a running copy from its last "progress" report.
export function progressFigures(progress, start) {
  const p = progress || {};
  const s = start || {};
  const total = p.total === undefined ? count(s.count) : count(p.total);
  const totalBytes = p.totalBytes === undefined ? count(s.bytes) : count(p.totalBytes);
  const completed = count(p.completed);
  const bytes = count(p.bytes);
  const fraction = totalBytes > 0 ? Math.min(1, bytes / totalBytes) : total > 0 ? Math.min(1, completed / total) : 0;
  return {
    fraction,
    percent: Math.round(fraction * 100),
    line: `${groupDigits(completed)} of ${plural(total, 'file', 'files')} · ${formatSize(bytes)} of ${formatSize(totalBytes)}`,
    // The program's speed counts only bytes really copied: none yet is no speed at all.
    speed: count(p.speed) > 0 ? formatSpeed(count(p.speed)) : '',
    elapsed: p.elapsed === undefined ? '' : formatDuration(p.elapsed),
    // No estimate while the program has none (no speed yet, or nothing left); while the copy
    // waits for its connection to the phone, that in its place.
    left: p.reconnecting === true ? 'Reconnecting…' : p.eta === null || p.eta === undefined ? '' : formatDuration(p.eta),
  };
}
