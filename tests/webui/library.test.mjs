// The page's phone, scan and library, driven in headless Chromium with the fake bridge.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot, WEBUI } from './harness.mjs';
import { snapshot, readyDevice, phone, rows } from './fixtures.mjs';

const shared = serverAndBrowser({}, { name: 'page' });

// Seven items over four months of two years and two without a date, newest first, as the
// program numbers them (the undated ones in descending path order).
const ITEMS = rows([
  ['IMG_0310.HEIC', '2024-03-10', 3e6, 0],
  ['IMG_0302.MOV', '2024-03-02', 40e6, 1],
  ['IMG_0115.JPG', '2024-01-15', 2e6, 0],
  ['IMG_1231.HEIC', '2023-12-31', 2.5e6, 0],
  ['IMG_0305.MOV', '2023-03-05', 30e6, 1],
  ['b.JPG', '', 1e6, 0],
  ['a.MOV', '', 10e6, 1],
]);

function libraryPage(extra = {}) {
  return openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice() }),
      library: { items: ITEMS, saved: [], device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: [],
      ...extra.answers,
    },
    images: extra.images,
    script: extra.script,
    viewport: { width: 1280, height: 1200 }, // the whole library in view
  });
}

// What the grid shows: month headers and their item ids, in row order.
function gridContent(page) {
  return page.evaluate(() => {
    const rowsInOrder = [...document.querySelectorAll('#grid [role=row]')]
      .sort((a, b) => Number(a.getAttribute('aria-rowindex')) - Number(b.getAttribute('aria-rowindex')));
    const groups = [];
    for (const row of rowsInOrder) {
      const title = row.querySelector('.group-title');
      if (title) groups.push({ title: title.textContent, count: row.querySelector('.group-count').textContent, ids: [] });
      else for (const cell of row.querySelectorAll('.cell')) groups.at(-1).ids.push(Number(cell.dataset.id));
    }
    return groups;
  });
}

function chosenIds(page) {
  return page.evaluate(() => [...document.querySelectorAll('#grid .cell[aria-selected=true]')].map((c) => Number(c.dataset.id)).sort((a, b) => a - b));
}

function choiceText(page) {
  return page.locator('#choice-count').textContent();
}

async function openLibrary(extra) {
  const opened = await libraryPage(extra);
  await waitFor(opened.page, () => document.querySelectorAll('#grid .cell').length === 7);
  return opened;
}

test('month groups come newest first with their counts, undated last', async () => {
  const { page, problems } = await openLibrary();
  assert.deepEqual(await gridContent(page), [
    { title: 'March 2024', count: '2 items · 43.0 MB', ids: [0, 1] },
    { title: 'January 2024', count: '1 item · 2.0 MB', ids: [2] },
    { title: 'December 2023', count: '1 item · 2.5 MB', ids: [3] },
    { title: 'March 2023', count: '1 item · 30.0 MB', ids: [4] },
    { title: 'Unknown date', count: '2 items · 11.0 MB', ids: [5, 6] },
  ]);
  // A new library starts with everything chosen.
  assert.equal(await choiceText(page), '7 chosen · 88.5 MB');
  assert.deepEqual(problems, []);
});

