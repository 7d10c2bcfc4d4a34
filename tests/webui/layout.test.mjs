// Every screen of the page at the window's minimum size and at its first size, with the longest
// texts a phone and a disk give (a phone named with markup and no space to break at, a file name
// of 200 characters, a deep folder): nothing may leave the window, be cut off without an
// ellipsis and a tooltip, or lie over a button. The program is the fake bridge; the events are
// the program's own shapes. A picture of each screen goes to the screenshot folder.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot } from './harness.mjs';
import { snapshot, readyDevice, rows } from './fixtures.mjs';
import { layoutProblems } from './layout_check.mjs';

const shared = serverAndBrowser();

const PHONE = '<img src=x onerror=window.__pwned=1> iPhone_of_Alexandra_Konstantinopoulou_Papadopoulou_15_Pro_Max';
const LONG_FILE = `IMG_${'Konstantinopoulou_'.repeat(10)}${'x'.repeat(11)}.HEIC`; // 200 characters
const DEEP = `/home/alexandra/${'Φωτογραφίες_από_το_τηλέφωνο_της_Αλεξάνδρας/'.repeat(3)}Kestrelyn`;
const DEST = { path: DEEP, label: 'Φωτογραφίες_από_το_τηλέφωνο_της_Αλεξάνδρας › Kestrelyn', drive: '/', free: 200e9, total: 500e9 };
const DEVICE = readyDevice({ name: PHONE, model: `iPhone 15 Pro Max (${'A'.repeat(60)})` });
const ITEMS = rows([
  [LONG_FILE, '2024-06-30', 4.2e6, 0],
  ...Array.from({ length: 30 }, (_, i) => [`IMG_${2000 + i}.${i % 5 === 4 ? 'MOV' : 'HEIC'}`, `2024-06-${String(29 - i % 28).padStart(2, '0')}`, 3e6, i % 5 === 4 ? 1 : 0]),
]);
const LIBRARY = { items: ITEMS, saved: [1, 2], device: { udid: DEVICE.device.udid, transport: 'USB', name: PHONE } };
const REASON = `The iPhone stopped sending ${LONG_FILE} after 3 tries: AFC error 30 (${'connection reset by peer '.repeat(3).trim()}).`;
const RESULT = {
  copied: 27, skipped: 2, failed: 2, total: 31, bytes: 93e6, copiedBytes: 81e6, elapsed: 125.4,
  errors: [`Could not write ${DEEP}/${LONG_FILE}: No space left on device`], failures: [[0, LONG_FILE, REASON], [3, 'IMG_2002.HEIC', 'Gone from the iPhone.']],
  stopped: false, disconnected: false, report: `${DEEP}/transfer_20250314_091502_3f9c2a1e.csv`, dest: DEEP,
  fan: [1, 2, 5, 6, 7, 8, 9], auto: false,
};
const SETTINGS = {
  theme: 'dark', flatten: true, heic: true, delete_heic: false, report: true, workers: 3, autoscan: true, tray: true,
  auto_backup: { [DEVICE.device.udid]: PHONE }, last_phone: PHONE, last_wifi: false, update_check: true,
};

