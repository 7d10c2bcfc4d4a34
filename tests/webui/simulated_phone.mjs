// The simulated phone of the end-to-end flow: made at test time by make_flow_phone (CMake passes
// its path in KY_MAKE_FLOW_PHONE) and served by the simphone program (KY_SIMPHONE), with its
// control socket for unplugging and plugging it back in.

import { spawn, spawnSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { join } from 'node:path';
import { HANG_GUARD_MS } from './harness.mjs';

// Writes the phone into `folder`; returns its scenario file and its items, newest first.
export function makeFlowPhone(folder) {
  const made = spawnSync(process.env.KY_MAKE_FLOW_PHONE, [folder], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`make_flow_phone failed: ${made.stderr}`);
  const items = made.stdout.trim().split('\n').map((line) => {
    const [path, size] = line.split('\t');
    return { path, size: Number(size), name: path.slice(path.lastIndexOf('/') + 1) };
  });
  return { scenario: join(folder, 'scenario.json'), media: join(folder, 'media'), items };
}

// Writes the two phones of plain colours into `folder` (make_colour_phones, whose path CMake passes in
// KY_MAKE_COLOUR_PHONES), with `count` more photos on the second; returns the scenario file, the
// media folders, the folder of photos added later and each photo's colour by file name.
export function makeColourPhones(folder, count = 0) {
  const made = spawnSync(process.env.KY_MAKE_COLOUR_PHONES, [folder, ...(count ? [String(count)] : [])], { encoding: 'utf8' });
  if (made.status !== 0) throw new Error(`make_colour_phones failed: ${made.stderr}`);
  return {
    scenario: join(folder, 'scenario.json'),
    first: { udid: '00008030-000A11B22C33D44E', name: 'First iPhone', photos: join(folder, 'first', 'DCIM', '100APPLE') },
    second: { udid: '00008030-000F55E66D77C88B', name: 'Second iPhone', photos: join(folder, 'second', 'DCIM', '100APPLE') },
    extra: join(folder, 'extra'),
    colours: JSON.parse(made.stdout),
  };
}

// Starts simphone on sockets in `dir` and waits until it serves.
export function startSimPhone(scenario, dir) {
  const socket = join(dir, 'mux.sock');
  const controlPath = join(dir, 'control.sock');
  const child = spawn(process.env.KY_SIMPHONE,
    ['--scenario', scenario, '--socket', socket, '--control', controlPath, '--exit-with-parent'],
    { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let errors = '';
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const exited = new Promise((done) => child.once('exit', done));
  return new Promise((resolveReady, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`simphone did not start: ${errors}`)); }, HANG_GUARD_MS);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`simphone ended with ${code}: ${errors}`)); });
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const ready = /simphone ready (.*)\n/.exec(out);
      if (!ready) return;
      clearTimeout(timer);
      const phones = JSON.parse(ready[1]).phones;
      resolveReady({
        socketAddress: `UNIX:${socket}`,
        phones,
        // One command over the control socket; resolves with its JSON answer.
        control(command) {
          return new Promise((done, fail) => {
            const connection = createConnection(controlPath);
            let reply = '';
            connection.setEncoding('utf8');
            connection.on('connect', () => connection.write(`${JSON.stringify(command)}\n`));
            connection.on('data', (text) => {
              reply += text;
              const end = reply.indexOf('\n');
              if (end < 0) return;
              connection.end();
              const answer = JSON.parse(reply.slice(0, end));
              if (answer.ok) done(answer);
              else fail(new Error(`simphone refused ${command.cmd}: ${answer.error}`));
            });
            connection.on('error', fail);
          });
        },
        async stop() {
          child.kill('SIGTERM');
          await exited;
        },
      });
    });
  });
}
