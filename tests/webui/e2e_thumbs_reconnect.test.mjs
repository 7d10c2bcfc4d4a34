// The cable comes out while the grid's thumbnails are being read from the phone and goes back in
// a few seconds later (well within the two minutes after which the library is scanned again):
// every picture in view arrives without the user scrolling. kyweb --test-bridge runs the real
// application against the simulated phone; the page reaches it over HTTP, in headless Chromium.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, screenshot } from './harness.mjs';
import { flowApp } from './flow_app.mjs';

const FLOW_MS = 60000;
// The scan's own connection makes 45 requests (three folder listings and a look at each of the two
// folders and 40 files), so it runs through; the thumbnail connection is held after this many,
// with about a dozen grid pictures read and the others in view still to come.
const HOLD_AFTER_REQUESTS = 60;

const app = flowApp({ settings: (dir) => ({ dest: join(dir, 'dest') }) });

// The photos whose cells are in view, each with whether it shows its picture.
function picturesInView() {
  const view = document.getElementById('grid-scroller').getBoundingClientRect();
  return [...document.querySelectorAll('#grid .cell:not(.is-video)')].filter((cell) => {
    const box = cell.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  }).map((cell) => ({ name: cell.getAttribute('aria-label'), ready: cell.classList.contains('is-ready') && cell.querySelector('img').naturalWidth > 0 }));
}

test('unplugged while thumbnails are read and plugged back: every picture in view arrives', async () => {
  const { simphone, server, browser } = app;
  const { page, problems } = await openPage(browser, server, { http: true });
  const until = (predicate, arg) => page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
  const udid = simphone.phones[0].udid;
  const held = async () => (await simphone.control({ cmd: 'status', udid })).phones[0].stalled_requests;

  await until(() => document.querySelector('.phone-name') !== null);
  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: { service: 'afc', after_requests: HOLD_AFTER_REQUESTS } } });
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(() => document.querySelectorAll('#grid .cell').length > 0);
  // The thumbnail reader is held in the middle of its work: some pictures in view, not all.
  const deadline = Date.now() + FLOW_MS;
  while (await held() === 0) {
    assert.ok(Date.now() < deadline, 'the thumbnail reader never reached the hold');
    await new Promise((done) => setTimeout(done, 50));
  }
  const before = await page.evaluate(picturesInView);
  assert.ok(before.length >= 10, `${before.length} photos in view`);
  assert.ok(before.some((cell) => !cell.ready), 'every picture in view was made before the cable came out');

  await simphone.control({ cmd: 'unplug', udid });
  await until(() => document.querySelector('.banner-offline') !== null);
  await screenshot(page, 'e2e-thumbs-unplugged');
  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: null } });
  await simphone.control({ cmd: 'plug', udid });
  await until(() => document.querySelector('.banner-offline') === null);

  // Nothing scrolls and nothing else is asked: the pictures lost with the cable come by themselves.
  await until(() => {
    const view = document.getElementById('grid-scroller').getBoundingClientRect();
    return [...document.querySelectorAll('#grid .cell:not(.is-video)')].filter((cell) => {
      const box = cell.getBoundingClientRect();
      return box.bottom > view.top && box.top < view.bottom;
    }).every((cell) => cell.classList.contains('is-ready') && cell.querySelector('img').naturalWidth > 0);
  }).catch(async (error) => {
    await screenshot(page, 'e2e-thumbs-missing');
    assert.fail(`${error.message}: ${JSON.stringify(await page.evaluate(picturesInView))}`);
  });
  const after = await page.evaluate(picturesInView);
  assert.deepEqual(after.map((cell) => cell.name), before.map((cell) => cell.name), 'the view moved');
  await screenshot(page, 'e2e-thumbs-back');
  assert.deepEqual(problems, []);
});