// The screens in the order a person meets them; each step brings its screen on from the last.
const SCREENS = [
  ['no-phone', async () => {}],
  ['ready', (page) => push(page, [['device', DEVICE]])],
  ['scanning', (page) => push(page, [
    ['phase', { phase: 'scanning', device: DEVICE.device }],
    ['scan', { photos: 12345, videos: 678, bytes: 98.7e9 }],
    ['scan_wait', { kind: 'locked', message: `Unlock ${PHONE} and tap Trust if it asks.`, attempt: 3 }]])],
  ['library', async (page) => {
    await push(page, [['library_ready', { count: ITEMS.length, photos: 25, videos: 6, storage: DEVICE.device.storage, quiet: false }],
      ['phase', { phase: 'library' }], ['saved', [1, 2]], ['offline', true], ['refreshing', true],
      ['auto', { state: 'countdown', count: 1234, bytes: 5.6e9, delay: 6, name: PHONE }]]);
    await waitFor(page, () => document.querySelectorAll('#grid .cell').length > 20);
    // A filter that hides a chosen item, so the side panel says so.
    await page.getByRole('radio', { name: 'Photos' }).check();
  }],
  ['large-view', async (page) => {
    await page.getByRole('radio', { name: 'All' }).check();
    await page.locator('#grid .cell[data-id="0"]').dblclick();
    await waitFor(page, () => !document.getElementById('lightbox').hidden);
  }],
  ['copying', async (page) => {
    await page.keyboard.press('Escape');
    await push(page, [['offline', false], ['refreshing', false], ['auto', { state: 'idle' }],
      ['phase', { phase: 'preparing', count: 31, bytes: 93e6, ids: ITEMS.map((row) => row[0]), auto: true, dest: DEST }],
      ['phase', { phase: 'copying' }],
      ['item_done', Array.from({ length: 16 }, (_, i) => i + 1)],
      ['last_saved', { id: 16, name: 'IMG_2015.HEIC', bytes: 3e6 }],
      ['current', [LONG_FILE, 'IMG_2017.HEIC', 'IMG_2018.MOV']],
      ['item_failed', [[0, LONG_FILE, REASON]]],
      ['progress', { completed: 17, total: 31, bytes: 51e6, totalBytes: 93e6, speed: 31.4e6, elapsed: 83.4, eta: 1234 }]]);
  }],
  ['paused', (page) => push(page, [['phase', { phase: 'paused' }]])],
  ['done', (page) => push(page, [['phase', { phase: 'done', result: RESULT }]])],
  ['open-failed', async (page) => {
    await page.getByRole('button', { name: 'Open folder' }).click();
    await waitFor(page, () => !document.getElementById('done-note').hidden);
  }],
  ['settings', async (page) => {
    await push(page, [['phase', { phase: 'library' }]]);
    await page.locator('#open-settings').click();
    await waitFor(page, () => !document.getElementById('settings').hidden);
  }],
  ['activity', async (page) => {
    await page.keyboard.press('Escape');
    await push(page, [['log', [`12:00:01  Saved: ${LONG_FILE}`, `12:00:02  Could not finish ${LONG_FILE}: ${REASON}`, `12:00:03  ${PHONE} is back over USB.`]]]);
    await page.locator('#open-activity').click();
    await waitFor(page, () => !document.getElementById('activity').hidden);
  }],
  ['update-banner', async (page) => {
    await page.keyboard.press('Escape');
    await push(page, [['update', { state: 'available', version: '2.1.0', size: 86.4e6, current: '2.0.1',
      notes: ['Faster scans of very large camera rolls.', `Names such as ${LONG_FILE} show whole.`] }]]);
    await waitFor(page, () => !document.getElementById('update-banner').hidden);
  }],
];

for (const viewport of [{ width: 1120, height: 720 }, { width: 1280, height: 820 }]) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`every screen fits ${size} with the longest names`, async () => {
    const { page, problems } = await openPage(shared.browser, shared.server, {
      viewport,
      answers: {
        boot: snapshot({ dest: DEST, settings: SETTINGS, log: `/home/alexandra/.local/state/Kestrelyn/Kestrelyn.log` }),
        library: LIBRARY,
        want_thumbs: [],
        open_path: { ok: false, path: DEEP, message: 'No such file or directory' },
      },
    });
    // Without motion, a picture never catches a panel or a bar half-way.
    await page.emulateMedia({ reducedMotion: 'reduce' });
    const found = [];
    for (const [name, bringOn] of SCREENS) {
      await bringOn(page);
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await screenshot(page, `layout-${size}-${name}`);
      for (const problem of await layoutProblems(page)) found.push(`${name}: ${problem}`);
    }
    assert.deepEqual(found, []);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
  });
}

// With automatic backup on, its countdown banner sits at the top of the Activity panel, over a log
// long enough to fill it: every control of the panel stays whole and is what lies at its own
// middle, at the window's minimum size and at its first size. The log scrolls inside its box.
for (const viewport of [{ width: 1120, height: 720 }, { width: 1280, height: 820 }]) {
  const size = `${viewport.width}x${viewport.height}`;
  test(`the Activity panel's buttons stay whole and in reach under the countdown banner at ${size}`, async () => {
    const { page, problems } = await openPage(shared.browser, shared.server, {
      viewport,
      answers: {
        boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice(), settings: { theme: 'dark', auto_backup: { [readyDevice().device.udid]: 'Robin’s iPhone' } },
          log: '/home/robin/.local/state/Kestrelyn/Kestrelyn.log' }),
        library: { items: rows([['IMG_0001.HEIC', '2024-06-30', 3e6, 0]]), saved: [], device: readyDevice().device },
        want_thumbs: [],
      },
    });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    // The banner counts down on the page's own clock: it stands still here, so no picture or
    // measure catches a second's change of its text.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 60000);
    const lines = Array.from({ length: 120 }, (_, i) => `12:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}  ${i % 3 ? 'Saved' : `Could not finish ${LONG_FILE}:`} IMG_${1000 + i}.HEIC`);
    await push(page, [['log', lines], ['auto', { state: 'countdown', count: 3, bytes: 8.4e6, delay: 2, name: 'Robin’s iPhone' }]]);
    await page.locator('#open-activity').click();
    await waitFor(page, () => !document.getElementById('activity').hidden && document.querySelector('#activity #countdown') !== null);
    await screenshot(page, `activity-under-countdown-${size}`);

    const controls = await page.evaluate(() => [...document.querySelectorAll('#activity button')].map((button) => {
      const box = button.getBoundingClientRect();
      const atMiddle = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      const panel = button.closest('.drawer-panel').getBoundingClientRect();
      return {
        name: button.textContent.trim() || button.getAttribute('aria-label'),
        reached: button.contains(atMiddle),
        atMiddle: atMiddle ? `<${atMiddle.tagName.toLowerCase()}${atMiddle.id ? `#${atMiddle.id}` : ''} class="${atMiddle.className?.baseVal ?? atMiddle.className}">` : 'nothing',
        whole: box.top >= panel.top && box.bottom <= Math.min(panel.bottom, window.innerHeight) && box.height > 0,
      };
    }));
    assert.deepEqual(controls.map((control) => control.name), ['Close activity', 'Cancel', 'Open log', 'Help', 'Quit Kestrelyn']);
    for (const control of controls) {
      assert.equal(control.reached, true, `${control.name}: ${control.atMiddle} lies at its middle`);
      assert.equal(control.whole, true, `${control.name} is cut off`);
    }
    assert.deepEqual(await layoutProblems(page), []);
    // The log keeps every line and scrolls inside its box, its newest line in view.
    assert.equal(await page.evaluate(() => document.querySelectorAll('#log-list li').length), lines.length);
    assert.equal(await page.evaluate(() => {
      const list = document.getElementById('log-list');
      return list.scrollHeight > list.clientHeight && list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    }), true, 'the log scrolls in its box, at its end');
    assert.deepEqual(problems, []);
  });
}

