// Saved previews against the real application (kyweb --test-bridge) and a simulated phone of 203
// photos: a start removes the previews an earlier run left in the thumbnail folder, and a copy of
// every photo with the page open leaves no more previews there than the cap, the done screen's fan
// showing its pictures. It prints the copy's time with the page open beside the same copy with no
// page at all (a figure, never asserted).

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, endProgram, launchBrowser, openPage, screenshot, writeFigures } from './harness.mjs';
import { makeColourPhones, startSimPhone } from './simulated_phone.mjs';

const FLOW_MS = 120000;
const CAP = 32; // SAVED_PREVIEW_CAP of webdesk/saved_previews.h
const PHOTOS = 203;

let dir;
let phones;
let simphone;
let server;
let browser;
let thumbs;
const LEFT_BEFORE = ['saved-1234567890.jpg', 'saved-42.jpg', '.saved-42.jpg.Ab12Cd'];
const THUMBNAIL = '0123456789abcdef0123456789abcdef01234567.jpg';

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ky-saved-previews-'));
  phones = makeColourPhones(join(dir, 'phones'), PHOTOS - 3);
  simphone = await startSimPhone(phones.scenario, dir);
  await simphone.control({ cmd: 'unplug', udid: phones.first.udid });
  // What an earlier run left: its previews, a write it did not finish, and a phone thumbnail.
  thumbs = join(dir, 'data', 'thumbs');
  mkdirSync(thumbs, { recursive: true });
  for (const name of [...LEFT_BEFORE, THUMBNAIL]) writeFileSync(join(thumbs, name), 'earlier');
  ({ server } = await startProgram(dir, simphone.socketAddress, { autoscan: false, update_check: false, dest: join(dir, 'dest-0') }));
  browser = await launchBrowser();
});

after(() => endProgram({ browser, server, simphone, dir }));

// One page call over the test bridge, as the page makes it.
async function call(method, ...args) {
  const response = await fetch(`${server.origin}/bridge/${server.token}/${method}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
  });
  const answer = await response.json();
  if (!answer.ok) throw new Error(`${method}: ${answer.error}`);
  return answer.value;
}

// The program's state until `holds` answers true for its snapshot.
async function snapshotWhen(holds) {
  const deadline = Date.now() + FLOW_MS;
  for (;;) {
    const snapshot = await call('boot');
    if (holds(snapshot)) return snapshot;
    assert.ok(Date.now() < deadline, `never came; the phase is ${snapshot.phase}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

function previewsKept() {
  return readdirSync(thumbs).filter((name) => name.startsWith('saved-') || name.startsWith('.saved-'));
}

function until(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
}

// A copy of every photo into a new folder, with the page open and pressing Copy: answers the run's
// own time (the engine's elapsed seconds).
async function copyWithPage(page, round) {
  await call('set_setting', 'dest', join(dir, `dest-${round}`));
  await page.getByRole('button', { name: 'Choose all shown' }).click();
  await page.locator('#top-actions .button.primary').click();
  await until(page, () => document.body.dataset.screen === 'done');
  assert.equal(await page.locator('#done-title').textContent(), `All ${PHOTOS} photos and videos are on this PC.`);
  // The fan shows the last seven saved, each a preview of its copy.
  await until(page, () => document.querySelectorAll('#done-view .fan-pic.is-loaded').length === 7);
  const snapshot = await call('boot');
  const { result } = snapshot;
  assert.ok(result, JSON.stringify(snapshot).slice(0, 400));
  await page.getByRole('button', { name: 'Back to library' }).click();
  return result.elapsed;
}

// The same copy with no page: started and followed over the bridge alone.
async function copyWithoutPage(round) {
  await call('set_setting', 'dest', join(dir, `dest-${round}`));
  const library = await call('library');
  const answer = await call('start_transfer', library.items.map((row) => row[0]), library.generation);
  assert.deepEqual(answer, { ok: true });
  const done = await snapshotWhen((snapshot) => snapshot.phase === 'done');
  assert.equal(done.result.copied, PHOTOS);
  await call('back_to_library');
  return done.result.elapsed;
}

test('a start removes earlier previews; a copy of 203 photos with the page open keeps at most the cap', async () => {
  // The start removed the previews and the unfinished write of before, and nothing else.
  assert.deepEqual(previewsKept(), []);
  assert.ok(existsSync(join(thumbs, THUMBNAIL)));

  let { page, context, problems } = await openPage(browser, server, { http: true });
  await until(page, (name) => document.getElementById('device-title')?.textContent === name, phones.second.name);
  await page.locator('#device-view').getByRole('button', { name: 'Scan', exact: true }).click();
  await until(page, (count) => document.getElementById('choice-count')?.textContent.startsWith(`${count} chosen`), PHOTOS);

  // The first copy warms the caches; then with and without the page in the order A B B A, so that
  // a machine growing busier or quieter weighs on both alike.
  const open = [];
  const closed = [];
  // KY_COPY_PAIRS (default 1) sets how many such pairs of pairs run, for a steadier figure by hand.
  const pairs = Number(process.env.KY_COPY_PAIRS) || 1;
  const rounds = ['warm', ...Array.from({ length: pairs }, () => ['closed', 'open', 'open', 'closed']).flat()];
  for (const [round, kind] of rounds.entries()) {
    if (kind === 'closed') {
      await context.close();
      closed.push(await copyWithoutPage(round));
      // The test bridge keeps the batches no page took; a window would have run them in its page.
      await fetch(`${server.origin}/events/${server.token}`, { cache: 'no-store' });
      ({ page, context, problems } = await openPage(browser, server, { http: true }));
      await until(page, () => document.querySelectorAll('#grid .cell').length > 0);
      continue;
    }
    const elapsed = await copyWithPage(page, round);
    if (kind === 'open') open.push(elapsed);
    const kept = previewsKept();
    assert.ok(kept.length <= CAP, `${kept.length} previews kept: ${kept}`);
    assert.ok(kept.every((name) => /^saved-\d+\.jpg$/.test(name)), `${kept}`);
    if (kind === 'warm') await screenshot(page, 'saved-previews-done');
    assert.deepEqual(problems, []);
  }
  const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
  writeFigures('saved_previews.txt',
    `Copy of ${PHOTOS} photos, the engine's time: page open ${open.map((s) => s.toFixed(2)).join(' s, ')} s `
    + `(mean ${mean(open).toFixed(2)} s); no page ${closed.map((s) => s.toFixed(2)).join(' s, ')} s `
    + `(mean ${mean(closed).toFixed(2)} s); open/closed ${(mean(open) / mean(closed)).toFixed(3)}\n`
    + `Saved previews in the thumbnail folder after the copies: ${previewsKept().length} (cap ${CAP})\n`);
  await context.close();
});
