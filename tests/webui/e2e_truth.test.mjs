// The page says what is true, against the real application: kyweb --test-bridge runs the device
// watch, scans and transfers over two simulated phones, and the page reaches it over HTTP as in
// e2e.test.mjs. One case each: long names from the phone fit the window; a filter only hides;
// a run's end, pause and re-copy show their own figures; a failure shows its reason and an
// opening that fails shows the path and why; a run keeps its folder; another phone's library
// never carries the first phone's disconnected banner. The window is at its minimum size.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, screenshot } from './harness.mjs';
import { makeFlowPhone, startSimPhone } from './simulated_phone.mjs';
import { layoutProblems } from './layout_check.mjs';

const LONG_PHONE = '<img src=x onerror=window.__pwned=1> iPhone_of_Alexandra_Konstantinopoulou_Papadopoulou_15_Pro_Max';
const LONG_FILE = `IMG_${'Konstantinopoulou_'.repeat(10)}${'x'.repeat(12)}.JPG`; // 200 characters
const FIRST = '00008030-001A2B3C4D5E6F71';
const SECOND = '00008030-001A2B3C4D5E6F72';
const FLOW_MS = 30000;
const VIEWPORT = { width: 1120, height: 720 };

let dir;
let simphone;
let server;
let browser;
let page;
let problems;
const folders = {};
let items; // the first phone's items, newest first, as the program numbers them

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ky-truth-'));
  const flow = makeFlowPhone(join(dir, 'flow'));
  // The first phone: the flow's camera roll and, newest of all, a photo with a very long name.
  // The copy keeps the files' times: they are the items' dates.
  cpSync(flow.media, join(dir, 'first'), { recursive: true, preserveTimestamps: true });
  const long = join(dir, 'first', 'DCIM', '101APPLE', LONG_FILE);
  cpSync(join(flow.media, flow.items[0].path), long);
  const july = new Date(Date.UTC(2024, 6, 1, 12));
  utimesSync(long, july, july);
  items = [{ name: LONG_FILE, path: '/DCIM/101APPLE/' + LONG_FILE }, ...flow.items];
  writeFileSync(join(dir, 'scenario.json'), JSON.stringify({ phones: [
    { udid: FIRST, media: 'first', values: { DeviceName: LONG_PHONE } },
    { udid: SECOND, media: 'flow/media', values: { DeviceName: 'Second iPhone' } },
  ] }));
  simphone = await startSimPhone(join(dir, 'scenario.json'), dir);
  // The second phone comes later, when the first has gone.
  await simphone.control({ cmd: 'unplug', udid: SECOND });

  for (const name of ['data', 'home', 'first-dest', 'second-dest', 'third-dest']) {
    folders[name] = join(dir, name);
    mkdirSync(folders[name], { recursive: true });
  }
  writeFileSync(join(folders.data, 'settings.json'), JSON.stringify({ autoscan: false, update_check: false, dest: folders['first-dest'] }));
  server = await startServer({
    testBridge: true,
    data: folders.data,
    env: { USBMUXD_SOCKET_ADDRESS: simphone.socketAddress, HOME: folders.home, XDG_CONFIG_HOME: join(folders.home, '.config') },
  });
  browser = await launchBrowser();
  ({ page, problems } = await openPage(browser, server, { http: true, viewport: VIEWPORT }));
  // Without motion, the layout is measured and pictured as it rests.
  await page.emulateMedia({ reducedMotion: 'reduce' });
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

const text = (selector) => page.locator(selector).textContent();

// Waits until the element's text is `expected`; on a timeout, fails with the text it has.
async function untilText(selector, expected) {
  await until(([sel, want]) => document.querySelector(sel)?.textContent === want, [selector, expected]).catch(async () => {
    assert.equal(await page.locator(selector).textContent({ timeout: 1000 }).catch(() => '(no such element)'), expected, selector);
  });
}
const idOf = (name) => items.findIndex((item) => item.name === name);