test('filters narrow the grid and only hide: the choice stays, and what they hide is told and left out of a copy', async () => {
  const { page, problems } = await openLibrary({ answers: { start_transfer: { ok: true } } });
  const hidden = () => page.locator('#choice-hidden').evaluate((e) => (e.hidden ? '' : e.textContent));
  await page.locator('#grid .cell[data-id="2"]').click(); // one photo unchosen
  const steps = [
    { act: () => page.getByRole('radio', { name: 'Videos' }).check(), shown: [1, 4, 6], chosen: [1, 4, 6], hidden: '3 chosen items are hidden by the filters' },
    // The photos come back as they were: a filter never unchooses.
    { act: () => page.getByRole('radio', { name: 'All' }).check(), shown: [0, 1, 2, 3, 4, 5, 6], chosen: [0, 1, 3, 4, 5, 6], hidden: '' },
    // A month alone keeps that month of every year; undated items pass no date filter.
    { act: () => page.selectOption('#filter-month', '3'), shown: [0, 1, 4], chosen: [0, 1, 4], hidden: '3 chosen items are hidden by the filters' },
    { act: () => page.selectOption('#filter-year', '2024'), shown: [0, 1], chosen: [0, 1], hidden: '4 chosen items are hidden by the filters' },
    // The side panel's choices act on what is shown and leave the rest as it is.
    { act: () => page.getByRole('button', { name: 'Choose none' }).click(), shown: [0, 1], chosen: [], hidden: '4 chosen items are hidden by the filters' },
    { act: () => page.selectOption('#filter-month', ''), shown: [0, 1, 2], chosen: [], hidden: '4 chosen items are hidden by the filters' },
    { act: () => page.getByRole('button', { name: 'Choose all shown' }).click(), shown: [0, 1, 2], chosen: [0, 1, 2], hidden: '4 chosen items are hidden by the filters' },
    { act: () => page.locator('#grid .cell[data-id="1"]').click(), shown: [0, 1, 2], chosen: [0, 2], hidden: '4 chosen items are hidden by the filters' },
  ];
  for (const [i, step] of steps.entries()) {
    await step.act();
    const shown = (await gridContent(page)).flatMap((g) => g.ids);
    assert.deepEqual(shown, step.shown, `step ${i}: shown`);
    assert.deepEqual(await chosenIds(page), step.chosen, `step ${i}: chosen`);
    assert.equal(await hidden(), step.hidden, `step ${i}: hidden`);
  }
  // Copy counts and sends exactly what is chosen and shown.
  assert.equal(await choiceText(page), '2 chosen · 5.0 MB');
  assert.equal(await page.locator('#choice-detail').textContent(), '3 of 7 shown');
  const copy = page.locator('#top-actions .button.primary');
  assert.match(await copy.textContent(), /^Copy 2 items \(5\.0 MB\) to /);
  await copy.click();
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'start_transfer'));
  assert.deepEqual(await calls(page, 'start_transfer'), [[[0, 2], 0]]);
  assert.deepEqual(problems, []);
});

test('clicks, shift-clicks, keys and month checks choose the right items', async () => {
  const { page, problems } = await openLibrary();
  const cell = (id) => page.locator(`#grid .cell[data-id="${id}"]`);
  await page.getByRole('button', { name: 'Choose none' }).click();
  assert.equal(await choiceText(page), '0 chosen · 0 B');

  await cell(2).click();
  await cell(5).click({ modifiers: ['Shift'] }); // the range in display order, across months
  assert.deepEqual(await chosenIds(page), [2, 3, 4, 5]);
  assert.equal(await choiceText(page), '4 chosen · 35.5 MB');

  await page.keyboard.press('Home');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), '0');
  await page.keyboard.press('Space');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Space');
  assert.deepEqual(await chosenIds(page), [0, 1, 2, 3, 4, 5]);
  // Down from the last row of March 2024 reaches January's header: Space acts on the month.
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Choose all of January 2024');
  await page.keyboard.press('Space');
  assert.deepEqual(await chosenIds(page), [0, 1, 3, 4, 5]);
  assert.equal(await choiceText(page), '5 chosen · 76.5 MB');

  // A partly chosen month is chosen whole; a whole one is cleared.
  const unknown = page.getByRole('checkbox', { name: 'Choose all of Unknown date' });
  assert.equal(await unknown.getAttribute('aria-checked'), 'mixed');
  await unknown.click();
  assert.deepEqual(await chosenIds(page), [0, 1, 3, 4, 5, 6]);
  await unknown.click();
  assert.deepEqual(await chosenIds(page), [0, 1, 3, 4]);

  // Items already on the PC are marked, and "not yet saved" leaves them out.
  await push(page, [['saved', { generation: 0, version: 1, ids: [0, 3] }]]);
  await waitFor(page, () => document.querySelectorAll('#grid .cell.is-saved').length === 2);
  assert.equal(await page.locator('#grid .grid-header').first().locator('.group-saved').textContent(), '1 saved');
  await page.getByRole('button', { name: 'Choose not yet saved' }).click();
  assert.deepEqual(await chosenIds(page), [1, 2, 4, 5, 6]);
  assert.equal(await choiceText(page), '5 chosen · 83.0 MB');
  assert.deepEqual(problems, []);
});

