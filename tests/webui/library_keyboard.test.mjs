// The page by keyboard only, its large view, its contrast in both themes and reduced motion.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, push, waitFor, calls, screenshot, lowContrastTexts } from './harness.mjs';
import { snapshot, readyDevice, phone, rows, TOKEN } from './fixtures.mjs';

const shared = serverAndBrowser();

const ITEMS = rows([
  ['IMG_0310.HEIC', '2024-03-10', 3e6, 0],
  ['IMG_0302.MOV', '2024-03-02', 40e6, 1],
  ['IMG_0301.JPG', '2024-03-01', 2e6, 0],
  ['IMG_0115.JPG', '2024-01-15', 2e6, 0],
  ['b.JPG', '', 1e6, 0],
]);

async function libraryPage(options = {}) {
  const opened = await openPage(shared.browser, shared.server, {
    answers: {
      boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice() }),
      library: { items: ITEMS, saved: [3], device: { udid: phone().udid, transport: 'USB', name: phone().name } },
      want_thumbs: ITEMS.map((row) => row[0]),
    },
    ...options,
  });
  await waitFor(opened.page, () => document.querySelectorAll('#grid .cell.is-ready').length === 5);
  return opened;
}

// Role and accessible name of the focused element, as the accessibility tree gives them, and
// whether its focus ring shows.
function focused(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    const style = getComputedStyle(element);
    return {
      key: `${element.tagName}#${element.id}.${element.className}.${element.dataset.id ?? ''}`,
      ring: element.matches(':focus-visible') && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2,
    };
  }).then(async (info) => {
    await page.evaluate(() => document.activeElement.setAttribute('data-probe', ''));
    const snapshotText = await page.locator('[data-probe]').ariaSnapshot();
    await page.evaluate(() => document.querySelector('[data-probe]').removeAttribute('data-probe'));
    const [, role, name] = /^- (\w+)(?: "((?:[^"\\]|\\.)*)")?/.exec(snapshotText.split('\n')[0]) || [];
    return { ...info, role, name: name || '' };
  });
}

test('Tab reaches every control in layout order, each with a visible focus and a name', async () => {
  const { page, problems } = await libraryPage();
  const reached = [];
  for (let i = 0; i < 40; i += 1) {
    await page.keyboard.press('Tab');
    const now = await focused(page);
    if (now.key.startsWith('BODY') || (reached.length && now.key === reached[0].key)) break;
    reached.push(now);
  }
  for (const stop of reached) {
    assert.ok(stop.name.trim(), `${stop.key} (${stop.role}) has no accessible name`);
    assert.ok(stop.ring, `${stop.key} shows no focus ring`);
  }
  assert.deepEqual(reached.map((stop) => `${stop.role} ${stop.name}`), [
    'button Scan again',
    'button Copy 5 items (48.0 MB) to Kestrelyn',
    'button Activity',
    'button Settings',
    'button Hide panel',
    'radio All',
    'combobox Year',
    'combobox Month',
    'button Choose all shown',
    'button Choose not yet saved',
    'button Choose none',
    'gridcell IMG_0310.HEIC, photo, 10 March 2024',
  ]);
  assert.deepEqual(problems, []);
});

test('the large view opens with Enter, steps with the arrows, chooses with Space, closes with Esc', async () => {
  const { page, problems } = await libraryPage();
  await page.locator('#grid .cell[data-id="0"]').focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#lightbox').isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'lightbox');
  const name = () => page.locator('#lightbox-name').textContent();
  assert.equal(await name(), 'IMG_0302.MOV');
  assert.equal(await page.locator('.large-meta').textContent(), 'Video · 2 March 2024 · 40.0 MB');
  assert.equal(await page.locator('.large-folder').textContent(), 'Folder 100APPLE');
  assert.deepEqual((await calls(page, 'want_thumbs')).at(-1), [[1], true, 0]);
  await waitFor(page, () => document.querySelector('.large-image').getAttribute('src')?.startsWith('/large/'));
  assert.equal(await page.locator('.large-image').getAttribute('src'), `/large/${TOKEN}/0/1`);
  await screenshot(page, 'large-view-keyboard');

  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await name(), 'IMG_0115.JPG');
  assert.equal(await page.locator('.large-meta').textContent(), 'Photo · 15 January 2024 · 2.0 MB · On this PC');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await name(), 'IMG_0301.JPG');
  await page.keyboard.press('Space');
  assert.equal(await page.locator('#lightbox [aria-pressed]').getAttribute('aria-pressed'), 'false');
  assert.equal(await page.locator('#choice-count').textContent(), '4 chosen · 46.0 MB');

  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#lightbox').isVisible(), false);
  const back = await focused(page);
  assert.equal(back.name, 'IMG_0301.JPG, photo, 1 March 2024');
  assert.equal(back.ring, true);
  assert.equal(await page.locator('#grid .cell[data-id="2"]').getAttribute('aria-selected'), 'false');
  assert.deepEqual(problems, []);
});

test('text keeps a contrast of 4.5:1 in both themes', async () => {
  for (const theme of ['dark', 'light']) {
    const { page, problems } = await libraryPage({ theme });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    await push(page, [['refreshing', true]]);
    assert.deepEqual(await lowContrastTexts(page), [], `${theme}: library`);
    await page.locator('#grid .cell[data-id="0"]').dblclick();
    assert.deepEqual(await lowContrastTexts(page), [], `${theme}: large view`);
    await page.keyboard.press('Escape');
    await push(page, [['library_cleared', null], ['phase', { phase: 'idle', error: 'The iPhone stopped answering.', kind: 'timeout' }]]);
    assert.deepEqual(await lowContrastTexts(page), [], `${theme}: failed scan`);
    await push(page, [['phase', { phase: 'scanning', device: phone() }], ['scan_wait', { kind: 'locked', message: 'Unlock your iPhone.', attempt: 2 }]]);
    assert.deepEqual(await lowContrastTexts(page), [], `${theme}: scan`);
    assert.deepEqual(problems, []);
  }
});

test('with reduced motion the page does not animate', async () => {
  const { page, context } = await libraryPage();
  await page.emulateMedia({ reducedMotion: 'reduce' });
  await push(page, [['library_cleared', null], ['phase', { phase: 'scanning', device: phone() }]]);
  assert.equal(await page.locator('#scan-view .progress span').evaluate((e) => getComputedStyle(e).animationName), 'none');
  await page.emulateMedia({ reducedMotion: 'no-preference' });
  assert.equal(await page.locator('#scan-view .progress span').evaluate((e) => getComputedStyle(e).animationName), 'slide');
  await context.close();
});
