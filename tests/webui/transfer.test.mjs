// The page's copy, done screen, settings, automatic-backup countdown, updates and activity,
// driven in headless Chromium with the fake bridge: events go in as the program's pump sends
// them, and every button must reach the program with the right call.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot, lowContrastTexts } from './harness.mjs';
import { snapshot, readyDevice, phone, rows, TOKEN } from './fixtures.mjs';

const shared = serverAndBrowser();

// Ten items of 1 MB to 10 MB, newest first.
const ITEMS = rows(Array.from({ length: 10 }, (_, i) => [`IMG_${1000 + i}.${i % 4 === 3 ? 'MOV' : 'HEIC'}`, '2024-06-01', (i + 1) * 1e6, i % 4 === 3 ? 1 : 0]));
const DEST = { path: '/home/robin/Pictures/Kestrelyn', label: 'Pictures › Kestrelyn', drive: '/', free: 200e9, total: 500e9 };
const LIBRARY = { items: ITEMS, saved: [], device: { udid: phone().udid, transport: 'USB', name: phone().name } };

function libraryPage({ answers = {}, script = {}, theme } = {}) {
  return openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice(), dest: DEST, log: '/home/robin/.local/state/Kestrelyn/kestrelyn.log' }),
      library: LIBRARY,
      want_thumbs: [],
      ...answers,
    },
    script,
    theme,
  });
}

async function shotBoth(page, name) {
  if (!process.env.KY_SCREENSHOT_DIR) return;
  await screenshot(page, `${name}-dark`);
  await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
  await screenshot(page, `${name}-light`);
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
}

const text = (page, selector) => page.locator(selector).textContent();
const texts = (page, selector) => page.locator(selector).allTextContents();

// From now on, what the page announces gathers in window.__said. The page fills its live region
// on a timer after emptying it, so an announcement made just before this call can still land after
// it: `pending` is the last one the page has made, and recording starts once the region shows it.
async function recordAnnouncements(page, pending) {
  await waitFor(page, (said) => document.getElementById('announcer').textContent === said, pending);
  await page.evaluate(() => {
    window.__said = [];
    new MutationObserver(() => {
      const said = document.getElementById('announcer').textContent;
      if (said) window.__said.push(said);
    }).observe(document.getElementById('announcer'), { childList: true, characterData: true, subtree: true });
  });
}

async function lastCall(page, method) {
  await waitFor(page, (m) => window.__fake.calls.some((c) => c.method === m), method);
  return (await calls(page, method)).at(-1);
}

async function clickAndExpect(page, name, method, args) {
  const before = (await calls(page, method)).length;
  await page.getByRole('button', { name, exact: true }).click();
  await waitFor(page, ([m, n]) => window.__fake.calls.filter((c) => c.method === m).length > n, [method, before]);
  assert.deepEqual((await calls(page, method)).at(-1), args, `${name} calls ${method}`);
}

const RESULT = {
  copied: 8, skipped: 1, failed: 1, total: 10, bytes: 45e6, copiedBytes: 40e6, elapsed: 125.4, errors: [],
  failures: [[3, 'IMG_1003.MOV', 'The iPhone stopped sending this file.']], stopped: false, disconnected: false,
  report: '/home/robin/Pictures/Kestrelyn/transfer_20250314_091502_3f9c2a1e.csv', dest: DEST.path,
  fan: [9, 8, 6, 5, 4, 2, 1], auto: false,
};