async function testRoute(path, body) {
  const response = await fetch(`${server.origin}/test/${server.token}/${path}`, body === undefined ? {} : {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  assert.equal(response.status, 200);
  return response.json();
}

// Every AFC request of the phone waits from now on, until released: a scan or a copy holds still.
function holdFiles(udid = FIRST) {
  return simphone.control({ cmd: 'set_fault', udid, fault: { stall: { service: 'afc', after_requests: 0 } } });
}
function releaseFiles(udid = FIRST) {
  return simphone.control({ cmd: 'set_fault', udid, fault: { stall: null } });
}

// A page call made as the page makes it; answers {answer} or {error}.
function callFromPage(method, ...args) {
  return page.evaluate(([m, a]) => window.KY_TRANSPORT.call(m, a).then((answer) => ({ answer }), (error) => ({ error: error.message })), [method, args]);
}

async function chooseFolder(folder) {
  assert.deepEqual(await testRoute('answers', { folder: [folder] }), { ok: true });
  await page.locator('#open-settings').click();
  await page.getByRole('button', { name: 'Choose…' }).click();
  // The folder may be the one shown already: the call's end is what says the choice is made.
  await until((path) => document.getElementById('dest-path')?.textContent === path, folder);
  await until(() => ![...document.querySelectorAll('#settings button')].some((b) => b.getAttribute('aria-busy') === 'true'));
  await page.keyboard.press('Escape');
}

async function copyAndWaitDone(name) {
  await page.getByRole('button', { name }).click();
  await until(() => document.getElementById('done-view')?.hidden === false && document.getElementById('done-title')?.textContent.length > 0);
}

async function backToLibrary() {
  await page.getByRole('button', { name: 'Back to library' }).click();
  await until(() => document.body.dataset.screen === 'library');
}

// What sits on the disk under `folder`, the receipts apart.
function copiedNames(folder) {
  const names = [];
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      if (entry.isDirectory() && !entry.name.startsWith('.')) walk(join(at, entry.name));
      else if (entry.isFile() && !entry.name.endsWith('.csv')) names.push(entry.name);
    }
  };
  walk(folder);
  return names.sort();
}

