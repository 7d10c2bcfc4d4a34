// A person's click on the page's actions, in headless Chromium with the fake bridge. A person
// holds the button down for a tenth of a second or so, and right after the library appears the
// program's events keep coming meanwhile: the button pressed must be the button released, so the
// click reaches the program, and what the program answers stays beside the button until the next
// click or until its cause is gone, whatever else comes after it.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot } from './harness.mjs';
import { snapshot, readyDevice, phone, rows } from './fixtures.mjs';

const shared = serverAndBrowser();

const ITEMS = rows(Array.from({ length: 12 }, (_, i) => [`IMG_${2000 + i}.JPG`, '2024-05-01', (i + 1) * 1e6, 0]));
const DEST = { path: '/home/robin/Pictures/Kestrelyn', label: 'Pictures › Kestrelyn', drive: '/', free: 200e9, total: 500e9 };
const CHECKING = 'Checking your iPhone for new photos. Try again in a moment.';

function libraryPage({ refreshing = false, device = readyDevice(), offline = false, dest = DEST, script = {} } = {}) {
  return openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device, dest, refreshing, offline }),
      library: { items: ITEMS, saved: [], generation: 3, device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: [],
      start_transfer: { ok: true },
      scan: { ok: true },
    },
    script,
  });
}

const COPY = '#top-actions .button.primary';

async function copyShown(page) {
  await waitFor(page, (selector) => document.querySelector(selector)?.textContent.startsWith('Copy 12 items'), COPY);
}

// Presses the mouse on the element, `from` its left edge (a fraction of its width), lets
// `meanwhile` happen, and releases it where it was pressed.
async function pressAndRelease(page, selector, from, meanwhile) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + Math.max(4, box.width * from), box.y + box.height / 2);
  await page.mouse.down();
  await meanwhile();
  await page.mouse.up();
}

// The refusal shown beside the copy button: its text when it is shown there, in its own action and
// with nothing over it, else null.
function copyRefusal(page) {
  return page.evaluate((selector) => {
    const note = document.querySelector(selector)?.closest('.action')?.querySelector('.refusal');
    if (!note || note.hidden || !note.checkVisibility()) return null;
    const box = note.getBoundingClientRect();
    if (!note.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2))) return null;
    return note.textContent;
  }, COPY);
}

// What the program sends in the first seconds after a library appears, and at any time after.
const SENT_DURING_A_PRESS = [
  ['a quiet rescan starts', false, [['refreshing', true]]],
  ['a quiet rescan ends', true, [['refreshing', false]]],
  ['the saved-state check answers', false, [['saved', { generation: 3, version: 1, ids: [0, 1, 2] }]]],
  ['thumbnails are ready', false, [['thumbs', [[0, false, true, 3], [1, false, true, 3]]]]],
  ["the phone's record changes", false, [['device', readyDevice({ battery: 81, charging: false })]]],
  ['the phone goes and comes back', false, [['offline', true], ['offline', false]]],
  ['the phase is sent again', false, [['phase', { phase: 'library' }]]],
  ['an activity line', false, [['log', ['14:03:07  Library ready: 12 photos and videos.']]]],
];

test('a copy starts from a press held while the program sends its news', async () => {
  const lost = [];
  // In the middle of the button, and at its left edge, next to Scan again.
  for (const [what, refreshing, batch, from] of SENT_DURING_A_PRESS.flatMap((row) => [[...row, 0.5], [...row, 0]])) {
    const { page, context, problems } = await libraryPage({ refreshing });
    await copyShown(page);
    await pressAndRelease(page, COPY, from, () => push(page, batch));
    // The call goes out at the click itself: none two frames later is none at all.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const started = await calls(page, 'start_transfer');
    if (started.length !== 1) lost.push(`${what}, pressed ${from ? 'in the middle' : 'at the left edge'}: ${started.length} calls of start_transfer`);
    else assert.deepEqual(started[0], [ITEMS.map((row) => row[0]), 3], what);
    assert.deepEqual(problems, [], what);
    await context.close();
  }
  assert.deepEqual(lost, []);
});