test('a copy shows the figures as sent, its controls reach the program, and the done screen sums it up', async () => {
  const { page, problems } = await libraryPage({
    answers: { pause: null, resume: null, stop: null, open_path: true, back_to_library: null },
    script: { start_transfer: [{ ok: false, message: 'Choose a folder on this PC to save to.' }, { ok: true }] },
  });
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);

  // The start: one action that says what it does; a refusal is shown as sent.
  const copy = page.locator('#top-actions .button.primary');
  assert.equal(await copy.textContent(), 'Copy 10 items (55.0 MB) to Pictures › Kestrelyn');
  await page.locator('#grid .cell[data-id="0"]').click(); // unchoose one
  assert.equal(await copy.textContent(), 'Copy 9 items (54.0 MB) to Pictures › Kestrelyn');
  await copy.click();
  await waitFor(page, () => document.querySelector('#top-actions .refusal:not([hidden])'));
  assert.equal(await text(page, '#top-actions .refusal:not([hidden])'), 'Choose a folder on this PC to save to.');
  // The ids, and the library generation they were chosen in.
  assert.deepEqual(await calls(page, 'start_transfer'), [[[1, 2, 3, 4, 5, 6, 7, 8, 9], 0]]);
  await copy.click();
  await waitFor(page, () => window.__fake.calls.filter((c) => c.method === 'start_transfer').length === 2);

  // The Elapsed clock runs on its own while the copy does: from here the page's time moves only
  // when the test moves it (the pause a minute ahead, as the countdown's case explains).
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
  const ids = [1, 2, 3, 4, 5, 6, 7, 8, 9];
  await push(page, [['phase', { phase: 'preparing', count: 9, bytes: 54e6, ids, auto: false }]]);
  assert.equal(await page.locator('#transfer-view').isVisible(), true);
  assert.equal(await text(page, '#transfer-title'), 'Getting ready to copy');
  const controls = () => page.evaluate(() => ['Pause', 'Resume', 'Stop'].map((name) => {
    const button = [...document.querySelectorAll('#transfer-view button')].find((b) => b.textContent === name);
    return `${name}:${button.closest('.action').hidden ? 'hidden' : button.disabled ? 'off' : 'on'}`;
  }).join(' '));
  assert.equal(await controls(), 'Pause:off Resume:hidden Stop:on');

  await push(page, [
    ['phase', { phase: 'copying' }],
    ['item_done', [1, 2]],
    ['last_saved', { id: 2, name: 'IMG_1002.HEIC', bytes: 3e6 }],
    ['current', ['IMG_1003.MOV', 'IMG_1004.HEIC']],
    ['item_failed', [[3, 'IMG_1003.MOV', 'The iPhone stopped sending this file.'], [null, 'ghost.JPG', 'It is no longer on the iPhone.']]],
    ['progress', { completed: 3, total: 9, bytes: 5e6, totalBytes: 54e6, speed: 12.5e6, elapsed: 83.4, eta: null }],
  ]);
  assert.equal(await text(page, '#transfer-title'), 'Copying to Pictures › Kestrelyn');
  assert.equal(await text(page, '#copy-line'), '3 of 9 files · 5.0 MB of 54.0 MB');
  const bar = page.locator('#transfer-view [role=progressbar]');
  assert.deepEqual([await bar.getAttribute('aria-valuenow'), await bar.getAttribute('aria-valuetext')], ['9', '3 of 9 files · 5.0 MB of 54.0 MB']);
  assert.deepEqual(await texts(page, '#transfer-view .figures > div:not([hidden])'), ['Speed12.5 MB/s', 'Elapsed1:23']);
  assert.deepEqual(await texts(page, '#current-list li'), ['IMG_1003.MOV', 'IMG_1004.HEIC']);
  assert.deepEqual(await texts(page, '#failure-list li'), ['IMG_1003.MOVThe iPhone stopped sending this file.', 'ghost.JPGIt is no longer on the iPhone.']);
  assert.equal(await text(page, '#failures-title'), "Couldn't copy 2 files");
  // The strip: while files keep coming, each tile shows the preview of its copy from "/saved/"
  // (the grid has no thumbnails of these, as of most files a copy saves).
  assert.deepEqual(await page.locator('#saved-strip .saved-pic').evaluateAll((tiles) => tiles.map((t) => t.dataset.id)), ['1', '2']);
  await waitFor(page, () => [...document.querySelectorAll('#saved-strip .saved-pic')].every((t) => t.classList.contains('is-loaded')));
  assert.deepEqual(await page.locator('#saved-strip .saved-full').evaluateAll((images) => images.map((i) => i.getAttribute('src'))),
    [`/saved/${TOKEN}/0/1`, `/saved/${TOKEN}/0/2`]);
  assert.equal(await controls(), 'Pause:on Resume:hidden Stop:on');

  await push(page, [['progress', { completed: 5, total: 9, bytes: 27e6, totalBytes: 54e6, speed: 9e6, elapsed: 90, eta: 65 }]]);
  assert.deepEqual(await texts(page, '#transfer-view .figures > div:not([hidden])'), ['Speed9.0 MB/s', 'Elapsed1:30', 'Time left1:05']);
  assert.equal(await bar.getAttribute('aria-valuenow'), '50');
  await shotBoth(page, 'copying');

  // Pause, Resume and Stop reach the program; the phase it sends decides what is offered.
  await clickAndExpect(page, 'Pause', 'pause', []);
  await push(page, [['phase', { phase: 'paused' }]]);
  assert.equal(await controls(), 'Pause:hidden Resume:on Stop:on');
  // A pause takes effect inside the file being read (a large video halfway), not after it.
  assert.equal(await text(page, '#transfer-view .copy-head .panel-line'),
    'The copy holds where it is, inside the file it was reading, and goes on from there when you resume. Files already saved stay saved.');
  await shotBoth(page, 'paused');
  // Nothing moves while paused: the last speed and a time left would go stale.
  assert.deepEqual(await texts(page, '#transfer-view .figures > div:not([hidden])'), ['Elapsed1:30']);
  // The strip stands still: its tiles show the copies' previews from "/saved/".
  await waitFor(page, () => [...document.querySelectorAll('#saved-strip .saved-pic')].every((t) => t.classList.contains('is-loaded')));
  assert.deepEqual(await page.locator('#saved-strip .saved-full').evaluateAll((images) => images.map((i) => i.getAttribute('src'))),
    [`/saved/${TOKEN}/0/1`, `/saved/${TOKEN}/0/2`]);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Resume');
  await clickAndExpect(page, 'Resume', 'resume', []);
  await push(page, [['phase', { phase: 'copying' }]]);
  await clickAndExpect(page, 'Stop', 'stop', []);
  await push(page, [['phase', { phase: 'stopping' }]]);
  assert.equal(await text(page, '#transfer-title'), 'Stopping safely');
  assert.equal(await controls(), 'Pause:off Resume:hidden Stop:off');

  // Done: the counts, seven pictures from "/saved/", and the ways on.
  await push(page, [['phase', { phase: 'done', result: RESULT }]]);
  assert.equal(await page.locator('#done-view').isVisible(), true);
  assert.equal(await text(page, '#done-title'), "9 of 10 are on this PC; 1 item couldn't be copied.");
  assert.deepEqual(await texts(page, '#done-view .figures > div'),
    ['Copied8', 'Already on this PC1', "Couldn't copy1", 'Size copied40.0 MB', 'Time2:05']);
  assert.deepEqual(await texts(page, '#done-view .done-failures li'), ['IMG_1003.MOVThe iPhone stopped sending this file.']);
  assert.equal(await text(page, '#done-dest'), `Saved in ${DEST.path}`);
  assert.equal(await text(page, '#phase-label'), 'Copy incomplete');
  await waitFor(page, () => document.querySelectorAll('#done-view .fan-pic.is-loaded').length === 7);
  assert.deepEqual(await page.locator('#done-view .fan .saved-full').evaluateAll((images) => images.map((i) => i.getAttribute('src'))),
    RESULT.fan.map((id) => `/saved/${TOKEN}/0/${id}`));
  assert.equal(await page.evaluate(() => document.activeElement.id), 'done-title');
  await shotBoth(page, 'done');
  // The run's own folder, whatever the destination is by now.
  await clickAndExpect(page, 'Open folder', 'open_path', ['run_dest']);
  await clickAndExpect(page, 'Open receipt', 'open_path', ['report']);
  await clickAndExpect(page, 'Back to library', 'back_to_library', []);
  await push(page, [['phase', { phase: 'library' }]]);
  assert.equal(await page.locator('#library-view').isVisible(), true);
  assert.deepEqual(problems, []);
});

test('the Elapsed clock ticks every second on its own while the copy runs and stands still while it is paused', async () => {
  const { page, problems } = await libraryPage();
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  // The page's time moves only when the test moves it (the pause a minute ahead, as the
  // countdown's case explains).
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
  const elapsed = () => page.locator('#transfer-view .figures > div', { hasText: 'Elapsed' }).locator('dd').textContent();
  const video = 300 * 2 ** 20;
  // One report as the copy of a large video begins; the next comes only when the program sends it.
  await push(page, [
    ['phase', { phase: 'preparing', count: 1, bytes: video, ids: [3], auto: false }],
    ['phase', { phase: 'copying' }],
    ['progress', { completed: 0, total: 1, bytes: 0, totalBytes: video, speed: 0, elapsed: 0.2, eta: null }],
  ]);
  assert.equal(await elapsed(), '0:00');
  const seen = [];
  for (let second = 1; second <= 3; second += 1) {
    await page.clock.runFor(1000);
    seen.push(await elapsed());
  }
  assert.deepEqual(seen, ['0:01', '0:02', '0:03']);
  await shotBoth(page, 'copying-video');

  await push(page, [['phase', { phase: 'paused' }]]);
  await page.clock.runFor(5000);
  assert.equal(await elapsed(), '0:03', 'paused, the clock stands still');
  await push(page, [['phase', { phase: 'copying' }]]);
  await page.clock.runFor(2000);
  assert.equal(await elapsed(), '0:05');
  // A report a moment behind the page's own count never turns the clock back.
  await push(page, [['progress', { completed: 0, total: 1, bytes: 52e6, totalBytes: video, speed: 10.4e6, elapsed: 4.9, eta: 25.2 }]]);
  assert.equal(await elapsed(), '0:05');
  assert.deepEqual(problems, []);
});