test('long names from the phone fit the ready, scanning, library, large view and settings screens', async () => {
  await untilText('#device-title', LONG_PHONE);
  assert.equal(await page.locator('.phone-name').getAttribute('title'), LONG_PHONE);
  assert.deepEqual(await layoutProblems(page), [], 'ready');
  await screenshot(page, 'truth-ready');

  await holdFiles();
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await untilText('#scan-title', `Scanning ${LONG_PHONE}`);
  assert.deepEqual(await layoutProblems(page), [], 'scanning');
  await screenshot(page, 'truth-scanning');
  await releaseFiles();

  await until((count) => document.getElementById('choice-count')?.textContent.startsWith(`${count} chosen`), items.length);
  await page.locator('#grid .cell[data-id="0"]').dblclick();
  await untilText('#lightbox-name', LONG_FILE);
  assert.deepEqual(await layoutProblems(page), [], 'large view');
  await screenshot(page, 'truth-large-view');
  await page.keyboard.press('Escape');

  await page.locator('#open-settings').click();
  assert.equal(await page.locator('label[for="setting-auto-backup"]').textContent(), `Back up ${LONG_PHONE} automatically`);
  assert.deepEqual(await layoutProblems(page), [], 'settings');
  await screenshot(page, 'truth-settings');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('a filter only hides: the choice stays, the hidden part is told, and Copy takes what is shown', async () => {
  const videos = items.filter((item) => item.name.endsWith('.MOV'));
  const all = items.length;
  await page.getByRole('radio', { name: 'Videos' }).check();
  await until((n) => document.querySelectorAll('#grid .cell').length === n, videos.length);
  assert.equal(await text('#choice-hidden'), `${all - videos.length} chosen items are hidden by the filters`);
  assert.match(await text('#choice-count'), new RegExp(`^${videos.length} chosen · `));
  await page.getByRole('radio', { name: 'All' }).check();
  assert.match(await text('#choice-count'), new RegExp(`^${all} chosen · `), 'showing everything again shows the whole choice');
  assert.equal(await page.locator('#choice-hidden').isVisible(), false);

  await page.getByRole('radio', { name: 'Videos' }).check();
  await copyAndWaitDone(new RegExp(`^Copy ${videos.length} items `));
  assert.equal(await text('#done-title'), `The ${videos.length} photos and videos you chose are on this PC.`);
  assert.deepEqual(copiedNames(folders['first-dest']), videos.map((item) => item.name).sort());
  await backToLibrary();
  await page.getByRole('radio', { name: 'All' }).check();
  assert.match(await text('#choice-count'), new RegExp(`^${all} chosen · `));
});

test('a re-copy, a pause and a stop show their own figures and end', async () => {
  // Everything chosen is already on this PC: nothing is copied, so there is no size to speak of.
  await page.getByRole('radio', { name: 'Videos' }).check();
  await copyAndWaitDone(/^Copy 4 items /);
  const figures = () => page.locator('#done-view .figures > div').allTextContents();
  assert.deepEqual((await figures()).slice(0, 3), ['Copied0', 'Already on this PC4', 'Size copied0 B']);
  assert.equal(await text('#phase-label'), 'Copy finished');
  await backToLibrary();

  // Paused after some files: no speed, no time left. Stopped: the top bar says so.
  await page.getByRole('radio', { name: 'Photos' }).check();
  await simphone.control({ cmd: 'set_fault', udid: FIRST, fault: { stall: { service: 'afc', after_requests: 12 } } });
  await page.getByRole('button', { name: /^Copy \d+ items / }).click();
  await until(() => /B\/s$/.test(document.querySelector('#transfer-view .figures dd')?.textContent || ''));
  await page.getByRole('button', { name: 'Pause' }).click();
  await until(() => document.getElementById('transfer-title')?.textContent === 'Paused');
  const shownFigures = await page.locator('#transfer-view .figures > div:not([hidden])').allTextContents();
  assert.deepEqual(shownFigures.map((figure) => figure.replace(/[\d:]+$/, '')), ['Elapsed']);
  await screenshot(page, 'truth-paused');
  await page.getByRole('button', { name: 'Stop' }).click();
  await until(() => document.getElementById('done-title')?.textContent.startsWith('The copy was stopped.'));
  assert.equal(await text('#phase-label'), 'Copy stopped');
  await releaseFiles();
  await backToLibrary();
});

test('a failure shows its reason, and a folder that cannot be opened shows its path and why, moving no button', async () => {
  await chooseFolder(folders['second-dest']);
  await page.getByRole('radio', { name: 'All' }).check();
  await page.getByRole('button', { name: 'Choose none' }).click();
  const gone = items[idOf('A<ngle.HEIC')];
  for (const name of ['Q"uote.JPG', 'A<ngle.HEIC', 'R&D.JPG']) await page.locator(`#grid .cell[data-id="${idOf(name)}"]`).click();
  // Gone from the phone between the scan and the copy.
  rmSync(join(dir, 'first', gone.path));
  await copyAndWaitDone(/^Copy 3 items /);
  assert.equal(await text('#done-title'), "2 of 3 are on this PC; 1 item couldn't be copied.");
  const row = page.locator('#done-view .done-failures li');
  assert.equal(await row.locator('.failure-name').textContent(), gone.name);
  const reason = await row.locator('.failure-reason').textContent();
  assert.ok(reason.length > 0, 'the reason is shown');
  const receipt = readdirSync(folders['second-dest']).find((name) => name.endsWith('.csv'));
  assert.ok(readFileSync(join(folders['second-dest'], receipt), 'utf8').replace(/""/g, '"').includes(reason), `${reason} is the receipt's`);

  // The run's folder has gone: the path, selectable, and the reason, under the buttons.
  const buttons = () => page.locator('#done-view .panel-actions button').evaluateAll((all) => all.map((b) => {
    const box = b.getBoundingClientRect();
    return [b.textContent, box.left, box.top, box.width];
  }));
  const before = await buttons();
  renameSync(folders['second-dest'], `${folders['second-dest']}-moved`);
  await page.getByRole('button', { name: 'Open folder' }).click();
  await until(() => document.getElementById('done-note')?.hidden === false);
  assert.equal(await text('#done-note .refusal-path'), folders['second-dest']);
  assert.equal(await text('#done-note .refusal-reason'), 'No such file or directory');
  assert.equal(await page.locator('#done-note .refusal-path').evaluate((e) => getComputedStyle(e).userSelect), 'text');
  assert.deepEqual(await buttons(), before);
  await screenshot(page, 'truth-open-failed');
  renameSync(`${folders['second-dest']}-moved`, folders['second-dest']);
  await backToLibrary();
});

test('a run keeps its folder: no change during it, and its screens and Open folder name it after', async () => {
  const run = folders['second-dest'];
  await chooseFolder(run);
  await page.getByRole('button', { name: 'Choose none' }).click();
  await page.locator(`#grid .cell[data-id="${idOf('IMG_0019.JPG')}"]`).click();
  await holdFiles();
  await page.getByRole('button', { name: /^Copy 1 item / }).click();
  // The copy screen of this run: the title of the last one, to the same folder, stays in the page.
  await until(() => document.body.dataset.screen === 'transfer');
  // The folder's label: its last two names.
  await untilText('#transfer-title', `Copying to ky-truth-${run.split('ky-truth-')[1].replace('/', ' › ')}`);

  await page.locator('#open-settings').click();
  assert.equal(await page.getByRole('button', { name: 'Choose…' }).isDisabled(), true);
  assert.equal(await text('#dest-locked'), 'You can choose another folder when this copy has finished.');
  await screenshot(page, 'truth-folder-locked');
  await page.keyboard.press('Escape');
  assert.deepEqual(await callFromPage('set_setting', 'dest', folders['third-dest']),
    { error: 'You can choose another folder when this copy has finished.' });
  assert.deepEqual(await callFromPage('choose_folder'), { error: 'You can choose another folder when this copy has finished.' });
  await releaseFiles();
  await until(() => document.getElementById('done-title')?.textContent === 'Your photo or video is on this PC.');
  assert.equal(await text('#done-dest'), `Saved in ${run}`);

  // A new folder after the run is for the next one; this screen still opens its own.
  await chooseFolder(folders['third-dest']);
  assert.equal(await text('#done-dest'), `Saved in ${run}`);
  const opened = async () => (await testRoute('window')).notes.filter((note) => note.startsWith('open '));
  const already = (await opened()).length;
  await page.getByRole('button', { name: 'Open folder' }).click();
  await page.getByRole('button', { name: 'Open receipt' }).click();
  await until(() => document.querySelector('#done-view button[aria-busy]') === null);
  const { report } = (await callFromPage('boot')).answer.result;
  assert.ok(report.startsWith(`${run}/transfer_`), report);
  assert.deepEqual((await opened()).slice(already), [`open file://${run}`, `open file://${report}`]);
  await backToLibrary();
});

test("another phone's library does not carry the first phone's disconnected banner", async () => {
  await simphone.control({ cmd: 'unplug', udid: FIRST });
  await until(() => document.querySelector('.banner-offline') !== null);
  await simphone.control({ cmd: 'plug', udid: SECOND });
  await until(() => document.getElementById('device-title')?.textContent === 'Second iPhone');
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(() => document.querySelectorAll('#grid .cell').length > 0 && document.querySelector('.phone-name')?.textContent === 'Second iPhone');
  assert.equal(await page.locator('.banner-offline').count(), 0);
  assert.equal((await callFromPage('boot')).answer.offline, false);
  await screenshot(page, 'truth-second-phone');
  assert.deepEqual(problems, []);
});