test('a thumbnail appears when cached or announced, a failed one shows the placeholder', async () => {
  const { page, problems } = await openLibrary({ answers: { want_thumbs: [0, 1] }, images: (kind, id) => id !== 5 });
  const state = (id) => page.evaluate((i) => {
    const cell = document.querySelector(`#grid .cell[data-id="${i}"]`);
    const image = cell.querySelector('img');
    const placeholder = getComputedStyle(cell.querySelector('.placeholder')).display !== 'none';
    if (image.complete && image.naturalWidth > 0 && cell.classList.contains('is-ready')) return 'picture';
    return placeholder ? (cell.classList.contains('is-failed') ? 'failed' : 'waiting') : 'blank';
  }, id);
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'want_thumbs'));
  assert.deepEqual(await calls(page, 'want_thumbs'), [[[0, 1, 2, 3, 4, 5, 6], false, 0]]);
  await waitFor(page, () => [0, 1].every((i) => document.querySelector(`.cell[data-id="${i}"] img`).naturalWidth > 0));
  assert.equal(await state(2), 'waiting');

  // Announced: 2 made, 3 could not be made, 4 only in the large size; 5 answers 404.
  await push(page, [['thumbs', [[2, false, true, 0], [3, false, false, 0], [4, true, true, 0], [5, false, true, 0]]]]);
  await waitFor(page, () => document.querySelector('.cell[data-id="2"] img').naturalWidth > 0
    && document.querySelector('.cell[data-id="5"]').classList.contains('is-failed'));
  assert.deepEqual(await Promise.all([0, 1, 2, 3, 4, 5].map(state)), ['picture', 'picture', 'picture', 'failed', 'waiting', 'failed']);
  assert.equal(await page.locator('.cell[data-id="2"] img').getAttribute('src'), '/thumb/test-token-0123456789abcdef/0/2');
  assert.deepEqual(problems, []);
});

// The thumbnail service may finish an item of the library before just as a rescan brings the next
// one, and report it after: its id names another item there, whose tile must not take it.
test('a thumbnail event of the library before marks no tile of the new one', async () => {
  const library = (generation) => ({ items: ITEMS, saved: [], generation, device: { udid: phone().udid, transport: 'USB', name: phone().name } });
  const { page, problems } = await openLibrary({ answers: { want_thumbs: [] }, script: { library: [library(2), library(3)] } });
  const state = (id) => page.evaluate((i) => {
    const cell = document.querySelector(`#grid .cell[data-id="${i}"]`);
    if (cell.classList.contains('is-ready')) return 'picture';
    return cell.classList.contains('is-failed') ? 'failed' : 'waiting';
  }, id);
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'want_thumbs' && c.args[2] === 2));
  await push(page, [['library_ready', { count: 7, photos: 4, videos: 3, storage: {}, quiet: true }]]);
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'want_thumbs' && c.args[2] === 3));

  // Two results of generation 2 (one failed, one made) and one of generation 3, in one batch.
  await push(page, [['thumbs', [[2, false, false, 2], [4, false, true, 2], [0, false, true, 3]]]]);
  await waitFor(page, () => document.querySelector('#grid .cell[data-id="0"]').classList.contains('is-ready'));
  assert.deepEqual(await Promise.all([0, 2, 4].map(state)), ['picture', 'waiting', 'waiting']);
  assert.equal(await page.locator('#grid .cell[data-id="4"] img').getAttribute('src'), null);
  await screenshot(page, 'thumbs-of-the-library-before');
  assert.deepEqual(problems, []);
});