test('a refusal stays beside the copy button until the next click, whatever else the program sends meanwhile', async () => {
  const { page, context, problems } = await libraryPage({
    refreshing: true,
    script: { start_transfer: [{ ok: false, message: CHECKING }] },
  });
  await copyShown(page);
  const rescan = page.getByRole('button', { name: 'Scan again' });
  assert.equal(await rescan.isDisabled(), true, 'no rescan while one runs');
  await page.locator(COPY).click();
  await waitFor(page, () => document.querySelector('#top-actions .refusal:not([hidden])'));
  assert.equal(await copyRefusal(page), CHECKING);
  await screenshot(page, 'top-bar-refusal-while-refreshing');

  // While the rescan goes on, the saved marks, thumbnails, the phone's record and a line come.
  await push(page, [['saved', { generation: 3, version: 1, ids: [0] }], ['device', readyDevice({ battery: 80 })]]);
  await push(page, [['thumbs', [[0, false, true, 3]]], ['log', ['14:03:07  Library ready: 12 photos and videos.']], ['phase', { phase: 'library' }]]);
  assert.equal(await copyRefusal(page), CHECKING, 'the reason is still beside the button');
  await screenshot(page, 'top-bar-refusal-kept');

  // The next click takes it away and starts the copy.
  await page.locator(COPY).click();
  await waitFor(page, () => window.__fake.calls.filter((c) => c.method === 'start_transfer').length === 2);
  await waitFor(page, (selector) => document.querySelector(selector).closest('.action').querySelector('.refusal').hidden, COPY);
  assert.deepEqual(problems, []);
  await context.close();
});

// A refusal tells why the program could not act in the state it was in: once that state is another
// (the phone back, the rescan over, another folder), it goes, before a next click.
test('a refusal goes from beside the copy button once its cause is gone, and stays while it holds', async () => {
  const lost = { state: 'lost', device: phone() };
  const RECONNECT = 'Reconnect your iPhone, then try again.';
  const FOLDER = 'Choose a folder on this PC to save to.';
  const countdown = { state: 'countdown', count: 2, bytes: 3e6, delay: 30, name: phone().name };
  // [what, the state at the click, the refusal, news that leaves its cause, news that ends it]
  const cases = [
    ['the phone is back and the automatic backup counts down', { device: lost, offline: true }, RECONNECT,
      [['device', { state: 'lost', device: phone({ battery: 80 }) }], ['saved', { generation: 3, version: 1, ids: [0] }]],
      [['device', readyDevice()], ['offline', false], ['auto', countdown]]],
    ['the rescan is over', { refreshing: true }, CHECKING,
      [['device', readyDevice({ battery: 80 })], ['log', ['14:03:07  Checking for new photos.']]],
      [['refreshing', false]]],
    ['a folder is chosen', { dest: null }, FOLDER, [['device', readyDevice({ battery: 80 })]], [['dest', DEST]]],
  ];
  for (const [what, at, refusal, kept, gone] of cases) {
    const { page, context, problems } = await libraryPage({ ...at, script: { start_transfer: [{ ok: false, message: refusal }] } });
    await waitFor(page, (selector) => document.querySelector(selector)?.textContent.startsWith('Copy 12 items'), COPY);
    await page.locator(COPY).click();
    await waitFor(page, () => document.querySelector('#top-actions .refusal:not([hidden])'));
    await push(page, kept);
    assert.equal(await copyRefusal(page), refusal, `${what}: kept while its cause holds`);
    await push(page, gone);
    assert.equal(await copyRefusal(page), null, `${what}: gone with its cause`);
    if (what.startsWith('the phone')) await screenshot(page, 'top-bar-refusal-gone-with-the-phone-back');
    assert.deepEqual(problems, [], what);
    await context.close();
  }
});

// A done screen drawn before the library came (a page opened during the run) is drawn again with
// the library's names once it comes: its actions stay as they are meanwhile.
test('the done screen drawn again for the library keeps a pressed button and what opening answered', async () => {
  const result = { copied: 2, skipped: 0, failed: 0, total: 2, copiedBytes: 3e6, elapsed: 4, errors: [], failures: [],
    stopped: false, disconnected: false, report: '', dest: DEST.path, fan: [0, 1], library: 3, auto: false };
  const { page, context, problems } = await openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'done', result, hasLibrary: false, device: readyDevice(), dest: DEST }),
      library: { items: ITEMS, saved: [0, 1], generation: 3, device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: [],
      open_path: false,
      back_to_library: null,
    },
  });
  const button = (name) => `#done-view .done-foot button:has-text("${name}")`;
  await waitFor(page, () => document.getElementById('done-title')?.textContent.length > 0);
  await page.locator(button('Open folder')).click();
  const note = page.locator('#done-note');
  await waitFor(page, () => !document.getElementById('done-note').hidden);
  assert.equal(await note.textContent(), "Kestrelyn couldn't open the folder.");

  // The library comes while Back to library is held down: the screen is drawn again with its
  // names, what opening answered stays until the click, and the click reaches the program.
  await pressAndRelease(page, button('Back to library'), 0.5, async () => {
    await push(page, [['library_ready', { count: 12, storage: {} }]]);
    await waitFor(page, () => document.querySelector('#done-view .fan-pic')?.title.startsWith('IMG_'));
    assert.equal(await note.isVisible(), true, 'what opening answered is still shown');
    assert.equal(await note.textContent(), "Kestrelyn couldn't open the folder.");
  });
  await waitFor(page, () => window.__fake.calls.some((c) => c.method === 'back_to_library'));
  assert.deepEqual(problems, []);
  await context.close();
});