test('a copy stopped while it gets ready counts no time: its clock stands at zero until the program reports some', async () => {
  const { page, problems } = await libraryPage();
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
  const elapsed = () => page.locator('#transfer-view .figures > div', { hasText: 'Elapsed' }).locator('dd').textContent();
  await push(page, [
    ['phase', { phase: 'preparing', count: 2, bytes: 3e6, ids: [1, 2], auto: false }],
    ['phase', { phase: 'stopping' }],
  ]);
  assert.equal(await text(page, '#transfer-title'), 'Stopping safely');
  await page.clock.runFor(3000);
  assert.equal(await elapsed(), '0:00');
  assert.deepEqual(problems, []);
});

test('while the copy waits for its phone the page says so in place of the time left, names no file as copied now, and its bytes hold', async () => {
  const { page, problems } = await libraryPage();
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  // The page's time moves only when the test moves it, so Elapsed shows the reports' seconds.
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
  const figures = () => texts(page, '#transfer-view .figures > div:not([hidden])');
  const copyingNow = async () => ((await page.locator('#current-list').isVisible()) ? texts(page, '#current-list li') : []);
  const video = 300 * 2 ** 20;
  await push(page, [
    ['phase', { phase: 'preparing', count: 3, bytes: video + 2e6, ids: [1, 2, 4], auto: false }],
    ['phase', { phase: 'copying' }],
    ['current', ['IMG_1004.HEIC']],
    ['progress', { completed: 2, total: 3, bytes: 132e6, totalBytes: video + 2e6, speed: 13.2e6, elapsed: 10, eta: 18 }],
  ]);
  assert.deepEqual(await figures(), ['Speed13.2 MB/s', 'Elapsed0:10', 'Time left0:18']);
  assert.deepEqual(await copyingNow(), ['IMG_1004.HEIC']);

  // The phone is unplugged, or holds its replies while its workers still name their files: the
  // program holds the bytes and tells of the wait, with no speed, no estimate and no file copied now.
  await push(page, [['progress', { completed: 2, total: 3, bytes: 132e6, totalBytes: video + 2e6, speed: 0, elapsed: 30, eta: null, reconnecting: true }]]);
  assert.deepEqual(await figures(), ['Speed–', 'Elapsed0:30', 'Time leftReconnecting…']);
  assert.equal(await text(page, '#copy-line'), '2 of 3 files · 132.0 MB of 316.6 MB');
  assert.deepEqual(await copyingNow(), []);
  await shotBoth(page, 'copying-reconnecting');

  // Back: the estimate and the file copied now return.
  await push(page, [['progress', { completed: 2, total: 3, bytes: 132e6, totalBytes: video + 2e6, speed: 4.3e6, elapsed: 31, eta: 43 }]]);
  assert.deepEqual(await figures(), ['Speed4.3 MB/s', 'Elapsed0:31', 'Time left0:43']);
  assert.deepEqual(await copyingNow(), ['IMG_1004.HEIC']);
  assert.deepEqual(problems, []);
});

// Each saved tile as "id state src:… play:…" (and whether the placeholder shows when it has no picture).
function savedTiles(page, selector) {
  return page.locator(selector).evaluateAll((all) => all.map((tile) => {
    const shown = (part) => tile.querySelector(part)?.checkVisibility() ?? false;
    const state = tile.classList.contains('is-loaded') ? 'loaded' : tile.classList.contains('is-missing') ? 'missing' : 'loading';
    return `${tile.dataset.id} ${state} src:${tile.querySelector('.saved-full').hasAttribute('src')} play:${shown('.badge-video')}`
      + (state === 'missing' ? ` placeholder:${shown('.placeholder')}` : '');
  }));
}

test('a video in the strip and the fan asks for no saved picture and shows the placeholder with the play mark', async () => {
  const { page, problems } = await libraryPage();
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  const asked = [];
  page.on('request', (request) => {
    const saved = /^\/saved\/[^/]+\/\d+\/(\d+)$/.exec(new URL(request.url()).pathname);
    if (saved) asked.push(Number(saved[1]));
  });
  const settled = (selector) => waitFor(page, (sel) => document.querySelectorAll(sel).length === 2
    && [...document.querySelectorAll(sel)].every((tile) => tile.matches('.is-loaded, .is-missing')), selector);

  // IMG_1007.MOV (7) is a video, IMG_1008.HEIC (8) a photo.
  await push(page, [
    ['phase', { phase: 'preparing', count: 2, bytes: 17e6, ids: [7, 8] }],
    ['phase', { phase: 'copying' }],
    ['item_done', [7, 8]],
    ['last_saved', { id: 8, name: 'IMG_1008.HEIC', bytes: 9e6 }],
    ['phase', { phase: 'paused' }],
  ]);
  await settled('#saved-strip .saved-pic');
  assert.deepEqual(await savedTiles(page, '#saved-strip .saved-pic'),
    ['7 missing src:false play:true placeholder:true', '8 loaded src:true play:false']);

  await push(page, [['phase', { phase: 'done', result: { ...RESULT, copied: 2, skipped: 0, failed: 0, total: 2, failures: [], fan: [7, 8] } }]]);
  await settled('#done-view .fan-pic');
  assert.deepEqual(await savedTiles(page, '#done-view .fan-pic'),
    ['7 missing src:false play:true placeholder:true', '8 loaded src:true play:false']);
  assert.deepEqual([...new Set(asked)], [8]);

  // A quiet refresh of the library leaves the done screen as it is: no second announcement, the
  // same headline, and the focus where the user put it.
  await recordAnnouncements(page, 'The 2 photos and videos you chose are on this PC.');
  await page.evaluate(() => { document.getElementById('done-title').dataset.mark = 'first'; });
  await page.getByRole('button', { name: 'Open folder' }).focus();
  const loads = (await calls(page, 'library')).length;
  await push(page, [['library_ready', {}]]);
  await waitFor(page, (n) => window.__fake.calls.filter((c) => c.method === 'library').length > n, loads);
  await waitFor(page, () => window.__said.some((said) => said.startsWith('Library ready')));
  assert.equal(await page.locator('#done-title').getAttribute('data-mark'), 'first');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open folder');
  assert.deepEqual(await page.evaluate(() => window.__said.filter((said) => !said.startsWith('Library ready'))), []);
  assert.deepEqual(problems, []);
});