test('names from the phone show as text and never become markup', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const items = [
    [0, 'a"b.JPG', '<i>f</i>', 1000, '2024-05-01', 0],
    [1, '<b>x.HEIC', '100APPLE', 2000, '2024-05-01', 0],
    [2, 'R&D.MOV', '100APPLE', 3000, '2024-04-01', 1],
  ];
  const device = readyDevice({ name: hostile });
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'idle', device }),
      library: { items, saved: [], device: { udid: 'x', transport: 'USB', name: hostile } },
      want_thumbs: [],
    },
  });
  await waitFor(page, () => document.getElementById('device-title')?.textContent.length > 0);
  assert.equal(await page.locator('#device-title').textContent(), hostile);
  assert.equal(await page.locator('.phone-name').textContent(), hostile);
  await push(page, [['phase', { phase: 'scanning', device: device.device }], ['scan_wait', { kind: 'locked', message: '<u>Unlock</u>', attempt: 2 }]]);
  assert.equal(await page.locator('#scan-title').textContent(), `Scanning ${hostile}`);
  assert.equal(await page.locator('.scan-wait').textContent(), '<u>Unlock</u> Attempt 2.');
  await push(page, [['library_ready', { count: 3, photos: 2, videos: 1, storage: {}, quiet: false }], ['phase', { phase: 'library' }]]);
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 3);
  const labels = await page.locator('#grid .cell').evaluateAll((cells) => cells.map((c) => c.getAttribute('aria-label').split(',')[0]));
  assert.deepEqual(labels, ['a"b.JPG', '<b>x.HEIC', 'R&D.MOV']);
  await page.locator('#grid .cell[data-id="0"]').dblclick();
  assert.equal(await page.locator('#lightbox-name').textContent(), 'a"b.JPG');
  assert.equal(await page.locator('.large-folder').textContent(), 'Folder <i>f</i>');
  await page.keyboard.press('ArrowRight');
  assert.equal(await page.locator('#lightbox-name').textContent(), '<b>x.HEIC');
  await screenshot(page, 'library-hostile-names');
  // Nothing was made from the names: no such elements, no image asked from "x", no dialog.
  assert.equal(await page.locator('b, i, u, img[src="x"]').count(), 0);
  assert.deepEqual(problems, []);

  // And nothing in the page's code could have: no markup from text anywhere in webui/.
  const sinks = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write)\b/;
  const files = (folder) => readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
  for (const file of files(WEBUI)) assert.doesNotMatch(readFileSync(file, 'utf8'), sinks, file);
});

test('the device panel follows the phone, and its buttons make their calls', async () => {
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: { boot: snapshot(), refresh_device: null, open_link: true },
    script: { scan: [{ ok: false, message: 'Kestrelyn is busy.' }] },
  });
  const title = () => page.locator('#device-title').textContent();
  const lines = () => page.locator('#device-view .panel-line').allTextContents();
  const cases = [
    { events: [['device', { state: 'searching' }]], title: 'Connect your iPhone', button: 'Look again', call: ['refresh_device', []] },
    { events: [['device', { state: 'waiting', reason: 'locked', message: 'Unlock your iPhone to continue.', attempt: 3, device: phone() }]],
      title: 'Waiting for your iPhone', lines: ['Unlock your iPhone to continue.', 'Attempt 3'] },
    { events: [['device', { state: 'service_stopped', message: "Apple's device service isn't running." }]],
      title: "Apple's device service isn't running", button: 'Apple device service help', call: ['open_link', ['apple_devices']] },
    { events: [['device', readyDevice()]], title: 'Robin’s iPhone', button: 'Scan', call: ['scan', []], refusal: 'Kestrelyn is busy.' },
    { events: [['device', { state: 'lost', device: phone(), message: 'Your iPhone was disconnected.' }]],
      title: 'Your iPhone was disconnected', lines: ['Your iPhone was disconnected.'] },
    { events: [['device', readyDevice()], ['phase', { error: 'The iPhone stopped answering.', kind: 'timeout', phase: 'idle' }]],
      title: 'The scan did not finish', lines: ['The iPhone stopped answering.'] },
  ];
  for (const c of cases) {
    await push(page, c.events);
    assert.equal(await title(), c.title);
    if (c.lines) assert.deepEqual(await lines(), c.lines);
    if (c.button) {
      await page.locator('#device-view').getByRole('button', { name: c.button, exact: true }).click();
      await waitFor(page, (m) => window.__fake.calls.some((x) => x.method === m), c.call[0]);
      assert.deepEqual((await calls(page, c.call[0])).at(-1), c.call[1]);
    }
    if (c.refusal) {
      await waitFor(page, () => !document.querySelector('#device-view .refusal').hidden);
      assert.equal(await page.locator('#device-view .refusal').textContent(), c.refusal);
    }
  }
  assert.deepEqual(problems, []);
});

