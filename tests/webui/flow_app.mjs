// The real application against the flow phone, shared by the tests of one file: before the first
// test the phone is made (make_flow_phone) and served (simphone), kyweb --test-bridge starts on a
// private data folder, and Chromium starts; after the last, all three end and the folder goes.
// No scan until Scan is pressed and no request for updates: nothing may leave the machine.

import { before, after } from 'node:test';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, endProgram, launchBrowser } from './harness.mjs';
import { makeFlowPhone, startSimPhone } from './simulated_phone.mjs';

// `settings(dir)` gives settings to add to the program's (its folder `dir` is made by then);
// `ready(app)` runs once everything has started (Node runs a file's `before` hooks side by side, so
// another hook cannot wait for this one). The returned object's fields are set by then.
export function flowApp({ settings = () => ({}), ready = () => {} } = {}) {
  const app = { dir: null, phone: null, simphone: null, server: null, browser: null, folders: {} };
  before(async () => {
    app.dir = mkdtempSync(join(tmpdir(), 'ky-e2e-'));
    app.phone = makeFlowPhone(join(app.dir, 'phone'));
    app.simphone = await startSimPhone(app.phone.scenario, app.dir);
    ({ server: app.server, folders: app.folders } = await startProgram(app.dir, app.simphone.socketAddress,
      { autoscan: false, update_check: false, ...settings(app.dir) }));
    app.browser = await launchBrowser();
    await ready(app);
  });
  after(() => endProgram(app));
  return app;
}
