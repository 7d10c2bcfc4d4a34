// The whole flow end to end in headless Chromium: kyweb --test-bridge runs the real application
// (device watch, scan, thumbnail service, transfer engine) against a simulated phone made for this
// test, and the page reaches it over HTTP through http_transport.js. No part of it is faked.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, waitFor, screenshot, writeFigures } from './harness.mjs';
import { flowApp } from './flow_app.mjs';

const PHONE_NAME = '<img src=x onerror=alert(1)>';
const ODD_NAMES = ['Q"uote.JPG', 'A<ngle.HEIC', 'R&D.JPG'];
const FLOW_MS = 30000;

let dir;
let phone;
let simphone;
let server;
let browser;
let opened;
const folders = {};
// Every error the page's console showed, with the address it concerns.
const consoleErrors = [];

flowApp({
  settings: (folder) => ({ dest: join(folder, 'default dest') }),
  ready: (app) => {
    ({ dir, phone, simphone, server, browser } = app);
    Object.assign(folders, app.folders, { dest: join(dir, 'chosen dest') });
    mkdirSync(folders.dest, { recursive: true });
  },
});

// A test route of kyweb --test-bridge, asked from outside the page.
async function testRoute(path, body) {
  const response = await fetch(`${server.origin}/test/${server.token}/${path}`, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(response.status, 200);
  return response.json();
}

// The photos whose cells are in view: with `all` whether each shows its picture, else their states.
function picturesInView(all) {
  const view = document.getElementById('grid-scroller').getBoundingClientRect();
  const shown = [...document.querySelectorAll('#grid .cell:not(.is-video)')].filter((cell) => {
    const box = cell.getBoundingClientRect();
    return box.bottom > view.top && box.top < view.bottom;
  }).map((cell) => ({ name: cell.getAttribute('aria-label'), ready: cell.classList.contains('is-ready') && cell.querySelector('img').naturalWidth > 0 }));
  return all ? shown.every((cell) => cell.ready) : shown;
}

function until(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
}

test('a phone is scanned, shown with thumbnails and chosen from, all for real', async () => {
  opened = await openPage(browser, server, { http: true });
  const { page, problems } = opened;
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(`${message.text()} (${message.location().url})`);
  });

  // Ready: the phone's name, which is markup, shows as text.
  await until(page, (name) => document.getElementById('device-title')?.textContent === name, PHONE_NAME);
  assert.equal(await page.locator('.phone-name').textContent(), PHONE_NAME);

  // Scan: the library comes with its month groups and real thumbnails from "/thumb/".
  const scanPressed = Date.now();
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(page, () => [...document.querySelectorAll('#grid .cell.is-ready img')]
    .some((image) => image.complete && image.naturalWidth > 0));
  const firstPaint = Date.now() - scanPressed;
  writeFigures('e2e.txt', `Scan pressed to the first grid paint with real thumbnails: ${firstPaint} ms\n`);

  const groups = await page.locator('#grid .group-title').allTextContents();
  assert.deepEqual(groups.slice(0, 2), ['June 2024', 'May 2024']);
  const cells = await page.locator('#grid .cell').count();
  assert.ok(cells > 10, `${cells} cells in view`);
  // Every picture in view arrives (the grid asks only for those); the videos have none.
  await until(page, picturesInView, true).catch(async (error) => {
    assert.fail(`${error.message}: ${JSON.stringify(await page.evaluate(picturesInView, false))}`);
  });
  assert.ok((await page.evaluate(picturesInView, false)).length >= 10);
  const source = await page.locator('#grid .cell.is-ready img').first().getAttribute('src');
  assert.match(source, new RegExp(`^/thumb/${server.token}/\\d+/\\d+$`));

  // The odd names show as text, and nothing the phone sent became an element.
  const labels = await page.locator('#grid .cell').evaluateAll((all) => all.map((cell) => cell.getAttribute('aria-label')));
  for (const name of ODD_NAMES) assert.ok(labels.some((label) => label.startsWith(`${name}, `)), `${name} in ${labels}`);
  assert.equal(await page.locator('img[src="x"], #grid b, #grid i').count(), 0);

  // The folder to copy to is the one the dialog will answer.
  assert.deepEqual(await testRoute('answers', { folder: [folders.dest] }), { ok: true });

  // Ten items: the newest ten, one click each after choosing none.
  await page.getByRole('button', { name: 'Choose none' }).click();
  for (let id = 0; id < 10; id += 1) await page.locator(`#grid .cell[data-id="${id}"]`).click();
  assert.equal(await page.locator('#grid .cell[aria-selected=true]').count(), 10);
  assert.match(await page.locator('#choice-count').textContent(), /^10 chosen · /);
  await screenshot(page, 'e2e-library');

  assert.deepEqual(problems, []);
  assert.deepEqual(consoleErrors, []);
  assert.deepEqual((await testRoute('window')).dialogs, []);
});

