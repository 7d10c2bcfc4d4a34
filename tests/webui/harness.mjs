// What every browser test of the page shares: the local server that serves webui/, headless
// Chromium, a page with the fake bridge and intercepted pictures, screenshots and figures.

import { chromium } from 'playwright-core';
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { installFakeBridge } from './fake_bridge.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const WEBUI = resolve(here, '../../webui');
// How long a wait for something that must come (the server's start, what the page shows) may
// last before a test calls it a hang. It measures nothing and a passing test never reaches it:
// a machine busy with other work takes many seconds to start a program or draw a page.
export const HANG_GUARD_MS = 60000;

// The one place that chooses the server: the program's own test server `kyweb` (CMake passes its
// path in KY_KYWEB; by hand, the one in build/), serving this checkout's webui/.
// With `testBridge` it runs the real application, reached over HTTP (see http_transport.js),
// keeping its data in `data`.
export function serverCommand({ demo = false, testBridge = false, data = null } = {}) {
  const flags = [...(demo ? ['--demo'] : []), ...(testBridge ? ['--test-bridge'] : []),
    ...(data ? ['--data', data] : []), '--webui', WEBUI];
  const kyweb = process.env.KY_KYWEB || resolve(here, '../../build/tests/tools/kyweb');
  return { kind: 'kyweb', command: kyweb, args: flags };
}

// Starts the server and waits for its line "kyweb ready <address>"; `env` is added to its
// environment.
export function startServer(options = {}) {
  const { kind, command, args } = serverCommand(options);
  const env = { ...process.env, ...(options.env || {}) };
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env });
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((done) => child.once('exit', done));
  return new Promise((resolveReady, reject) => {
    let out = '';
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${kind} did not get ready: ${errors}`));
    }, HANG_GUARD_MS);
    child.once('error', (error) => { clearTimeout(timer); reject(error); });
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${kind} ended with ${code}: ${errors}`)); });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const ready = /kyweb ready (\S+)/.exec(out);
      if (!ready) return;
      clearTimeout(timer);
      const url = ready[1];
      resolveReady({
        kind,
        url,
        origin: new URL(url).origin,
        token: new URL(url).searchParams.get('token'),
        log: () => errors,
        async stop() {
          child.kill('SIGTERM');
          await exited;
        },
      });
    });
  });
}

// The real application (kyweb --test-bridge) over the simulated phone that serves usbmux at
// `socketAddress`, its data and home folders made in `dir`, with `settings` as its settings.json.
// Each test decides when it scans and leaves nothing to leave the machine: its settings should
// turn autoscan and the update check off.
export async function startProgram(dir, socketAddress, settings) {
  const folders = { data: join(dir, 'data'), home: join(dir, 'home') };
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
  writeFileSync(join(folders.data, 'settings.json'), JSON.stringify(settings));
  const server = await startServer({
    testBridge: true,
    data: folders.data,
    env: { USBMUXD_SOCKET_ADDRESS: socketAddress, HOME: folders.home, XDG_CONFIG_HOME: join(folders.home, '.config') },
  });
  return { server, folders };
}

// Ends what a file of tests against the real application started, the browser first, and removes
// its folder.
export async function endProgram({ browser, server, simphone, dir }) {
  await browser?.close();
  await server?.stop();
  await simphone?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.KY_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    // CI runs as root, where Chromium's own sandbox cannot start.
    args: ['--no-sandbox'],
  });
}

// One server (started with `options`, as startServer takes them) and one browser for all the
// tests of a file: started before the first test and ended after the last. Its `server` and
// `browser` are set from then on. With `name`, the test's output says what serves it.
export function serverAndBrowser(options = {}, { name = '' } = {}) {
  const shared = { server: null, browser: null };
  before(async () => {
    shared.server = await startServer(options);
    shared.browser = await launchBrowser();
    if (name) process.stdout.write(`${name} served by ${shared.server.kind}\n`);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.stop();
  });
  return shared;
}

