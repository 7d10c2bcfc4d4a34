// Every picture on the page is the photo it stands for, in headless Chromium against the real
// application (kyweb --test-bridge) and simulated phones whose photos are plain colours: the colour
// painted at the centre of each tile and of the large view is its own photo's, after "Scan again"
// found a newer photo (every id moves) and for a second phone (the ids are used again). Then a quiet
// rescan that adds a photo: no saved badge is ever on an item that is not on the PC, and a Copy of
// the ids of the library before is refused with a text, never read as other photos.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readdirSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, endProgram, launchBrowser, openPage, screenshot } from './harness.mjs';
import { makeColourPhones, startSimPhone } from './simulated_phone.mjs';
import { painted, around, alike } from './painted.mjs';

const FLOW_MS = 60000;

let dir;
let phones;
let simphone;
let server;
let browser;
let opened;
let dest;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ky-pictures-'));
  phones = makeColourPhones(join(dir, 'phones'));
  simphone = await startSimPhone(phones.scenario, dir);
  await simphone.control({ cmd: 'unplug', udid: phones.second.udid });
  dest = join(dir, 'dest');
  mkdirSync(dest, { recursive: true });
  ({ server } = await startProgram(dir, simphone.socketAddress, { autoscan: false, update_check: false, dest }));
  browser = await launchBrowser();
  opened = await openPage(browser, server, { http: true });
});

after(() => endProgram({ browser, server, simphone, dir }));

function until(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: FLOW_MS, polling: 100 });
}

async function press(page, view, name) {
  await page.locator(view).getByRole('button', { name, exact: true }).click();
}

// Waits until `count` cells show a loaded picture; answers each cell's name and centre.
async function loadedCells(page, count) {
  await until(page, (n) => {
    const cells = [...document.querySelectorAll('#grid .cell')];
    return cells.length === n && cells.every((cell) => {
      const image = cell.querySelector('img');
      return cell.classList.contains('is-ready') && image.complete && image.naturalWidth > 0;
    });
  }, count);
  return page.evaluate(() => [...document.querySelectorAll('#grid .cell')].map((cell) => {
    const box = cell.getBoundingClientRect();
    return { name: cell.getAttribute('aria-label').split(',')[0], x: box.x + box.width / 2, y: box.y + box.height / 2 };
  }));
}

async function expectOwnColours(page, cells, when) {
  const shot = await painted(page);
  for (const cell of cells) {
    const seen = around(shot, cell.x, cell.y);
    assert.ok(alike(seen, phones.colours[cell.name]), `${when}: the tile of ${cell.name} shows ${seen}, its photo is ${phones.colours[cell.name]}`);
  }
}

// Opens the large view of `name` by a double click, as a person does, and samples its centre.
async function expectLargeColour(page, name, when) {
  await page.locator(`#grid .cell[aria-label^="${name},"]`).dblclick();
  await until(page, (n) => {
    const image = document.querySelector('#lightbox .large-image');
    return document.getElementById('lightbox-name')?.textContent === n && image.dataset.large === '1' && image.complete && image.naturalWidth > 0;
  }, name);
  const box = await page.evaluate(() => {
    const rect = document.querySelector('#lightbox .large-figure').getBoundingClientRect();
    return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
  });
  const seen = around(await painted(page), box.x, box.y);
  assert.ok(alike(seen, phones.colours[name]), `${when}: the large view of ${name} shows ${seen}, its photo is ${phones.colours[name]}`);
  await page.keyboard.press('Escape');
}

test('after Scan again with a newer photo and for a second phone, every tile and the large view show their own photo', async () => {
  const { page, problems } = opened;
  await until(page, (name) => document.getElementById('device-title')?.textContent === name, phones.first.name);
  await press(page, '#device-view', 'Scan');
  await expectOwnColours(page, await loadedCells(page, 2), 'first scan');
  await expectLargeColour(page, 'IMG_0002.JPG', 'first scan');

  // A newer photo: "Scan again" numbers it 0, and every other id moves.
  renameSync(join(phones.extra, 'IMG_0003.JPG'), join(phones.first.photos, 'IMG_0003.JPG'));
  await press(page, '#top-actions', 'Scan again');
  await expectOwnColours(page, await loadedCells(page, 3), 'after Scan again');
  await expectLargeColour(page, 'IMG_0003.JPG', 'after Scan again');
  const source = await page.locator('#grid .cell.is-ready img').first().getAttribute('src');
  assert.match(source, new RegExp(`^/thumb/${server.token}/\\d+/\\d+$`));
  await screenshot(page, 'pictures-rescan');

  // Another phone instead: its photos take the ids 0, 1 and 2 again.
  await simphone.control({ cmd: 'unplug', udid: phones.first.udid });
  await simphone.control({ cmd: 'plug', udid: phones.second.udid });
  await until(page, (name) => document.getElementById('device-title')?.textContent === name, phones.second.name);
  await press(page, '#device-view', 'Scan');
  await expectOwnColours(page, await loadedCells(page, 3), 'second phone');
  await expectLargeColour(page, 'IMG_0103.JPG', 'second phone');
  await screenshot(page, 'pictures-second-phone');
  assert.deepEqual(problems, []);
});