test('a done screen shown before the library came is made again with its names and videos, once', async () => {
  const { page, problems } = await libraryPage({
    answers: {
      boot: snapshot({ phase: 'done', hasLibrary: true, device: readyDevice(), dest: DEST,
        result: { ...RESULT, copied: 2, skipped: 0, failed: 0, total: 2, failures: [], fan: [7, 8] } }),
    },
  });
  await waitFor(page, () => document.querySelectorAll('#done-view .fan-pic').length === 2
    && [...document.querySelectorAll('#done-view .fan-pic')].every((tile) => tile.title && tile.matches('.is-loaded, .is-missing')));
  assert.deepEqual(await page.locator('#done-view .fan-pic').evaluateAll((all) => all.map((tile) => tile.title)), ['IMG_1007.MOV', 'IMG_1008.HEIC']);
  assert.deepEqual(await savedTiles(page, '#done-view .fan-pic'),
    ['7 missing src:false play:true placeholder:true', '8 loaded src:true play:false']);
  assert.equal(await text(page, '#done-title'), 'The 2 photos and videos you chose are on this PC.');
  assert.deepEqual(problems, []);
});

// The line under the headline asks for another copy only when the run left items off the PC.
test('the done headline says what happened, and the receipt is offered only when one was written', async () => {
  const { page, problems } = await libraryPage();
  const kept = 'Everything saved stays saved.';
  const getTheRest = `${kept} Connect it again and copy once more to get the rest.`;
  const cases = [
    { result: { copied: 1234, skipped: 0, failed: 0, total: 1234 }, headline: 'The 1,234 photos and videos you chose are on this PC.', receipt: true },
    { result: { copied: 3, skipped: 2, failed: 0, total: 10, stopped: true, report: null }, headline: 'The copy was stopped. 5 of 10 are on this PC.', receipt: false, detail: kept },
    { result: { copied: 3, skipped: 0, failed: 0, total: 10, stopped: true, disconnected: true }, headline: 'Your iPhone was disconnected. 3 of 10 are on this PC.', receipt: true, detail: getTheRest },
    { result: { copied: 1, skipped: 50, failed: 0, total: 56, stopped: true, disconnected: true, onPc: 55 }, headline: 'Your iPhone was disconnected. 55 of 56 are on this PC.', receipt: true, detail: getTheRest },
    // Lost after the last item was saved, or with every chosen item on the PC from before.
    { result: { copied: 6, skipped: 50, failed: 0, total: 56, stopped: true, disconnected: true, onPc: 56 }, headline: 'Your iPhone was disconnected. 56 of 56 are on this PC.', receipt: true, detail: kept },
    { result: { copied: 0, skipped: 0, failed: 0, total: 2, stopped: true, disconnected: true, onPc: 2, report: null }, headline: 'Your iPhone was disconnected. 2 of 2 are on this PC.', receipt: false, detail: kept },
    { result: { copied: 0, skipped: 0, failed: 0, total: 4, errors: ['Permission denied: /mnt/photos'], report: '' }, headline: 'The copy ran into a problem. 0 of 4 are on this PC.', receipt: false, errors: ['Permission denied: /mnt/photos'] },
    { result: { copied: 2, skipped: 0, failed: 0, total: 2, auto: true }, headline: '2 new photos and videos are on this PC.', receipt: true, auto: true },
  ];
  for (const c of cases) {
    const result = { ...RESULT, errors: [], failures: [], fan: [], stopped: false, disconnected: false, auto: false, ...c.result };
    await push(page, [['phase', { phase: 'done', result }]]);
    const label = c.headline;
    assert.equal(await text(page, '#done-title'), c.headline, label);
    assert.deepEqual(await texts(page, '#done-view .panel-line'), c.detail ? [c.detail] : [], label);
    assert.equal(await page.getByRole('button', { name: 'Open receipt' }).count(), c.receipt ? 1 : 0, label);
    assert.equal(await page.locator('#done-view .kicker').count(), c.auto ? 1 : 0, label);
    assert.deepEqual(await texts(page, '#done-view .error-list li'), c.errors || [], label);
    await push(page, [['phase', { phase: 'library' }]]);
  }
  assert.deepEqual(problems, []);
});

// A run's count is not the phone's: a copy of part of the library, and an automatic backup of the
// items not yet saved, say so; the whole library is named only when every item of it is on this PC
// by the program's count at the run's end (`libraryOnPc`), or by marks of a check made since
// (a version above the result's `savedVersion`), never by marks of before the run.
test('the done headline names the whole library only when all of it is on this PC', async () => {
  const { page, problems } = await libraryPage({ answers: { back_to_library: null } });
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  const run = async (ids, auto, result, marks, shot, after = []) => {
    await push(page, [
      ['phase', { phase: 'preparing', count: ids.length, bytes: ids.length * 1e6, ids, auto }],
      ['phase', { phase: 'copying' }],
      ['item_done', ids],
      ['phase', { phase: 'done', result: { ...RESULT, errors: [], failures: [], fan: [], failed: 0, total: ids.length, auto, ...result } }],
      ...after,
    ]);
    const shown = { headline: await text(page, '#done-title'), figures: await texts(page, '#done-view .figures > div') };
    if (shot) await screenshot(page, shot);
    await push(page, [['phase', { phase: 'library' }], ...(marks ? [['saved', marks]] : [])]);
    return shown;
  };
  const ids = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);

  // Two chosen by hand, then the check marks them; the backup then copies the other eight.
  assert.deepEqual(await run([0, 1], false, { copied: 2, skipped: 0, libraryOnPc: 2, savedVersion: 0 }, { generation: 0, version: 1, ids: [0, 1] }),
    { headline: 'The 2 photos and videos you chose are on this PC.', figures: ['Copied2', 'Size copied40.0 MB', 'Time2:05'] });
  assert.deepEqual(await run(ids(2, 10), true, { copied: 7, skipped: 1, libraryOnPc: 10, savedVersion: 1 }, null, 'done-automatic-backup-whole-library'),
    { headline: 'All 10 photos and videos are on this PC.', figures: ['Copied7', 'Already on this PC1', 'Size copied40.0 MB', 'Time2:05'] });
  // Marks the page has not had (a backup right after a restart): the run speaks of its own items.
  await push(page, [['saved', { generation: 0, version: 2, ids: [] }]]);
  assert.deepEqual((await run(ids(3, 10), true, { copied: 7, skipped: 0, libraryOnPc: 7, savedVersion: 2 }, null, 'done-automatic-backup-new-items')).headline,
    '7 new photos and videos are on this PC.');

  // Every item marked saved, then one copy deleted by hand and three others copied: the end's count
  // says 9, also when a check stored before the end sends its marks of all ten after it (a batch
  // holds the phase before the newest marks).
  await push(page, [['saved', { generation: 0, version: 3, ids: ids(0, 10) }]]);
  const youChose = 'The 3 photos and videos you chose are on this PC.';
  assert.equal((await run([0, 1, 2], false, { copied: 3, skipped: 0, libraryOnPc: 9, savedVersion: 4 }, null, null,
    [['saved', { generation: 0, version: 4, ids: ids(0, 10) }]])).headline, youChose);
  // While the done screen shows, the marks of a check made since its end say it: still nine, then
  // all ten once the copy is back.
  await push(page, [
    ['phase', { phase: 'preparing', count: 3, bytes: 3e6, ids: [0, 1, 2], auto: false }],
    ['item_done', [0, 1, 2]],
    ['phase', { phase: 'done', result: { ...RESULT, errors: [], failures: [], fan: [], failed: 0, copied: 3, skipped: 0, total: 3, libraryOnPc: 9, savedVersion: 5 } }],
  ]);
  assert.equal(await text(page, '#done-title'), youChose);
  await push(page, [['saved', { generation: 0, version: 6, ids: ids(0, 9) }]]);
  assert.equal(await text(page, '#done-title'), youChose);
  await screenshot(page, 'done-whole-library-one-copy-deleted');
  await push(page, [['saved', { generation: 0, version: 7, ids: ids(0, 10) }]]);
  assert.equal(await text(page, '#done-title'), 'All 10 photos and videos are on this PC.');
  await push(page, [['saved', { generation: 0, version: 8, ids: ids(1, 10) }]]);
  assert.equal(await text(page, '#done-title'), youChose);
  assert.deepEqual(problems, []);
});

