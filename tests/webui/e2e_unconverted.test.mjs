// A phone photo named .HEIC that the converter cannot read, copied with "Convert HEIC photos to
// JPEG" on, against the real application (kyweb --test-bridge over the simulated phone, the page
// over HTTP as in e2e.test.mjs): each copy keeps the phone's file once, and the done screen says it
// was saved without its JPEG and why; no copy adds "IMG_0065 (1).HEIC".

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, screenshot } from './harness.mjs';
import { startSimPhone } from './simulated_phone.mjs';

const UDID = '00008030-001A2B3C4D5E6F73';
const FLOW_MS = 30000;
const REASON = /^This photo was saved as HEIC; it could not be converted to JPEG: the file is not a HEIC photo the converter can read\. Detail: .*ftyp/;

let dir;
let dest;
let simphone;
let server;
let browser;
let page;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ky-unconverted-'));
  mkdirSync(join(dir, 'media', 'DCIM', '100APPLE'), { recursive: true });
  writeFileSync(join(dir, 'media', 'DCIM', '100APPLE', 'IMG_0065.HEIC'), 'these bytes are no HEIC photo');
  writeFileSync(join(dir, 'scenario.json'), JSON.stringify({ phones: [{ udid: UDID, media: 'media', values: { DeviceName: 'Test iPhone' } }] }));
  simphone = await startSimPhone(join(dir, 'scenario.json'), dir);
  dest = join(dir, 'dest');
  for (const name of ['data', 'home', 'dest']) mkdirSync(join(dir, name), { recursive: true });
  writeFileSync(join(dir, 'data', 'settings.json'), JSON.stringify({ autoscan: false, update_check: false, dest, heic: true }));
  server = await startServer({
    testBridge: true,
    data: join(dir, 'data'),
    env: { USBMUXD_SOCKET_ADDRESS: simphone.socketAddress, HOME: join(dir, 'home'), XDG_CONFIG_HOME: join(dir, 'home', '.config') },
  });
  browser = await launchBrowser();
  ({ page } = await openPage(browser, server, { http: true }));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await simphone?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

function until(predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
}

// The files a run left in the destination, receipts and the program's own folders apart.
function copiedNames() {
  const names = [];
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      if (entry.isDirectory() && !entry.name.startsWith('.')) walk(join(at, entry.name));
      else if (entry.isFile() && !entry.name.endsWith('.csv')) names.push(entry.name);
    }
  };
  walk(dest);
  return names.sort();
}

test('copied three times, the unreadable HEIC is saved once and every done screen says it has no JPEG and why', async () => {
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(() => document.getElementById('choice-count')?.textContent.startsWith('1 chosen'));
  for (let run = 1; run <= 3; run += 1) {
    await page.getByRole('button', { name: /^Copy 1 item / }).click();
    await until(() => document.getElementById('done-view')?.hidden === false && document.getElementById('done-title')?.textContent.length > 0);
    assert.equal(await page.locator('#done-warnings-title').textContent(), 'Saved without JPEG 1', `run ${run}`);
    const row = page.locator('#done-view .done-warnings li');
    assert.equal(await row.locator('.failure-name').textContent(), 'IMG_0065.HEIC');
    assert.match(await row.locator('.failure-reason').textContent(), REASON);
    assert.equal(await page.locator('#done-view .done-failures').count(), 0, 'the photo is not told as failed');
    assert.deepEqual(copiedNames(), ['IMG_0065.HEIC'], `run ${run}`);
    await screenshot(page, `unconverted-done-${run}`);
    await page.getByRole('button', { name: 'Back to library' }).click();
    await until(() => document.body.dataset.screen === 'library');
  }
  // Every run's receipt has the photo as complete, with the same reason.
  const receipts = readdirSync(dest).filter((name) => name.endsWith('.csv'));
  assert.equal(receipts.length, 3);
  for (const name of receipts) {
    const row = readFileSync(join(dest, name), 'utf8').split('\n').find((line) => line.startsWith('/DCIM/100APPLE/IMG_0065.HEIC,'));
    assert.match(row, /,complete,\d+,This photo was saved as HEIC; it could not be converted to JPEG: /);
  }
});
