// The page's sentences from the program's figures, checked on their own (no browser): the copy
// button, the outcome of a run, the countdown and a copy's figures.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { importPageModule } from './page_module.mjs';

const { copyLabel, outcome, countdownText, progressFigures } = await importPageModule('texts.js');

// The label is the top bar's: how the run ended, in a few words. The fifth value, when given, is
// the size of the run's library when all of it is known to be on this PC.
test('the outcome of a run, in the order that matters', () => {
  const cases = [
    [{ copied: 1234, skipped: 0, total: 1234 }, 'ok', 'The 1,234 photos and videos you chose are on this PC.', 'Copy finished'],
    [{ copied: 1234, skipped: 0, total: 1234 }, 'ok', 'All 1,234 photos and videos are on this PC.', 'Copy finished', 1234],
    // An automatic backup of the new items: the phone's count only when all of it is on this PC.
    [{ copied: 280, skipped: 1, total: 281, auto: true }, 'ok', '281 new photos and videos are on this PC.', 'Copy finished'],
    [{ copied: 281, skipped: 0, total: 281, auto: true }, 'ok', 'All 308 photos and videos are on this PC.', 'Copy finished', 308],
    [{ copied: 1, total: 1, auto: true }, 'ok', '1 new photo or video is on this PC.', 'Copy finished'],
    [{ copied: 0, skipped: 1, total: 1 }, 'ok', 'Your photo or video is on this PC.', 'Copy finished'],
    [{ copied: 2, skipped: 1, failed: 0, total: 5 }, 'ok', '3 of 5 are on this PC.', 'Copy finished'],
    [{ copied: 8, skipped: 1, failed: 1, total: 10 }, 'error', "9 of 10 are on this PC; 1 item couldn't be copied.", 'Copy incomplete'],
    [{ copied: 0, total: 4, errors: ['No space left'] }, 'error', 'The copy ran into a problem. 0 of 4 are on this PC.', 'Copy incomplete'],
    // A lost phone outranks a stop and failures; a stop outranks failures.
    [{ copied: 3, failed: 2, total: 10, stopped: true, disconnected: true }, 'warn', 'Your iPhone was disconnected. 3 of 10 are on this PC.', 'Copy interrupted'],
    [{ copied: 1, failed: 2, total: 1, stopped: true }, 'warn', 'The copy was stopped. 1 of 1 is on this PC.', 'Copy stopped'],
    [null, 'ok', '0 of 0 are on this PC.', 'Copy finished'],
    // What is on this PC is the program's count of the run's items there (onPc), also those a
    // stop left unverified from an earlier copy; an older result without it counts the run's own.
    [{ copied: 0, skipped: 0, total: 35, stopped: true, onPc: 35 }, 'warn', 'The copy was stopped. 35 of 35 are on this PC.', 'Copy stopped'],
    [{ copied: 0, skipped: 29, total: 33, stopped: true, onPc: 31 }, 'warn', 'The copy was stopped. 31 of 33 are on this PC.', 'Copy stopped'],
    [{ copied: 1, skipped: 2, total: 10, stopped: true, disconnected: true, onPc: 7 }, 'warn', 'Your iPhone was disconnected. 7 of 10 are on this PC.', 'Copy interrupted'],
  ];
  for (const [result, tone, headline, label, library] of cases) {
    const told = outcome(result, library);
    assert.deepEqual([told.tone, told.headline, told.label], [tone, headline, label], JSON.stringify(result));
  }
});

test('the copy button, the countdown and the figures of a copy', () => {
  assert.equal(copyLabel(1, 2.5e6, 'Pictures › Trip'), 'Copy 1 item (2.5 MB) to Pictures › Trip');
  assert.equal(copyLabel(12345, 4.2e10, ''), 'Copy 12,345 items (42.0 GB) to this PC');
  const countdown = { count: 1, bytes: 3e6, delay: 6, name: null };
  assert.equal(countdownText(countdown, 6), 'Backing up 1 new photo or video (3.0 MB) from your iPhone in 6 s.');
  assert.equal(countdownText({ ...countdown, count: 3, name: 'Sam' }, 0), 'Backing up 3 new photos and videos (3.0 MB) from Sam now.');

  const cases = [
    // Bytes decide the bar; without a total of bytes, files do.
    [{ completed: 1, total: 4, bytes: 5e6, totalBytes: 1e7, speed: 1e6, elapsed: 83, eta: null },
      { percent: 50, line: '1 of 4 files · 5.0 MB of 10.0 MB', speed: '1.0 MB/s', elapsed: '1:23', left: '' }],
    // Nothing read from the phone yet (files found already saved): no speed rather than 0 B/s.
    [{ completed: 1, total: 4, bytes: 0, totalBytes: 0, speed: 0, elapsed: 3725, eta: 59.6 },
      { percent: 25, line: '1 of 4 files · 0 B of 0 B', speed: '', elapsed: '1:02:05', left: '1:00' }],
    // Waiting for the phone to reconnect: no speed, and that in place of the estimate.
    [{ completed: 2, total: 4, bytes: 5e6, totalBytes: 1e7, speed: 0, elapsed: 30, eta: null, reconnecting: true },
      { percent: 50, line: '2 of 4 files · 5.0 MB of 10.0 MB', speed: '', elapsed: '0:30', left: 'Reconnecting…' }],
    // Before the first report: the figures of the start, no speed, no estimate.
    [null, { percent: 0, line: '0 of 9 files · 0 B of 54.0 MB', speed: '', elapsed: '', left: '' }],
  ];
  for (const [progress, expected] of cases) {
    const { fraction, ...shown } = progressFigures(progress, { count: 9, bytes: 54e6 });
    assert.deepEqual(shown, expected, JSON.stringify(progress));
  }
});