// A page that starts on the done screen takes the program's count at the run's end, not the marks
// of before the run that its library may still carry.
test('a new page on the done screen names the whole library only by the count at the run\'s end', async () => {
  const ten = ITEMS.map((row) => row[0]);
  for (const [libraryOnPc, headline] of [[9, 'The 3 photos and videos you chose are on this PC.'], [10, 'All 10 photos and videos are on this PC.']]) {
    const result = { ...RESULT, copied: 3, skipped: 0, failed: 0, total: 3, failures: [], fan: [2], library: 0, libraryOnPc, savedVersion: 4 };
    const { page, context, problems } = await libraryPage({
      answers: {
        boot: snapshot({ phase: 'done', hasLibrary: true, device: readyDevice(), dest: DEST, result,
          run: { library: 0, count: 3, bytes: 3e6, ids: [0, 1, 2], done: [0, 1, 2] } }),
        library: { ...LIBRARY, saved: ten, savedVersion: 4, generation: 0 },
      },
    });
    // The fan's picture takes its name once the library has come.
    await waitFor(page, () => document.querySelector('#done-view .fan-pic')?.title === 'IMG_1002.HEIC');
    assert.equal(await text(page, '#done-title'), headline, `${libraryOnPc} on this PC`);
    assert.deepEqual(problems, []);
    await context.close();
  }
});

test('settings show what the program answered, recolour at once, and show refusals', async () => {
  const answered = { value: 8, dest: DEST };
  const { page, problems } = await libraryPage({
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice(), dest: DEST,
        settings: { theme: 'dark', flatten: true, heic: false, delete_heic: false, report: true, workers: 3, autoscan: true, tray: true,
          auto_backup: {}, last_phone: '', last_wifi: false, update_check: true } }),
      choose_folder: { path: '/media/robin/Backup/Photos', label: 'Backup › Photos', drive: '/media/robin/Backup', free: 1.5e12, total: 2e12 },
      set_auto_backup: { ok: false, message: 'Connect your iPhone first.' },
      set_launch_at_login: { ok: false, message: "Linux didn't allow that: Permission denied" },
    },
    script: {
      set_setting: [answered, { value: 'light', dest: DEST }, { value: true, dest: DEST }],
    },
  });
  const opener = page.locator('#open-settings');
  await opener.click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-title');

  // Workers: 5 sent, 8 answered, 8 shown.
  await page.selectOption('#setting-workers', '5');
  await waitFor(page, () => document.querySelector('#setting-workers').value === '8');
  assert.deepEqual(await calls(page, 'set_setting'), [['workers', 5]]);

  // The theme recolours the page at once.
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await background(), 'rgb(7, 11, 20)');
  // Each theme's picture shows the panel as that choice leaves it.
  await screenshot(page, 'settings-dark');
  await page.locator('label[for="theme-light"]').click();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.equal(await background(), 'rgb(243, 245, 250)');
  await waitFor(page, () => window.__fake.calls.filter((c) => c.method === 'set_setting').length === 2);
  assert.equal(await page.locator('#theme-light').isChecked(), true);
  await screenshot(page, 'settings-light');

  // Flatten turned off but kept on by the program: the switch shows on.
  await page.locator('#setting-flatten').click();
  await waitFor(page, () => window.__fake.calls.filter((c) => c.method === 'set_setting').length === 3);
  assert.deepEqual((await calls(page, 'set_setting')).at(-1), ['flatten', false]);
  await waitFor(page, () => !document.querySelector('#setting-flatten').hasAttribute('aria-busy'));
  assert.equal(await page.locator('#setting-flatten').isChecked(), true);

  // Refusals of automatic backup and of start at login, shown as sent beside their switches.
  for (const [id, method, message] of [
    ['#setting-auto-backup', 'set_auto_backup', 'Connect your iPhone first.'],
    ['#setting-login', 'set_launch_at_login', "Linux didn't allow that: Permission denied"],
  ]) {
    await page.locator(id).click();
    assert.deepEqual(await lastCall(page, method), [true]);
    const note = page.locator(id).locator('xpath=..').locator('.refusal');
    await waitFor(page, (sel) => !document.querySelector(sel).parentElement.querySelector('.refusal').hidden, id);
    assert.equal(await note.textContent(), message);
    assert.equal(await page.locator(id).isChecked(), false);
  }

  // The folder: Choose asks the program, the panel shows its answer.
  await page.getByRole('button', { name: 'Choose…' }).click();
  await waitFor(page, () => document.querySelector('#dest-label').textContent === 'Backup › Photos');
  assert.equal(await text(page, '#dest-space'), '1.5 TB free of 2.0 TB on /media/robin/Backup');
  assert.equal(await text(page, '#top-actions .button.primary'), 'Copy 10 items (55.0 MB) to Backup › Photos');

  // A "settings" event names the last phone.
  await push(page, [['settings', { last_phone: 'Sam’s iPhone', last_wifi: true }]]);
  assert.equal(await text(page, '#last-phone'), 'Last iPhone: Sam’s iPhone, over Wi-Fi.');

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#settings').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'open-settings');
  assert.deepEqual(problems, []);
});