test('a scan shows its progress, then the library with its banners, until the library is cleared', async () => {
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ device: readyDevice() }),
      library: { items: ITEMS, saved: [], device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: [],
    },
  });
  await push(page, [['phase', { phase: 'scanning', device: phone() }], ['scan', { photos: 1234, videos: 56, bytes: 4.2e9 }]]);
  assert.equal(await page.locator('#scan-view').isVisible(), true);
  assert.deepEqual(await page.locator('#scan-view .figure-value').allTextContents(), ['1,234', '56', '4.2 GB']);
  await page.locator('#scan-view').getByRole('button', { name: 'Cancel' }).click();
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'cancel_scan'));

  await push(page, [['library_ready', { count: 7, photos: 4, videos: 3, storage: {}, quiet: false }], ['phase', { phase: 'library' }]]);
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 7);
  assert.equal(await page.locator('#phase-label').textContent(), '7 photos and videos');
  await push(page, [['offline', true], ['refreshing', true]]);
  assert.deepEqual(await page.locator('.banner').allTextContents(), [
    'Your iPhone is disconnected. The library stays here; connect it again to copy.', 'Refreshing the library…']);
  await push(page, [['offline', false], ['refreshing', false], ['library_cleared', null], ['phase', { phase: 'idle' }]]);
  assert.equal(await page.locator('#library-view').isVisible(), false);
  assert.equal(await page.locator('#device-title').textContent(), 'Robin’s iPhone');
  assert.equal(await page.locator('.banner').count(), 0);
  assert.deepEqual(problems, []);
});

// Saved marks belong to the library they were checked for. A quiet rescan renumbers every item:
// marks of the new library that come before its rows are kept for it, never put on the rows shown
// (where their ids name other items), and marks of an older library or an older check are dropped.
test('saved marks go only on the library they were checked for, whatever the order they come in', async () => {
  const { page, problems } = await openLibrary({
    answers: { library: { items: ITEMS, saved: [2], savedVersion: 3, generation: 5, device: null } },
  });
  const badged = () => page.locator('#grid .cell.is-saved').evaluateAll((all) => all.map((cell) => cell.getAttribute('aria-label').split(',')[0]));
  await waitFor(page, () => document.querySelectorAll('#grid .cell.is-saved').length === 1);
  assert.deepEqual(await badged(), ['IMG_0115.JPG']);
  const watch = () => page.evaluate(() => {
    // Every badge ever shown from now on, by name.
    window.__badged = new Set();
    const look = () => document.querySelectorAll('#grid .cell.is-saved').forEach((c) => window.__badged.add(c.getAttribute('aria-label').split(',')[0]));
    new MutationObserver(look).observe(document.getElementById('grid'), { subtree: true, childList: true, attributes: true });
    look();
  });
  await watch();

  // The rescan found a newer photo: every id moves by one. The page's library call is held, so its
  // rows come after the new library's own check.
  const REREAD = rows([['IMG_0401.JPG', '2024-04-01', 1e6, 0], ...ITEMS.map((row) => [row[1], row[4], row[3], row[5]])]);
  await page.evaluate((payload) => {
    const call = window.KY_TRANSPORT.call;
    window.KY_TRANSPORT.call = (method, args) => (method === 'library'
      ? new Promise((answer) => { window.__answerLibrary = () => answer(payload); })
      : call(method, args));
  }, { items: REREAD, saved: [], savedVersion: 3, generation: 6, device: null });
  await push(page, [['library_ready', { count: 8, photos: 5, videos: 3, storage: {}, quiet: true }]]);
  await waitFor(page, () => typeof window.__answerLibrary === 'function');
  // The new check: IMG_0115.JPG is 3 now. On the rows shown, 3 is IMG_1231.HEIC, not on the PC.
  await push(page, [['saved', { generation: 6, version: 4, ids: [3] }]]);
  assert.deepEqual(await badged(), ['IMG_0115.JPG']);

  await page.evaluate(() => window.__answerLibrary());
  await waitFor(page, () => document.querySelectorAll('#grid .cell').length === 8);
  await waitFor(page, () => document.querySelector('#grid .cell[data-id="3"]').classList.contains('is-saved'));
  assert.deepEqual(await badged(), ['IMG_0115.JPG']);

  // Marks of the library before, or of an older check of this one, change nothing.
  await push(page, [['saved', { generation: 5, version: 9, ids: [0, 1] }], ['saved', { generation: 6, version: 2, ids: [0] }]]);
  assert.deepEqual(await badged(), ['IMG_0115.JPG']);
  assert.deepEqual([...await page.evaluate(() => [...window.__badged])], ['IMG_0115.JPG']);
  // Choose not yet saved leaves out exactly that one.
  await page.getByRole('button', { name: 'Choose not yet saved' }).click();
  assert.deepEqual(await chosenIds(page), [0, 1, 2, 4, 5, 6, 7]);
  assert.deepEqual(problems, []);
});
