// The done screen's word on the whole library against the real application (kyweb --test-bridge
// over a simulated phone of ten photos, the page over HTTP as in e2e.test.mjs): after a copy of all
// of them, one copy is deleted by hand, and a copy of three others never says that all ten are on
// this PC, neither when it ends nor when the check made after its end comes.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, endProgram, launchBrowser, openPage, screenshot } from './harness.mjs';
import { makeColourPhones, startSimPhone } from './simulated_phone.mjs';

const FLOW_MS = 30000;
const ALL = 'All 10 photos and videos are on this PC.';

const app = { dir: null, simphone: null, server: null, browser: null };
let dest;
let page;
let problems;

before(async () => {
  app.dir = mkdtempSync(join(tmpdir(), 'ky-whole-library-'));
  // The second phone: its three coloured photos and seven more.
  const phones = makeColourPhones(join(app.dir, 'phones'), 7);
  app.simphone = await startSimPhone(phones.scenario, app.dir);
  await app.simphone.control({ cmd: 'unplug', udid: phones.first.udid });
  dest = join(app.dir, 'dest');
  ({ server: app.server } = await startProgram(app.dir, app.simphone.socketAddress, { autoscan: false, update_check: false, dest }));
  app.browser = await launchBrowser();
  ({ page, problems } = await openPage(app.browser, app.server, { http: true }));
});

after(() => endProgram(app));

function until(predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
}

// The path of the copy of `name` in the destination, wherever its folders put it.
function copyOf(name, at = dest) {
  for (const entry of readdirSync(at, { withFileTypes: true })) {
    if (entry.isFile() && entry.name === name) return join(at, name);
    if (entry.isDirectory() && !entry.name.startsWith('.')) {
      const found = copyOf(name, join(at, entry.name));
      if (found) return found;
    }
  }
  return null;
}

const cell = (name) => page.locator(`#grid .cell[aria-label^="${name},"]`);

async function copyAndWaitDone(name) {
  await page.getByRole('button', { name }).click();
  await until(() => document.getElementById('done-view')?.hidden === false && document.getElementById('done-title')?.textContent.length > 0);
}

test('a copy deleted by hand keeps every later done screen from saying that all are on this PC', async () => {
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(() => document.getElementById('choice-count')?.textContent.startsWith('10 chosen'));
  await copyAndWaitDone(/^Copy 10 items /);
  assert.equal(await page.locator('#done-title').textContent(), ALL, 'all ten were copied');
  await page.getByRole('button', { name: 'Back to library' }).click();
  await until(() => document.querySelectorAll('#grid .cell.is-saved').length === 10);

  const deleted = copyOf('IMG_0103.JPG');
  assert.ok(deleted, 'the copy is in the destination');
  rmSync(deleted);
  // From here every headline the done screen shows (as drawn at the end of each batch, when the
  // browser may paint), and the saved marks the page is sent.
  await page.evaluate(() => {
    window.__headlines = [];
    window.__marks = [];
    const view = document.getElementById('done-view');
    new MutationObserver(() => {
      const headline = view.hidden ? '' : document.getElementById('done-title')?.textContent || '';
      if (headline && headline !== window.__headlines.at(-1)) window.__headlines.push(headline);
    }).observe(view, { childList: true, subtree: true, characterData: true, attributes: true });
    const receive = window.KY.receive;
    window.KY.receive = (batch) => {
      receive(batch);
      for (const [kind, payload] of Array.isArray(batch) ? batch : []) if (kind === 'saved') window.__marks.push(payload);
    };
  });

  await page.getByRole('button', { name: 'Choose none' }).click();
  for (const name of ['IMG_0101.JPG', 'IMG_0102.JPG', 'IMG_2002.JPG']) await cell(name).click();
  await copyAndWaitDone(/^Copy 3 items /);
  // The check the run's end starts finds nine of ten: its marks reach the page while the screen shows.
  await until(() => window.__marks.some((marks) => marks.ids.length === 9));
  await screenshot(page, 'whole-library-one-copy-deleted');
  assert.deepEqual(await page.evaluate(() => window.__headlines), ['The 3 photos and videos you chose are on this PC.']);
  await page.getByRole('button', { name: 'Back to library' }).click();
  await until(() => document.querySelectorAll('#grid .cell.is-saved').length === 9);
  assert.equal(await cell('IMG_0103.JPG').evaluate((c) => c.classList.contains('is-saved')), false);
  assert.deepEqual(problems, []);
});
