// Loads one of the page's own modules (webui/js/) into Node for tests that need no browser.
// The page's files are plain .js beside no package.json, which Node before 20 reads as CommonJS;
// a copy of the folder under a package.json that says "module" is read the way the browser reads it.

import { cpSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const WEBUI_JS = resolve(dirname(fileURLToPath(import.meta.url)), '../../webui/js');

export async function importPageModule(file) {
  const folder = mkdtempSync(join(tmpdir(), 'ky-page-js-'));
  try {
    cpSync(WEBUI_JS, folder, { recursive: true });
    writeFileSync(join(folder, 'package.json'), '{"type": "module"}\n');
    return await import(pathToFileURL(join(folder, file)).href);
  } finally {
    // The module and what it imports are loaded by now.
    rmSync(folder, { recursive: true, force: true });
  }
}