// A tiny PNG of one colour, for the pictures the tests answer.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// Opens the page. With `answers` the fake bridge is injected before the page's scripts and
// answers its calls; `images(route, id)` answers each picture request: true for a picture,
// false for a 404. With `http` the page reaches the real application of kyweb --test-bridge
// through http_transport.js instead, and the server answers the pictures itself. `problems`
// gathers what must never happen: a dialog, a script error, a refused resource, a request to any
// host but 127.0.0.1.
export async function openPage(browser, server, { answers = null, script = {}, images = () => true, viewport, theme, http = false } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1280, height: 820 } });
  const page = await context.newPage();
  const problems = [];
  page.on('dialog', (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error' && !/Failed to load resource/.test(message.text())) problems.push(`console: ${message.text()}`);
  });
  page.on('request', (request) => {
    const url = new URL(request.url());
    if (url.protocol !== 'data:' && url.protocol !== 'blob:' && url.hostname !== '127.0.0.1') {
      problems.push(`request to ${request.url()}`);
    }
  });
  await context.route((url) => url.protocol.startsWith('http') && url.hostname !== '127.0.0.1', (route) => route.abort());
  if (http) {
    await page.addInitScript({ path: join(here, 'http_transport.js') });
  } else {
    // /<route>/<token>/<library generation>/<item id>
    await context.route(/\/(thumb|large|saved)\/[^/]+\/[^/]+\/[^/]+$/, (route) => {
      const [, kind, , , id] = new URL(route.request().url()).pathname.split('/');
      if (images(kind, Number(id))) route.fulfill({ status: 200, contentType: 'image/png', body: PNG });
      else route.fulfill({ status: 404, body: '' });
    });
  }
  if (answers) {
    const boot = answers.boot || {};
    if (theme) boot.settings = { ...(boot.settings || {}), theme };
    await page.addInitScript(installFakeBridge, { answers: { ...answers, boot }, script });
  }
  await page.goto(server.url);
  if (answers || http) await waitFor(page, () => document.body.dataset.ready === 'true');
  return { page, context, problems };
}

// Pushes one event batch into the page, as the program's pump does.
export function push(page, batch) {
  return page.evaluate((events) => window.KY.receive(events), batch);
}

export function waitFor(page, predicate, arg) {
  return page.waitForFunction(predicate, arg, { timeout: HANG_GUARD_MS, polling: 'raf' });
}

export function calls(page, method) {
  return page.evaluate((name) => window.__fake.calls.filter((c) => c.method === name).map((c) => c.args), method);
}

// Screenshots are for people to look at; they are written only when KY_SCREENSHOT_DIR is set.
// With reduced motion the page's transitions end at once, so a picture never catches one
// half-way (a bar short of its value, buttons still in the other theme's colours).
export async function screenshot(page, name) {
  const folder = process.env.KY_SCREENSHOT_DIR;
  if (!folder) return null;
  await page.emulateMedia({ reducedMotion: 'reduce' });
  mkdirSync(folder, { recursive: true });
  const path = join(folder, `${name}.png`);
  await page.screenshot({ path });
  return path;
}

// Figures are printed, and written to KY_FIGURES_DIR when it is set; never asserted.
export function writeFigures(name, text) {
  process.stdout.write(text);
  const folder = process.env.KY_FIGURES_DIR;
  if (!folder) return null;
  mkdirSync(folder, { recursive: true });
  const path = join(folder, name);
  writeFileSync(path, text);
  return path;
}

// The visible texts whose contrast with what is behind them is below 4.5:1, as "text: ratio":
// every visible text against the colour behind it, alpha blended up the tree.
export function lowContrastTexts(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const over = (top, bottom) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
    };
    const behind = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const colour = parse(getComputedStyle(e).backgroundColor);
        if (colour[3] > 0) layers.push(colour);
        if (colour[3] === 1) break;
      }
      let colour = [255, 255, 255, 1];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const failures = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || !element.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      if (element.closest(':disabled, [aria-disabled="true"], .sr-only')) continue;
      const style = getComputedStyle(element);
      const background = behind(element);
      const text = over(parse(style.color), background);
      const [light, dark] = [luminance(text), luminance(background)].sort((a, b) => b - a);
      const ratio = (light + 0.05) / (dark + 0.05);
      if (ratio < 4.5) failures.push(`${node.textContent.trim().slice(0, 40)}: ${ratio.toFixed(2)}`);
    }
    return failures;
  });
}