test('an automatic backup counts down, is announced once, and Cancel reaches the program', async () => {
  const { page, problems } = await libraryPage({ answers: { cancel_auto: null } });
  // The library's own announcement is made on the page's real clock: let it land first.
  await recordAnnouncements(page, 'Library ready: 10 photos and videos.');
  // The page's clock moves only when the test moves it. Until the pause it runs on real time, so
  // the pause is set a minute ahead of the page's now: a loaded machine never takes that long to
  // get there (a second ahead, it sometimes had, and the pause then lay in the past).
  await page.clock.install();
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
  const countdown = { state: 'countdown', count: 12, bytes: 45.6e6, delay: 6, name: 'Robin’s iPhone' };
  for (const end of ['cancelled', 'idle']) {
    await push(page, [['auto', countdown]]);
    assert.equal(await text(page, '#countdown-text'), 'Backing up 12 new photos and videos (45.6 MB) from Robin’s iPhone in 6 s.');
    await page.clock.runFor(2000);
    assert.equal(await text(page, '#countdown-text'), 'Backing up 12 new photos and videos (45.6 MB) from Robin’s iPhone in 4 s.');
    await page.clock.runFor(4000);
    assert.equal(await text(page, '#countdown-text'), 'Backing up 12 new photos and videos (45.6 MB) from Robin’s iPhone now.');
    await push(page, [['auto', { state: end }]]);
    assert.equal(await page.locator('#countdown').isHidden(), true, end);
  }
  assert.deepEqual(await page.evaluate(() => window.__said), [
    'Backing up 12 new photos and videos (45.6 MB) from Robin’s iPhone in 6 s.',
    'Backing up 12 new photos and videos (45.6 MB) from Robin’s iPhone in 6 s.',
  ]);
  await push(page, [['auto', countdown]]);
  await clickAndExpect(page, 'Cancel', 'cancel_auto', []);
  // A granted start sends no "auto" event: the copy's start replaces the banner.
  await push(page, [['phase', { phase: 'preparing', count: 12, bytes: 45.6e6, ids: [0, 1], auto: true }]]);
  assert.equal(await page.locator('#countdown').isHidden(), true);
  assert.equal(await page.locator('#transfer-view .kicker').isVisible(), true);
  assert.deepEqual(problems, []);
});

// A page that starts during a countdown (the page before it ended, or was loaded again) shows the
// seconds left with its Cancel, and the activity lines the page before had; a batch sent before its
// snapshot, which may reach it after, tells nothing twice and never the full delay again.
test('a page that starts during a countdown shows the seconds left, and its Cancel reaches the program', async () => {
  const lines = ['09:14:02  Connected: Robin’s iPhone', '09:14:09  Automatic backup is on for Robin’s iPhone.'];
  const countdown = { count: 12, bytes: 45.6e6, name: 'Robin’s iPhone' };
  const { page, problems } = await libraryPage({
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice(), dest: DEST,
        countdown: { ...countdown, delay: 40 }, activity: lines, mark: 7 }),
      cancel_auto: null,
    },
  });
  await push(page, [['auto', { ...countdown, state: 'countdown', delay: 60 }], ['log', [lines[1]]], ['batch', 7]]);
  const left = /^Backing up 12 new photos and videos \(45\.6 MB\) from Robin’s iPhone in (\d+) s\.$/.exec(await text(page, '#countdown-text'));
  assert.ok(left && Number(left[1]) <= 40 && Number(left[1]) > 20, await text(page, '#countdown-text'));
  assert.deepEqual(await texts(page, '#log-list li'), lines);
  await clickAndExpect(page, 'Cancel', 'cancel_auto', []);
  await push(page, [['auto', { state: 'cancelled' }], ['batch', 8]]);
  assert.equal(await page.locator('#countdown').isHidden(), true);
  assert.deepEqual(problems, []);
});

// A page that starts during a copy lists the failures the page before listed, each once: a batch
// sent before its snapshot, which may reach it after, brings them again, and a later one a new one.
test('a page that starts during a copy lists each failure once', async () => {
  const failure = [3, 'IMG_1003.MOV', 'The iPhone stopped sending this file.'];
  const run = { library: 0, count: 9, bytes: 54e6, ids: [1, 2, 3, 4, 5, 6, 7, 8, 9], auto: false, dest: DEST,
    progress: { completed: 3, total: 9, bytes: 5e6, totalBytes: 54e6, speed: 12.5e6, elapsed: 83.4, eta: null },
    current: ['IMG_1004.HEIC'], done: [1, 2], lastSaved: { id: 2, name: 'IMG_1002.HEIC', bytes: 3e6 }, failures: [failure] };
  const { page, problems } = await libraryPage({
    answers: { boot: snapshot({ phase: 'copying', hasLibrary: true, device: readyDevice(), dest: DEST, run, mark: 7 }) },
  });
  await waitFor(page, () => document.getElementById('failures-title')?.textContent === "Couldn't copy 1 file");
  await push(page, [['item_failed', [failure]], ['batch', 7]]);
  assert.equal(await text(page, '#failures-title'), "Couldn't copy 1 file");
  assert.deepEqual(await texts(page, '#failure-list li'), ['IMG_1003.MOVThe iPhone stopped sending this file.']);
  await push(page, [['item_failed', [[5, 'IMG_1005.HEIC', 'It is no longer on the iPhone.']]], ['batch', 8]]);
  assert.equal(await text(page, '#failures-title'), "Couldn't copy 2 files");
  assert.deepEqual(problems, []);
});

// A desktop without a notification area: the tray switch says that closing quits, and the start at
// login that it starts without a window and tells so, whether the program found that out before the
// page started or after.
test('without a tray the settings say that closing the window quits', async () => {
  const said = 'This desktop shows no tray icons, so closing the window quits Kestrelyn.';
  const hint = '#setting-tray-hint';
  const login = '#setting-login-hint';
  const loginSaid = 'It starts without a window, ready for automatic backup, and tells you so in a notification. Start Kestrelyn again to open its window.';
  for (const early of [true, false]) {
    const { page, problems } = await libraryPage({
      answers: { boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice(), dest: DEST, noTray: early, settings: { theme: 'dark', tray: true } }) },
    });
    await page.locator('#open-settings').click();
    if (!early) {
      assert.equal(await text(page, hint), 'Only while automatic backup is on for an iPhone.');
      assert.equal(await text(page, login), 'It starts in the tray, ready for automatic backup.');
      await push(page, [['no_tray', true]]);
    }
    assert.equal(await text(page, hint), said, early ? 'at the start' : 'told later');
    assert.equal(await text(page, login), loginSaid, early ? 'at the start' : 'told later');
    assert.equal(await page.locator('#setting-tray').isChecked(), true);
    if (early) {
      await page.locator(login).scrollIntoViewIfNeeded();
      await screenshot(page, 'settings-without-tray');
    }
    assert.deepEqual(await lowContrastTexts(page), []);
    assert.deepEqual(problems, []);
  }
});