// Pause and Resume take turns in one spot: clicked once, Pause gives way to Resume right where it
// was, so a second click on the same spot resumes. At the window's first and minimum sizes and in
// between, with a folder name that wraps the title while copying and a short one.
const TURNS = [];
for (const viewport of [{ width: 1120, height: 720 }, { width: 1200, height: 760 }, { width: 1280, height: 820 }, { width: 1600, height: 1000 }]) {
  for (const dest of [DEST, { ...DEST, label: 'Pictures › Kestrelyn' }]) TURNS.push({ viewport, dest });
}
test('a second click where Pause was resumes, at every size', async () => {
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: { boot: snapshot({ phase: 'library', hasLibrary: true, device: DEVICE, dest: DEST, settings: SETTINGS }), library: LIBRARY, want_thumbs: [] },
  });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  const box = (name) => page.evaluate((label) => {
    const button = [...document.querySelectorAll('#transfer-view button')].find((b) => b.textContent === label && b.checkVisibility({ visibilityProperty: true }));
    if (!button) return null;
    const { left, top, width, height } = button.getBoundingClientRect();
    return { left, top, width, height };
  }, name);
  const found = [];
  for (const { viewport, dest } of TURNS) {
    const where = `${viewport.width}x${viewport.height} "${dest.label}"`;
    await page.setViewportSize(viewport);
    await push(page, [['phase', { phase: 'library' }],
      ['phase', { phase: 'preparing', count: 31, bytes: 93e6, ids: ITEMS.map((row) => row[0]), auto: false, dest }],
      ['phase', { phase: 'copying' }],
      ['progress', { completed: 17, total: 31, bytes: 51e6, totalBytes: 93e6, speed: 31.4e6, elapsed: 83.4, eta: 1234 }]]);
    await waitFor(page, () => document.getElementById('transfer-title')?.textContent.startsWith('Copying to'));
    const pause = await box('Pause');
    const spot = { x: pause.left + pause.width / 2, y: pause.top + pause.height / 2 };
    const before = { pause: (await calls(page, 'pause')).length, resume: (await calls(page, 'resume')).length };
    await page.mouse.click(spot.x, spot.y);
    await waitFor(page, (n) => window.__fake.calls.filter((c) => c.method === 'pause').length > n, before.pause);
    await push(page, [['phase', { phase: 'paused' }]]);
    await waitFor(page, () => document.getElementById('transfer-title')?.textContent === 'Paused');
    const resume = await box('Resume');
    if (JSON.stringify(resume) !== JSON.stringify(pause)) found.push(`${where}: Pause at ${JSON.stringify(pause)}, Resume at ${JSON.stringify(resume)}`);
    if (viewport.width === 1280 || viewport.width === 1120) await screenshot(page, `turns-paused-${viewport.width}x${viewport.height}-${dest === DEST ? 'long' : 'short'}`);
    const there = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.textContent ?? 'nothing', spot);
    if (there !== 'Resume') {
      found.push(`${where}: the second click on Pause's spot lands on ${there}`);
      continue;
    }
    await page.mouse.click(spot.x, spot.y);
    await waitFor(page, (n) => window.__fake.calls.filter((c) => c.method === 'resume').length > n, before.resume);
  }
  assert.deepEqual(found, []);
  assert.deepEqual(problems, []);
});
