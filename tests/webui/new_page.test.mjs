// A new page of the same window (the old one's process ended, or it was reloaded) shows what the
// old one showed: the person's filter and chosen items of the same library, and a folder chosen in
// a chooser the old page opened. Headless Chromium with the fake bridge; the real window's case is
// in tests/webdesk.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot } from './harness.mjs';
import { snapshot, readyDevice, phone, rows } from './fixtures.mjs';

const shared = serverAndBrowser({}, { name: 'page' });

const GENERATION = 7;
// Two years of photos and videos, newest first as the program numbers them.
const ITEMS = rows([
  ['IMG_0310.HEIC', '2024-03-10', 3e6, 0],
  ['IMG_0302.MOV', '2024-03-02', 40e6, 1],
  ['IMG_0115.JPG', '2024-01-15', 2e6, 0],
  ['IMG_1231.HEIC', '2023-12-31', 2.5e6, 0],
  ['IMG_0305.MOV', '2023-03-05', 30e6, 1],
  ['IMG_0201.JPG', '2023-02-01', 1e6, 0],
]);

function libraryPage() {
  return openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice() }),
      library: { items: ITEMS, saved: [], generation: GENERATION, device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: [],
      start_transfer: { ok: true },
    },
    viewport: { width: 1280, height: 1200 }, // the whole library in view
  });
}

// What the person sees of their filter and choice.
function shownChoice(page) {
  return page.evaluate(() => ({
    kind: document.querySelector('input[name=kind]:checked')?.value,
    year: document.getElementById('filter-year').value,
    month: document.getElementById('filter-month').value,
    shown: [...document.querySelectorAll('#grid .cell')].map((c) => Number(c.dataset.id)).sort((a, b) => a - b),
    chosen: [...document.querySelectorAll('#grid .cell[aria-selected=true]')].map((c) => Number(c.dataset.id)).sort((a, b) => a - b),
    count: document.getElementById('choice-count').textContent,
    hidden: document.getElementById('choice-hidden').hidden ? '' : document.getElementById('choice-hidden').textContent,
  }));
}

const libraryShown = () => document.querySelectorAll('#grid .cell').length > 0;

// What a fresh library shows: everything, all chosen.
const FRESH = {
  kind: 'all', year: '', month: '', shown: [0, 1, 2, 3, 4, 5], chosen: [0, 1, 2, 3, 4, 5],
  count: '6 chosen · 78.5 MB', hidden: '',
};

// The filter and choice are the page's own, kept for a new page of this run and this library only:
// ids are positions in one scan, and another run's token may meet the same generation.
const NEW_PAGES = [
  { name: 'the same library', change: null, kept: true, copies: [[0, 2], GENERATION] },
  { name: 'the library of a later scan', change: (fake) => { fake.answers.library.generation += 1; }, kept: false, copies: [[0, 1, 2, 3, 4, 5], GENERATION + 1] },
  { name: 'another run of the program', change: (fake) => { fake.answers.boot.token = 'another-run-token'; }, kept: false, copies: [[0, 1, 2, 3, 4, 5], GENERATION] },
];

test('a new page shows the filter and the items chosen under it, and Copy copies exactly those', async () => {
  for (const row of NEW_PAGES) {
    const { page, context, problems } = await libraryPage();
    await waitFor(page, libraryShown);
    // Three chosen, then a filter that hides two of them, and one more chosen under it.
    await page.getByRole('button', { name: 'Choose none' }).click();
    for (const id of [0, 1, 3]) await page.locator(`#grid .cell[data-id="${id}"]`).click();
    await page.locator('label[for=kind-photos]').click();
    await page.selectOption('#filter-year', '2024');
    await page.locator('#grid .cell[data-id="2"]').click();
    const before = await shownChoice(page);
    assert.deepEqual(before, {
      kind: 'photos', year: '2024', month: '', shown: [0, 2], chosen: [0, 2],
      count: '2 chosen · 5.0 MB', hidden: '2 chosen items are hidden by the filters',
    }, row.name);

    if (row.change) await page.addInitScript(`(${row.change})(window.__fake)`);
    await page.reload();
    await waitFor(page, () => document.body.dataset.ready === 'true');
    await waitFor(page, libraryShown);
    assert.deepEqual(await shownChoice(page), row.kept ? before : FRESH, row.name);
    if (row.kept) await screenshot(page, 'new-page-kept-choice');

    await page.locator('#top-actions .button.primary').click();
    await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'start_transfer'));
    assert.deepEqual(await calls(page, 'start_transfer'), [row.copies], row.name);
    assert.deepEqual(problems, [], row.name);
    await context.close();
  }
});

// The old page asked for a folder and went while the chooser was open: the new page shows the
// library at once, and the folder once the chooser has answered, which only the program can tell it.
test('a page loaded while the folder chooser is open shows the library, then the folder chosen', async () => {
  const { page, context, problems } = await libraryPage();
  await waitFor(page, libraryShown);
  // The chooser stays open: the old page's call never answers.
  await page.evaluate(() => {
    const answer = window.KY_TRANSPORT.call;
    window.KY_TRANSPORT.call = (method, args) => {
      if (method !== 'choose_folder') return answer(method, args);
      window.__choosing = true;
      return new Promise(() => {});
    };
  });
  await page.locator('#open-settings').click();
  await page.getByRole('button', { name: 'Choose…' }).click();
  await waitFor(page, () => window.__choosing === true);

  await page.reload();
  await waitFor(page, () => document.body.dataset.ready === 'true');
  await waitFor(page, libraryShown);
  assert.equal(await page.locator('#choice-count').textContent(), FRESH.count);

  const chosen = { path: '/media/robin/Backup/Photos', label: 'Backup › Photos', drive: '/media/robin/Backup', free: 1.5e12, total: 2e12 };
  await push(page, [['dest', chosen]]);
  await page.locator('#open-settings').click();
  await waitFor(page, (path) => document.getElementById('dest-path')?.textContent === path, chosen.path);
  assert.equal(await page.locator('#dest-label').textContent(), chosen.label);
  await screenshot(page, 'new-page-chosen-folder');
  assert.deepEqual(problems, []);
  await context.close();
});

// A scan failed and the page went: the new page says why, as the page before did, rather than
// offering the scan as if nothing had happened.
test('a new page after a failed scan says why it did not finish', async () => {
  const why = 'Could not read /DCIM/100APPLE: the iPhone stopped answering.';
  const { page, context, problems } = await openPage(shared.browser, shared.server, {
    answers: { boot: snapshot({ phase: 'idle', device: readyDevice(), scanError: { error: why, kind: 'timeout' } }) },
  });
  await waitFor(page, () => document.body.dataset.ready === 'true');
  assert.equal(await page.locator('#device-title').textContent(), 'The scan did not finish');
  assert.deepEqual(await page.locator('#device-view .panel-line').allTextContents(), [why]);
  await screenshot(page, 'new-page-failed-scan');
  assert.deepEqual(problems, []);
  await context.close();
});