// Whether a person sees the element and can click it: shown, and what lies at its middle is the
// element itself, not a panel or its backdrop over it.
function inReach(page, selector) {
  return page.evaluate((sel) => {
    const element = document.querySelector(sel);
    if (!element || !element.checkVisibility()) return false;
    const box = element.getBoundingClientRect();
    return element.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
  }, selector);
}

// Turning automatic backup on in the settings starts the countdown at once: its text and Cancel
// stay in sight and in reach whatever panel is open, and wherever it opens or closes meanwhile.
test('a countdown started from the settings is seen and cancelled over any panel', async () => {
  const udid = phone().udid;
  const { page, problems } = await libraryPage({
    answers: { cancel_auto: null, set_auto_backup: { ok: true, phones: { [udid]: phone().name } } },
  });
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 10);
  const countdown = { state: 'countdown', count: 308, bytes: 1.2e9, delay: 6, name: 'Robin’s iPhone' };
  const cancel = '#countdown button';

  await page.locator('#open-settings').click();
  await page.locator('#setting-auto-backup').click();
  assert.deepEqual(await lastCall(page, 'set_auto_backup'), [true]);
  await push(page, [['auto', countdown]]);
  assert.equal(await text(page, '#countdown-text'), 'Backing up 308 new photos and videos (1.2 GB) from Robin’s iPhone in 6 s.');
  assert.deepEqual([await inReach(page, '#countdown-text'), await inReach(page, cancel)], [true, true], 'over the settings');
  await screenshot(page, 'countdown-over-settings');
  // By keyboard too: the panel keeps Tab inside, and Cancel is inside.
  await page.locator('#settings-title').focus();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  await clickAndExpect(page, 'Cancel', 'cancel_auto', []);
  await push(page, [['auto', { state: 'cancelled' }]]);
  assert.equal(await page.locator('#countdown').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-title');

  // Another countdown; the activity panel opens over it, then closes: the banner follows.
  await page.keyboard.press('Escape');
  await push(page, [['auto', countdown]]);
  assert.equal(await inReach(page, cancel), true, 'over the library');
  await page.locator('#open-activity').click();
  assert.equal(await inReach(page, cancel), true, 'over the activity');
  await screenshot(page, 'countdown-over-activity');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#activity').isHidden(), true);
  assert.equal(await inReach(page, cancel), true, 'after the panel closed');
  assert.equal(await page.evaluate(() => document.querySelector('#countdown').parentElement.id), 'main');
  assert.deepEqual(problems, []);
});

test('each update state renders, and Check, Install and Skip reach the program', async () => {
  const { page, problems } = await libraryPage({ answers: { check_update: null, skip_update: null }, script: { install_update: [false, true] } });
  const available = { state: 'available', version: '2.1.0', notes: ['Faster scans.', '<b>Bold</b> claims'], size: 86.4e6, current: '2.0.1' };
  const banner = () => page.locator('#update-banner').evaluate((b) => (b.hidden ? '' : b.innerText.replace(/\s+/g, ' ').trim()));

  await push(page, [['update', available]]);
  assert.equal(await banner(), "Kestrelyn 2.1.0 is available You have 2.0.1. Download: 86.4 MB. Faster scans. <b>Bold</b> claims Install Skip this version");
  await shotBoth(page, 'update-offered');
  await page.locator('#update-banner').getByRole('button', { name: 'Install' }).click();
  await waitFor(page, () => document.querySelector('#update-banner .refusal:not([hidden])'));
  assert.equal(await text(page, '#update-banner .refusal:not([hidden])'), "Kestrelyn can't install the update right now. Try again when no scan or copy is running.");
  await page.locator('#update-banner').getByRole('button', { name: 'Install' }).click();
  await waitFor(page, () => window.__fake.calls.filter((c) => c.method === 'install_update').length === 2);

  const cases = [
    [{ state: 'downloading', received: 21.6e6, total: 86.4e6 }, 'Downloading Kestrelyn 2.1.0 21.6 MB of 86.4 MB', '25'],
    [{ state: 'downloading', received: 5e6, total: 0 }, 'Downloading Kestrelyn 2.1.0 5.0 MB downloaded', null],
    [{ state: 'installing' }, 'Starting the installer Kestrelyn closes in a moment so that it can be updated.'],
    [{ state: 'error', message: 'The download was damaged; try again.' }, 'The download was damaged; try again. Try again'],
  ];
  for (const [event, shown, percent] of cases) {
    await push(page, [['update', event]]);
    assert.equal(await banner(), shown);
    if (percent !== undefined) assert.equal(await page.locator('#update-banner [role=progressbar]').getAttribute('aria-valuenow'), percent);
    if (event === cases[0][0]) await screenshot(page, 'update-downloading');
  }

  // In the settings panel: Check, and the states of a check the user asked for.
  await page.locator('#open-settings').click();
  await clickAndExpect(page, 'Check for updates', 'check_update', []);
  const settingsCard = () => page.locator('#settings-update').evaluate((b) => (b.hidden ? '' : b.innerText.replace(/\s+/g, ' ').trim()));
  for (const [event, shown] of [
    [{ state: 'checking' }, 'Checking for updates…'],
    [{ state: 'current', version: '2.0.1' }, 'Kestrelyn 2.0.1 is up to date.'],
    [{ state: 'error', message: "Couldn't check for updates. Check your connection and try again." }, "Couldn't check for updates. Check your connection and try again."],
  ]) {
    await push(page, [['update', event]]);
    assert.equal(await settingsCard(), shown);
    assert.equal(await banner(), '', 'a check the user asked for is answered in the panel only');
  }
  await push(page, [['update', available]]);
  await page.locator('#settings-update').getByRole('button', { name: 'Skip this version' }).click();
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'skip_update'));
  await waitFor(page, () => document.querySelector('#update-banner').hidden);
  assert.match(await settingsCard(), /You chose to skip this version\. Install$/);
  assert.equal(await page.locator('b').count(), 0);
  assert.deepEqual(problems, []);
});

