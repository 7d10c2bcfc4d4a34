// The demo in Chromium, served as the program serves it with --demo: the simulated phone is
// found, scanned, and its library shows pictures; no request leaves 127.0.0.1.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, waitFor, screenshot } from './harness.mjs';

const shared = serverAndBrowser({ demo: true }, { name: 'demo' });

test('the demo phone is found and scanned, and its library shows pictures', async () => {
  const { page, problems } = await openPage(shared.browser, shared.server);
  await waitFor(page, () => document.querySelector('.phone-name')?.textContent === 'Demo iPhone');
  await waitFor(page, () => document.body.dataset.screen === 'scan');
  await waitFor(page, () => Number(document.querySelector('#scan-view .figure-value')?.textContent.replace(/,/g, '')) > 0);
  await screenshot(page, 'demo-scan');

  // The library: month groups with pictures drawn by the demo, some items already saved.
  await waitFor(page, () => document.querySelectorAll('#grid .cell.is-ready img').length >= 24
    && [...document.querySelectorAll('#grid .cell.is-ready img')].every((image) => image.complete && image.naturalWidth > 0));
  await waitFor(page, () => document.querySelector('#phase-label').textContent.endsWith('photos and videos'));
  const titles = await page.locator('#grid .group-title').allTextContents();
  assert.ok(titles.length >= 2, `month groups: ${titles}`);
  assert.match(await page.locator('#choice-count').textContent(), /^[\d,]+ chosen · [\d.]+ GB$/);
  await page.locator('#grid-scroller').evaluate((s) => { s.scrollTop = s.scrollHeight; });
  await waitFor(page, () => document.querySelector('#grid .cell.is-saved') && [...document.querySelectorAll('#grid .group-title')].some((t) => t.textContent === 'Unknown date'));
  await page.locator('#grid-scroller').evaluate((s) => { s.scrollTop = 0; });
  await waitFor(page, () => [...document.querySelectorAll('#grid .cell')].slice(0, 24).every((cell) => cell.classList.contains('is-ready')));
  // At the window's own width the phone's line is whole: the copy button's long label gives way.
  const cut = await page.evaluate(() => [...document.querySelectorAll('.phone-name, .phone-detail, .storage-text')]
    .filter((text) => text.scrollWidth > text.clientWidth).map((text) => text.textContent));
  assert.deepEqual(cut, []);
  assert.match(await page.locator('#top-actions .button.primary').textContent(), /^Copy [\d,]+ items \([\d.]+ GB\) to /);
  await screenshot(page, 'library-dark');
  // The light theme as the program starts it when the setting says so.
  await page.evaluate(() => { document.documentElement.dataset.theme = 'light'; });
  await screenshot(page, 'library-light');
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });

  // The large view of the first item, with its large picture.
  await page.locator('#grid .cell').first().dblclick();
  await waitFor(page, () => {
    const image = document.querySelector('.large-image');
    return image?.dataset.large === '1' && image.complete && image.naturalWidth >= 1200;
  });
  assert.match(await page.locator('#lightbox-name').textContent(), /^IMG_\d{4}\.(HEIC|MOV|PNG)$/);
  await screenshot(page, 'large-view');
  assert.deepEqual(problems, []);
});