// Every file under `folder` but the program's own state, by name: its path and SHA-256.
function savedFiles(folder) {
  const found = new Map();
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name);
      if (entry.isDirectory()) {
        if (!entry.name.startsWith('.')) walk(path);
      } else if (entry.isFile()) {
        found.set(entry.name, { path, sha256: sha256(path) });
      }
    }
  };
  walk(folder);
  return found;
}

function sha256(path) {
  return createHash('sha256').update(readFileSync(path)).digest('hex');
}

// The name the engine gives a phone file on the PC: characters that some file systems refuse
// become "_".
function nameOnPc(name) {
  return name.replace(/[<>:"/\\|?*]/g, '_');
}

// Each saved copy is byte for byte the phone's file; answers the phone items that were saved.
function checkCopies(folder) {
  const saved = savedFiles(folder);
  const copied = phone.items.filter((item) => saved.has(nameOnPc(item.name)));
  for (const item of copied) {
    assert.equal(saved.get(nameOnPc(item.name)).sha256, sha256(join(phone.media, item.path)), `${item.name} differs`);
  }
  return { saved, copied };
}

// The progress bar's values as the page shows them, kept from now on.
function watchProgress(page) {
  return page.evaluate(() => {
    window.__progress = [];
    new MutationObserver(() => {
      const bar = document.querySelector('#transfer-view [role=progressbar]');
      const view = document.getElementById('transfer-view');
      if (bar && view && !view.hidden) window.__progress.push(Number(bar.getAttribute('aria-valuenow')));
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
}

// The ids of the videos, numbered newest first as the program numbers them.
function videoIds() {
  return phone.items.map((item, id) => (item.name.endsWith('.MOV') ? id : -1)).filter((id) => id >= 0);
}

test('the ten are copied into the chosen folder, verified, and marked saved', async () => {
  const { page, problems } = opened;

  // The folder: Settings, Choose…, and the dialog answers the preset.
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByRole('button', { name: 'Choose…' }).click();
  await until(page, (path) => document.getElementById('dest-path')?.textContent.includes(path), folders.dest);
  await page.keyboard.press('Escape');

  await watchProgress(page);
  await page.getByRole('button', { name: /^Copy 10 items \(.*\) to .*chosen dest$/ }).click();
  await until(page, () => document.getElementById('done-title')?.textContent.length > 0);
  assert.equal(await page.locator('#done-title').textContent(), 'The 10 photos and videos you chose are on this PC.');
  const progress = await page.evaluate(() => window.__progress);
  assert.ok(progress.length > 0, 'the copy showed its progress');
  // The fan: the last seven saved, each a picture the program made from the saved copy.
  const { generation } = await page.evaluate(() => window.KY_TRANSPORT.call('library'));
  const preview = await fetch(`${server.origin}/saved/${server.token}/${generation}/0`);
  assert.equal(preview.status, 200, `/saved/ answered ${preview.status}`);
  // A video's tile keeps its grid thumbnail or placeholder: its copy has no picture.
  await until(page, (videos) => document.querySelectorAll('.fan figure').length === 7
    && [...document.querySelectorAll('.fan figure')].every((tile) => tile.classList.contains(
      videos.includes(Number(tile.dataset.id)) ? 'is-missing' : 'is-loaded')), videoIds());
  assert.deepEqual([...new Uint8Array(await preview.arrayBuffer()).slice(0, 2)], [0xFF, 0xD8]);
  assert.equal(await page.getByRole('button', { name: 'Open receipt' }).count(), 1);

  // On the PC: exactly the ten, each byte for byte the phone's, and the receipt beside them.
  const { saved, copied } = checkCopies(folders.dest);
  assert.deepEqual(copied.map((item) => item.name), phone.items.slice(0, 10).map((item) => item.name));
  const receipts = [...saved.keys()].filter((name) => name.endsWith('.csv'));
  assert.equal(receipts.length, 1, `one receipt among ${[...saved.keys()]}`);
  await screenshot(page, 'e2e-done');

  // Back in the library the ten are marked saved.
  await page.getByRole('button', { name: 'Back to library' }).click();
  await until(page, () => document.querySelectorAll('#grid .cell.is-saved').length === 10);
  const savedIds = await page.locator('#grid .cell.is-saved').evaluateAll((all) => all.map((cell) => Number(cell.dataset.id)));
  assert.deepEqual(savedIds.sort((a, b) => a - b), [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);

  assert.deepEqual(problems, []);
  assert.deepEqual(consoleErrors, []);
  // The dialog opened at the nearest folder that exists, since the default one was never made.
  assert.deepEqual((await testRoute('window')).dialogs, [{ folder: dir }]);
});

test('unplugged mid-copy: the copy stops, what was saved stays whole, and plugged back in it recovers', async () => {
  const { page, problems } = opened;
  const udid = simphone.phones[0].udid;

  // The phone stops answering file requests once each connection has made a few, so the copy is
  // surely under way, with some files saved, when the cable goes.
  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: { service: 'afc', after_requests: 24 } } });
  await page.getByRole('button', { name: 'Choose not yet saved' }).click();
  await page.getByRole('button', { name: /^Copy 30 items / }).click();
  const held = async () => (await simphone.control({ cmd: 'status', udid })).phones[0].stalled_requests;
  const deadline = Date.now() + FLOW_MS;
  while (await held() === 0 || checkCopies(folders.dest).copied.length === 10) {
    assert.ok(Date.now() < deadline, 'the copy never reached the stall');
    await new Promise((done) => setTimeout(done, 50));
  }
  await simphone.control({ cmd: 'unplug', udid });

  await until(page, () => document.getElementById('done-title')?.textContent.startsWith('Your iPhone was disconnected.'));
  await until(page, () => document.querySelector('.banner-offline') !== null);
  const result = await page.evaluate(() => window.KY_TRANSPORT.call('boot').then((snapshot) => snapshot.result));
  assert.equal(result.disconnected, true);
  assert.ok(result.copied >= 1 && result.copied < 30, `${result.copied} copied`);
  await screenshot(page, 'e2e-unplugged');

  // Everything on the PC is whole: the first run's ten and what this one saved before the unplug.
  const { copied } = checkCopies(folders.dest);
  assert.equal(copied.length, 10 + result.copied);

  // Automatic backup is turned on for the phone while it is away.
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('#setting-auto-backup').check();
  await until(page, () => document.getElementById('setting-auto-backup').getAttribute('aria-busy') !== 'true');
  await page.keyboard.press('Escape');

  // Plugged back in: the banner goes and the phone is ready again.
  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: null } });
  await simphone.control({ cmd: 'plug', udid });
  await until(page, () => document.querySelector('.banner-offline') === null);
  await until(page, (name) => document.querySelector('.phone-name')?.textContent === name, PHONE_NAME);

  // Back within two minutes, so not read again: the countdown counts what the folder lacks now, the
  // copies the interrupted run made counted as there.
  const missing = 30 - result.copied;
  await until(page, () => !document.getElementById('countdown').hidden);
  assert.match(await page.locator('#countdown .countdown-text').textContent(),
    new RegExp(`^Backing up ${missing} new photos and videos \\(`));
  await until(page, () => document.body.dataset.screen === 'done'
    && document.querySelector('#done-view .kicker')?.textContent === 'Automatic backup');
  const backup = await page.evaluate(() => window.KY_TRANSPORT.call('boot').then((snapshot) => snapshot.result));
  assert.equal(backup.auto, true);
  assert.equal(backup.copied, missing);
  assert.equal(backup.skipped, 0, 'nothing counted as new was already there');
  assert.equal(checkCopies(folders.dest).copied.length, 40);

  assert.deepEqual(problems, []);
  assert.deepEqual(consoleErrors, []);
});