// The copies in the destination, by name.
function copies() {
  const names = [];
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      if (entry.isDirectory() && !entry.name.startsWith('.')) walk(join(at, entry.name));
      else if (entry.isFile() && entry.name.startsWith('IMG_')) names.push(entry.name);
    }
  };
  walk(dest);
  return names.sort();
}

function cell(page, name) {
  return page.locator(`#grid .cell[aria-label^="${name},"]`);
}

// Chooses exactly these items and presses Copy.
async function copyOnly(page, names) {
  await page.getByRole('button', { name: 'Choose none' }).click();
  for (const name of names) await cell(page, name).click();
  await page.locator('#top-actions .button.primary').click();
}

test('a quiet rescan that adds a photo shows no badge on an item not saved, and a Copy of the former ids is refused', async () => {
  const { page, problems } = opened;
  // Two of the second phone's photos are copied first.
  await copyOnly(page, ['IMG_0101.JPG', 'IMG_0102.JPG']);
  await until(page, () => document.body.dataset.screen === 'done');
  await press(page, '#done-view', 'Back to library');
  await until(page, () => document.querySelectorAll('#grid .cell.is-saved').length === 2);
  assert.deepEqual(copies(), ['IMG_0101.JPG', 'IMG_0102.JPG']);

  // From here on, after every batch of events and every change of the grid: a badge only on those two.
  await page.evaluate(() => {
    window.__wrongBadges = [];
    const onPc = new Set(['IMG_0101.JPG', 'IMG_0102.JPG']);
    const check = (when) => {
      for (const badged of document.querySelectorAll('#grid .cell.is-saved')) {
        const name = badged.getAttribute('aria-label').split(',')[0];
        if (!onPc.has(name)) window.__wrongBadges.push(`${when}: ${name}`);
      }
    };
    new MutationObserver(() => check('a change of the grid')).observe(document.getElementById('grid'),
      { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    const receive = window.KY.receive;
    window.KY.receive = (batch) => {
      receive(batch);
      check(`after ${batch.map((pair) => pair[0]).join(', ')}`);
    };
  });

  // The user chooses the cyan photo only. Then the cable goes while Wi-Fi stays, and the phone,
  // back over Wi-Fi, is read again quietly: it has a newer photo, so every id moves.
  await page.getByRole('button', { name: 'Choose none' }).click();
  await cell(page, 'IMG_0103.JPG').click();
  const held = [];
  await page.route('**/bridge/*/library', (route) => { held.push(route); });
  renameSync(join(phones.extra, 'IMG_0104.JPG'), join(phones.second.photos, 'IMG_0104.JPG'));
  await simphone.control({ cmd: 'unplug', udid: phones.second.udid, connection: 'USB' });
  // The quiet rescan has stored its library when the page asks for it.
  const deadline = Date.now() + FLOW_MS;
  while (!held.length) {
    assert.ok(Date.now() < deadline, 'the page never asked for the library read again');
    await new Promise((done) => setTimeout(done, 50));
  }
  await until(page, () => document.querySelector('.banner-refreshing') === null && document.querySelector('.banner-offline') === null);

  // The program holds the new library; the page still shows the one before (its library call is
  // held here). Copy now names the ids of that one: refused with a text, nothing copied.
  await page.locator('#top-actions .button.primary').click();
  await until(page, () => document.querySelector('#top-actions .refusal:not([hidden])'));
  assert.equal(await page.locator('#top-actions .refusal:not([hidden])').textContent(),
    'The library was just read again. Check your choice, then try again.');
  assert.deepEqual(copies(), ['IMG_0101.JPG', 'IMG_0102.JPG']);

  // The new library arrives with the marks of its own check.
  await held[0].continue();
  await page.unroute('**/bridge/*/library');
  await loadedCells(page, 4);
  await until(page, () => document.querySelectorAll('#grid .cell.is-saved').length === 2);
  assert.deepEqual(await page.locator('#grid .cell.is-saved').evaluateAll((all) => all.map((c) => c.getAttribute('aria-label').split(',')[0]).sort()),
    ['IMG_0101.JPG', 'IMG_0102.JPG']);
  await screenshot(page, 'pictures-quiet-rescan');
  assert.deepEqual(await page.evaluate(() => window.__wrongBadges), []);

  // Chosen again in the library shown, exactly that photo is copied.
  await copyOnly(page, ['IMG_0103.JPG']);
  await until(page, () => document.body.dataset.screen === 'done');
  assert.deepEqual(copies(), ['IMG_0101.JPG', 'IMG_0102.JPG', 'IMG_0103.JPG']);
  assert.deepEqual(problems, []);
});
