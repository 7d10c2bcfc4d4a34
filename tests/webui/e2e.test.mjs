// The whole flow end to end in headless Chromium: kyweb --test-bridge runs the real application
// (device watch, scan, thumbnail service, transfer engine) against a simulated phone made for this
// test, and the page reaches it over HTTP through http_transport.js. No part of it is faked.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, waitFor, screenshot, writeFigures } from './harness.mjs';
import { makeFlowPhone, startSimPhone } from './simulated_phone.mjs';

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

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ky-e2e-'));
  phone = makeFlowPhone(join(dir, 'phone'));
  simphone = await startSimPhone(phone.scenario, dir);
  folders.data = join(dir, 'data');
  folders.home = join(dir, 'home');
  folders.dest = join(dir, 'chosen dest');
  for (const folder of [folders.data, folders.home, folders.dest]) mkdirSync(folder, { recursive: true });
  // No scan until Scan is pressed, and no request for updates: nothing may leave the machine.
  writeFileSync(join(folders.data, 'settings.json'), JSON.stringify({
    autoscan: false,
    update_check: false,
    dest: join(dir, 'default dest'),
  }));
  server = await startServer({
    testBridge: true,
    data: folders.data,
    env: { USBMUXD_SOCKET_ADDRESS: simphone.socketAddress, HOME: folders.home, XDG_CONFIG_HOME: join(folders.home, '.config') },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await simphone?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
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
  const consoleErrors = [];
  page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });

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
  assert.match(source, new RegExp(`^/thumb/${server.token}/\\d+$`));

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
