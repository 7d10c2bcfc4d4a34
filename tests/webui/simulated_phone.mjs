// The simulated phone of the end-to-end flow: made at test time by make_flow_phone (CMake passes
// its path in KY_MAKE_FLOW_PHONE) and served by the simphone program (KY_SIMPHONE), with its
// control socket for unplugging and plugging it back in.

import { spawn, spawnSync } from 'node:child_process';
import { createConnection } from 'node:net';
import { join } from 'node:path';

const WAIT_MS = 15000;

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
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`simphone did not start: ${errors}`)); }, WAIT_MS);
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