test('hostile names in failures, current files, the last saved and log lines stay text; the activity panel works', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const { page, problems } = await libraryPage({ answers: { open_path: true, open_link: true, quit: null } });
  await push(page, [
    ['phase', { phase: 'preparing', count: 2, bytes: 3e6, ids: [0, 1], auto: false }],
    ['phase', { phase: 'copying' }],
    ['item_failed', [[null, `<b>${hostile}`, '<i>gone</i>']]],
    ['current', [`<u>${hostile}`]],
    ['last_saved', { id: 77, name: `<s>${hostile}`, bytes: 1 }],
    ['log', ['12:00:01  <em>Started</em>', `12:00:02  ${hostile}`]],
  ]);
  assert.deepEqual(await texts(page, '#failure-list li span'), [`<b>${hostile}`, '<i>gone</i>']);
  assert.deepEqual(await texts(page, '#current-list li'), [`<u>${hostile}`]);
  assert.equal(await page.locator('#saved-strip .saved-full').getAttribute('alt'), `<s>${hostile}`);

  const opener = page.locator('#open-activity');
  await opener.click();
  assert.equal(await page.evaluate(() => document.activeElement.id), 'activity-title');
  assert.deepEqual(await texts(page, '#log-list li'), ['12:00:01  <em>Started</em>', `12:00:02  ${hostile}`]);
  assert.equal(await page.locator('b, i, u, s, em, img[src="x"]').count(), 0);

  // The list keeps the last 3,000 lines.
  await push(page, [['log', Array.from({ length: 3100 }, (_, i) => `12:01:00  line ${i}`)]]);
  assert.equal(await page.locator('#log-list li').count(), 3000);
  assert.equal(await page.locator('#log-list li').first().textContent(), '12:01:00  line 100');
  assert.equal(await text(page, '#activity-version'), 'Kestrelyn 2.0.1');

  await clickAndExpect(page, 'Open log', 'open_path', ['log']);
  await clickAndExpect(page, 'Help', 'open_link', ['help']);
  await clickAndExpect(page, 'Quit Kestrelyn', 'quit', []);
  // Tab stays in the panel; Esc gives the focus back.
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.getElementById('activity').contains(document.activeElement)), true);
  }
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'open-activity');
  assert.deepEqual(problems, []);
});

test('one hostile text from the phone stays text everywhere the page shows it, from the top bar to the activity panel', async () => {
  // Markup that would run, and markup that would only show, if any place took it as HTML.
  const evil = '<img src=x onerror="window.__pwned=1"><b class=evil>bold</b>';
  const items = [
    [0, `${evil}.HEIC`, evil, 2e6, '2024-05-02', 0],
    [1, `${evil}.MOV`, '100APPLE', 9e6, '2024-05-01', 1],
  ];
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'idle', device: readyDevice({ name: evil }), dest: DEST }),
      library: { items, saved: [], device: { udid: phone().udid, transport: 'USB', name: evil } },
      want_thumbs: [],
      open_path: true,
    },
  });
  const intact = async (where) => {
    assert.deepEqual(await page.evaluate(() => [window.__pwned, document.querySelectorAll('img[src="x"], b.evil').length]),
      [undefined, 0], where);
  };
  const shows = async (selector, where) => {
    const found = await page.locator(selector).evaluateAll((all, text) => all.filter((e) => e.textContent.includes(text)
      || [...e.attributes].some((a) => a.value.includes(text))).length, evil);
    assert.ok(found > 0, `${where}: ${selector} shows the text as given`);
  };

  await waitFor(page, () => document.querySelector('.phone-name')?.textContent.length > 0);
  await shows('.phone-name', 'top bar');
  await shows('#device-title', 'phone panel');
  await intact('top bar');

  await push(page, [['phase', { phase: 'scanning', device: readyDevice({ name: evil }).device }]]);
  await shows('#scan-title', 'scanning');
  await push(page, [['library_ready', { count: 2, photos: 1, videos: 1, storage: {}, quiet: false }], ['phase', { phase: 'library' }]]);
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 2);
  await shows('#grid .cell', 'tiles');
  await page.locator('#grid .cell[data-id="0"]').dblclick();
  await shows('#lightbox-name', 'large view');
  await shows('.large-folder', 'large view folder');
  await intact('library and large view');
  await page.keyboard.press('Escape');

  await push(page, [
    ['phase', { phase: 'preparing', count: 2, bytes: 11e6, ids: [0, 1], auto: false }],
    ['phase', { phase: 'copying' }],
    ['current', [`${evil}.MOV`]],
    ['last_saved', { id: 0, name: `${evil}.HEIC`, bytes: 2e6 }],
    ['item_failed', [[1, `${evil}.MOV`, evil]]],
  ]);
  await shows('#current-list li', 'files in flight');
  await shows('#saved-strip .saved-pic, #saved-strip .saved-full', 'just saved');
  await shows('#failure-list li', 'failures while copying');
  await intact('copying');

  await push(page, [['phase', { phase: 'done', result: { ...RESULT, copied: 1, skipped: 0, failed: 1, total: 2,
    failures: [[1, `${evil}.MOV`, evil]], errors: [evil], fan: [0] } }]]);
  await waitFor(page, () => document.querySelector('#done-view .fan-pic') !== null);
  await shows('#done-view .fan-pic', 'done fan');
  await shows('#done-view .failure-list li', 'done failures');
  await shows('#done-view .error-list li', 'done problems');
  await intact('done');

  await push(page, [['log', [`12:00:02  Saved: ${evil}.HEIC`]]]);
  await page.locator('#open-activity').click();
  await shows('#log-list li', 'activity');
  await intact('activity');
  await screenshot(page, 'hostile-text-done-activity');
  assert.deepEqual(problems, []);
});

test('the copy, done, banners and panels keep a contrast of 4.5:1 in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, problems } = await libraryPage({ theme });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const check = async (what) => assert.deepEqual(await lowContrastTexts(page), [], `${theme}: ${what}`);
    await push(page, [
      ['auto', { state: 'countdown', count: 2, bytes: 3e6, delay: 6, name: 'Robin’s iPhone' }],
      ['update', { state: 'available', version: '2.1.0', notes: ['Faster scans.'], size: 1e6, current: '2.0.1' }],
    ]);
    await check('countdown and update');
    await push(page, [
      ['phase', { phase: 'preparing', count: 2, bytes: 3e6, ids: [0, 1], auto: true }],
      ['phase', { phase: 'paused' }],
      ['progress', { completed: 1, total: 2, bytes: 1e6, totalBytes: 3e6, speed: 1e6, elapsed: 3, eta: 2 }],
      ['current', ['IMG_1001.HEIC']],
      ['item_failed', [[0, 'IMG_1000.HEIC', 'The iPhone stopped sending this file.']]],
    ]);
    await check('copying');
    await push(page, [['phase', { phase: 'done', result: { ...RESULT, errors: ['Could not finish the transfer report: disk full'] } }]]);
    await check('done');
    await page.locator('#open-settings').click();
    await check('settings');
    await page.keyboard.press('Escape');
    await push(page, [['log', ['12:00:00  Started.']]]);
    await page.locator('#open-activity').click();
    await check('activity');
    assert.deepEqual(problems, []);
  }
});
