// The whole demo in Chromium, served as the program serves it with --demo: the simulated phone
// is found and scanned, a month is chosen and copied with progress, pause and resume, the done
// screen shows the saved pictures, the phone comes back with new photos for its automatic
// backup, an update is offered and settings change, all without a phone. The demo answers every
// call itself: the window's own message handler, stubbed here, hears nothing until Quit.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, waitFor, screenshot } from './harness.mjs';

const shared = serverAndBrowser({ demo: true });

// The window's message handler, as WebKitGTK offers it, recording what reaches it.
function stubHost() {
  window.__host = [];
  window.webkit = { messageHandlers: { kestrelyn: { postMessage: (message) => { window.__host.push(message); return null; } } } };
}

const host = (page) => page.evaluate(() => window.__host);

test('the demo walks from connect to done and back to an automatic backup, with no phone and no host call', async () => {
  const { page, context, problems } = await openPage(shared.browser, shared.server, { viewport: { width: 1280, height: 820 } });
  await context.addInitScript(stubHost);
  await page.reload();

  // Connect, scan, library.
  await waitFor(page, () => document.querySelector('.phone-name')?.textContent === 'Demo iPhone');
  await waitFor(page, () => document.body.dataset.screen === 'library' && document.querySelector('#grid .cell.is-ready'));

  // Choose one month and copy it.
  await page.getByRole('button', { name: 'Choose none' }).click();
  const month = page.locator('#grid .grid-header .group-check').first();
  await month.click();
  const copy = page.locator('#top-actions .button.primary');
  const label = await copy.textContent();
  assert.match(label, /^Copy \d+ items \([\d.]+ [MG]B\) to Pictures › Kestrelyn$/);
  const chosen = Number(/^Copy (\d+)/.exec(label)[1]);
  await copy.click();
  await waitFor(page, () => document.body.dataset.screen === 'transfer');

  // Pause and Resume, as soon as the copy runs.
  const pause = page.getByRole('button', { name: 'Pause', exact: true });
  await waitFor(page, () => [...document.querySelectorAll('#transfer-view button')].some((b) => b.textContent === 'Pause' && !b.disabled));
  await pause.click();
  await waitFor(page, () => document.querySelector('#transfer-title').textContent === 'Paused');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Resume');
  await page.getByRole('button', { name: 'Resume', exact: true }).click();
  // While files keep coming, the strip shows the pictures of what was saved.
  await waitFor(page, () => /^[1-9]/.test(document.querySelector('#copy-line').textContent)
    && document.querySelector('#saved-strip .saved-pic.is-loaded'));
  await screenshot(page, 'demo-copying');

  // Done: the figures add up, seven pictures, the one failure, the receipt.
  await waitFor(page, () => document.body.dataset.screen === 'done');
  // Seven pictures: each photo's saved copy, each video's placeholder (a video's copy has no picture).
  await waitFor(page, () => document.querySelectorAll('#done-view .fan-pic').length === 7
    && [...document.querySelectorAll('#done-view .fan-pic')].every((tile) => tile.classList.contains(tile.classList.contains('is-video') ? 'is-missing' : 'is-loaded')));
  const figures = Object.fromEntries((await page.locator('#done-view .figures > div').evaluateAll((divs) =>
    divs.map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]))));
  const counted = Number(figures.Copied) + Number(figures['Already on this PC'] || 0) + Number(figures["Couldn't copy"]);
  assert.equal(counted, chosen);
  assert.equal(figures["Couldn't copy"], '1');
  assert.equal(await page.getByRole('button', { name: 'Open receipt' }).count(), 1);
  await screenshot(page, 'demo-done');

  // Back in the library the phone leaves and returns with new photos: the countdown, cancelled.
  await page.getByRole('button', { name: 'Back to library' }).click();
  await waitFor(page, () => document.body.dataset.screen === 'library');
  await waitFor(page, () => !document.getElementById('countdown').hidden);
  assert.match(await page.locator('#countdown-text').textContent(), /^Backing up [\d,]+ new photos and videos \([\d.]+ [MG]B\) from Demo iPhone in \d s\.$/);
  await page.locator('#countdown').getByRole('button', { name: 'Cancel' }).click();
  await waitFor(page, () => document.getElementById('countdown').hidden);

  // The offered update and the settings, kept in memory.
  await waitFor(page, () => !document.getElementById('update-banner').hidden);
  assert.match(await page.locator('#update-banner .update-title').textContent(), /^Kestrelyn 2\.1\.0 is available$/);
  await page.locator('#open-settings').click();
  await page.selectOption('#setting-workers', '6');
  await waitFor(page, () => document.querySelector('#setting-workers').value === '6' && !document.querySelector('#setting-workers').hasAttribute('aria-busy'));
  await page.getByRole('button', { name: 'Choose…' }).click();
  await waitFor(page, () => document.querySelector('#dest-label').textContent === 'Backup › Photos');
  await page.keyboard.press('Escape');
  assert.deepEqual(await host(page), []);

  // Quit is the one call that goes to the window.
  await page.locator('#open-activity').click();
  await page.getByRole('button', { name: 'Quit Kestrelyn' }).click();
  await waitFor(page, () => window.__host.length === 1);
  assert.deepEqual(await host(page), [{ method: 'quit', args: [] }]);
  assert.deepEqual(problems, []);
});
