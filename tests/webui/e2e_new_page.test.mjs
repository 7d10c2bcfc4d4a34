// A new page while the program runs (the window's page ended, or was loaded again) shows at once
// what the page before it showed, against the real application: kyweb --test-bridge over the flow
// phone, the page over HTTP. A paused automatic copy comes back with its figures, its clock, its
// kicker and the strip of what it saved, and the activity panel with the lines it had; its done
// screen comes back with the same sentence. (The countdown's case is in transfer.test.mjs: its six
// seconds are too short to race a page's start on a loaded machine.)

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, screenshot } from './harness.mjs';
import { flowApp } from './flow_app.mjs';

const FLOW_MS = 30000;
// How long a person waits for the new page to show the program's state.
const SHOWN_MS = 2000;

let phone;
let simphone;
let server;
let browser;
let udid;

flowApp({
  settings: (folder) => ({ dest: join(folder, 'dest') }),
  ready: (app) => {
    ({ phone, simphone, server, browser } = app);
    udid = simphone.phones[0].udid;
  },
});

function until(page, predicate, arg, timeout = FLOW_MS) {
  return page.waitForFunction(predicate, arg, { timeout, polling: 100 });
}

// What a page shows of the run, the countdown and the activity.
function shown(page) {
  return page.evaluate(() => {
    const text = (selector) => document.querySelector(selector)?.textContent ?? null;
    const visible = (selector) => {
      const element = document.querySelector(selector);
      return Boolean(element && !element.closest('[hidden]'));
    };
    return {
      screen: document.body.dataset.screen,
      title: text('#transfer-title'),
      line: text('#copy-line'),
      elapsed: [...document.querySelectorAll('#transfer-view .figures > div')]
        .find((figure) => figure.querySelector('dt')?.textContent === 'Elapsed')?.querySelector('dd')?.textContent ?? null,
      kicker: visible('#transfer-view .kicker'),
      strip: [...document.querySelectorAll('#saved-strip figure')].map((tile) => tile.dataset.id),
      current: [...document.querySelectorAll('#current-list li')].map((li) => li.textContent),
      countdown: visible('#countdown') ? text('#countdown .countdown-text') : null,
      done: text('#done-title'),
      activity: [...document.querySelectorAll('#log-list li')].map((li) => li.textContent),
    };
  });
}

// The page before goes, as when its process ends; a new one starts from the program's snapshot.
async function replace(opened) {
  await opened.context.close();
  return openPage(browser, server, { http: true });
}

async function setAutoBackup(page, on) {
  await page.getByRole('button', { name: 'Settings' }).click();
  await page.locator('#setting-auto-backup').setChecked(on);
  await until(page, () => document.getElementById('setting-auto-backup').getAttribute('aria-busy') !== 'true');
  await page.keyboard.press('Escape');
}

test('a page loaded during a paused automatic copy shows its figures, clock, kicker, strip and activity; then its done screen', async () => {
  let opened = await openPage(browser, server, { http: true });
  let { page } = opened;
  await until(page, () => document.querySelector('.phone-name') !== null);
  await page.getByRole('button', { name: 'Scan', exact: true }).click();
  await until(page, () => document.body.dataset.screen === 'library' && document.querySelectorAll('#grid .cell').length > 0);
  // Each connection answers a few file requests, then holds the next: some files are saved.
  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: { service: 'afc', after_requests: 24 } } });
  // Turned on, automatic backup counts down and copies every item: none is on this PC yet.
  await setAutoBackup(page, true);
  await until(page, () => document.body.dataset.screen === 'transfer' && document.querySelectorAll('#saved-strip figure').length > 0);
  const held = async () => (await simphone.control({ cmd: 'status', udid })).phones[0].stalled_requests;
  const deadline = Date.now() + FLOW_MS;
  while (await held() === 0) {
    assert.ok(Date.now() < deadline, 'the copy never reached the stall');
    await page.waitForTimeout(50);
  }
  await page.getByRole('button', { name: 'Pause' }).click();
  await until(page, () => document.getElementById('transfer-title')?.textContent === 'Paused');
  // The pause sends the figures it stopped at after the phase; the clock stands on them.
  const paused = await page.evaluate(() => window.KY_TRANSPORT.call('boot').then((snapshot) => snapshot.run.progress));
  const clock = `${Math.floor(paused.elapsed / 60)}:${String(Math.floor(paused.elapsed) % 60).padStart(2, '0')}`;
  await until(page, (text) => [...document.querySelectorAll('#transfer-view .figures dd')].some((dd) => dd.textContent === text), clock)
    .catch(async () => assert.fail(`${clock}: ${JSON.stringify(await shown(page))}`));
  const before = await shown(page);
  assert.equal(before.elapsed, clock);
  assert.match(before.line, /^[1-9]\d* of \d+ files · /);
  assert.ok(before.activity.length > 0);

  opened = await replace(opened);
  ({ page } = opened);
  await until(page, (line) => document.getElementById('copy-line')?.textContent === line, before.line, SHOWN_MS)
    .catch(async () => assert.fail(JSON.stringify(await shown(page))));
  const after = await shown(page);
  assert.equal(after.title, 'Paused');
  assert.equal(after.elapsed, before.elapsed);
  assert.equal(after.kicker, true, 'the Automatic backup kicker');
  assert.deepEqual(after.strip, before.strip);
  assert.deepEqual(after.current, before.current);
  assert.deepEqual(after.activity.slice(0, before.activity.length), before.activity);
  await screenshot(page, 'new-page-paused');

  await simphone.control({ cmd: 'set_fault', udid, fault: { stall: null } });
  await page.getByRole('button', { name: 'Resume' }).click();
  const whole = `All ${phone.items.length} photos and videos are on this PC.`;
  await until(page, (title) => document.getElementById('done-title')?.textContent === title, whole);

  opened = await replace(opened);
  ({ page } = opened);
  await until(page, (title) => document.getElementById('done-title')?.textContent === title, whole, SHOWN_MS)
    .catch(async () => assert.fail(JSON.stringify(await shown(page))));
  assert.equal(await page.locator('#done-view .kicker').textContent(), 'Automatic backup');
  await screenshot(page, 'new-page-done');
  assert.deepEqual(opened.problems, []);
});
