// A stand-in for `kyweb` while that tool is not built: serves the page folder the way the
// program's local server does, and nothing else. "/?token=<token>" answers index.html with every
// "__TOKEN__" replaced (demo.js inserted before app.js with --demo), "/ui/<file>" answers a file
// of the page folder; every other request, a wrong token or a foreign Host is a 404. It listens
// on 127.0.0.1 only and prints the same ready line as kyweb.
//
//   node standin_server.mjs [--demo] [--webui PAGES]

import { createServer } from 'node:http';
import { randomBytes, timingSafeEqual } from 'node:crypto';
import { readFileSync, realpathSync, statSync } from 'node:fs';
import { extname, join, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const demo = args.includes('--demo');
const webuiAt = args.indexOf('--webui');
const pages = realpathSync(webuiAt >= 0 ? args[webuiAt + 1] : fileURLToPath(new URL('../../webui', import.meta.url)));
const token = randomBytes(18).toString('base64url');
const APP_TAG = '<script src="/ui/app.js">';

let page = readFileSync(join(pages, 'index.html'), 'utf8');
if (demo) page = page.split(APP_TAG).join(`<script src="/ui/demo.js"></script>${APP_TAG}`);

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
};

function sameToken(given) {
  const a = Buffer.from(given || '');
  const b = Buffer.from(token);
  return a.length === b.length && timingSafeEqual(a, b);
}

function notFound(response) {
  response.writeHead(404, { 'Content-Type': 'text/plain' });
  response.end();
}

// A page file by its decoded name, never one outside the page folder.
function asset(name) {
  if (!name || name.includes('..') || name.includes('\\') || name.includes('\0') || name.startsWith('/')) return null;
  try {
    const path = realpathSync(join(pages, name));
    if (!path.startsWith(pages + sep) || !statSync(path).isFile()) return null;
    return path;
  } catch {
    return null;
  }
}

const server = createServer((request, response) => {
  const port = server.address().port;
  if (request.method !== 'GET' || ![`127.0.0.1:${port}`, `localhost:${port}`].includes(request.headers.host)) {
    notFound(response);
    return;
  }
  const url = new URL(request.url, `http://127.0.0.1:${port}`);
  if (url.pathname === '/') {
    if (!sameToken(url.searchParams.get('token'))) return notFound(response);
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    response.end(page.split('__TOKEN__').join(token));
    return;
  }
  if (url.pathname.startsWith('/ui/')) {
    let name;
    try {
      name = decodeURIComponent(url.pathname.slice(4));
    } catch {
      return notFound(response);
    }
    const path = asset(name);
    if (!path) return notFound(response);
    response.writeHead(200, { 'Content-Type': TYPES[extname(path)] || 'application/octet-stream' });
    response.end(readFileSync(path));
    return;
  }
  notFound(response);
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`kyweb ready http://127.0.0.1:${server.address().port}/?token=${token}\n`);
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)));
