// Start of the page: the views are mounted, the snapshot of `boot` fills the state, and the
// library is fetched when the program holds one or announces a new one.

import { call, hasTransport, setToken, tokenFromPage } from './transport.js';
import { state, on, changed, receive as receiveBatch, applySnapshot, takeSaved } from './store.js';
import { Library } from './library.js';
import { announce } from './announce.js';
import { groupDigits } from './format.js';
import { mountTopbar } from './views/topbar.js';
import { mountDevice } from './views/device.js';
import { mountScan } from './views/scan.js';
import { mountLibrary, thumbs } from './views/library.js';
import { mountSide } from './views/side.js';
import { mountBanners } from './views/banners.js';
import { mountLightbox } from './views/lightbox.js';
import { mountTransfer, COPY_PHASES } from './views/transfer.js';
import { mountDone } from './views/done.js';
import { mountCountdown } from './views/countdown.js';
import { mountUpdate } from './views/update.js';
import { mountSettings, openSettings } from './views/settings.js';
import { mountActivity, openActivity } from './views/activity.js';
import { applyTheme } from './theme.js';
import { byId } from './dom.js';
import { keepChoice, restoreChoice } from './kept_choice.js';

// Batches that arrive before the snapshot is applied wait for it, so that the snapshot never
// overwrites newer news.
let early = [];

export function receive(batch) {
  if (early) early.push(batch);
  else receiveBatch(batch);
}

// Which screen the main area shows.
function renderScreen() {
  const library = Boolean(state.library) || state.loadingLibrary || (state.phase !== 'idle' && state.phase !== 'scanning');
  let screen = library ? 'library' : 'device';
  if (state.phase === 'scanning') screen = 'scan';
  else if (COPY_PHASES.has(state.phase)) screen = 'transfer';
  else if (state.phase === 'done') screen = 'done';
  if (state.fatal) screen = 'device';
  for (const name of ['device', 'scan', 'library', 'transfer', 'done']) byId(`${name}-view`).hidden = screen !== name;
  document.body.dataset.screen = screen;
}

let generation = 0;

// Fetches the rows; a quiet refresh keeps the choice and filter of the items that stayed.
async function loadLibrary() {
  const mine = ++generation;
  state.loadingLibrary = true;
  changed('phase');
  try {
    const payload = await call('library');
    if (mine !== generation) return;
    const fresh = new Library(payload);
    // Marks that came for this library before it did.
    takeSaved(fresh, state.pendingSaved);
    if (state.pendingSaved && state.pendingSaved.generation <= fresh.generation) state.pendingSaved = null;
    if (state.library && state.library.size) fresh.takeChoiceFrom(state.library);
    // A new page of the same library shows the filter and choice the page before it had.
    else restoreChoice(fresh);
    thumbs.follow(fresh.generation);
    state.library = fresh;
  } catch (error) {
    if (mine === generation) state.fatal = `The library could not be read: ${error && error.message ? error.message : error}`;
  } finally {
    if (mine === generation) {
      state.loadingLibrary = false;
      changed('library', 'phase');
    }
  }
}

const PHASE_NEWS = {
  scanning: () => 'Scanning your iPhone.',
  idle: () => (state.scanError ? `The scan did not finish. ${state.scanError.error}` : ''),
};

export async function start(waiting) {
  mountTopbar();
  mountDevice();
  mountScan();
  mountLibrary();
  mountSide();
  mountBanners();
  mountLightbox();
  mountTransfer();
  mountDone();
  mountCountdown();
  mountUpdate();
  mountSettings();
  mountActivity();
  byId('open-settings').addEventListener('click', (event) => openSettings(event.currentTarget));
  byId('open-activity').addEventListener('click', (event) => openActivity(event.currentTarget));
  on('settings', () => applyTheme(state.settings.theme));
  on('phase', renderScreen);
  on('library', renderScreen);
  on('phase', () => {
    const news = PHASE_NEWS[state.phase];
    const text = news ? news() : '';
    if (text) announce(text);
  });
  on('library_ready', loadLibrary);
  for (const part of ['library', 'choice', 'filter']) on(part, () => keepChoice(state.library));
  on('library', () => {
    if (state.library) announce(`Library ready: ${groupDigits(state.library.size)} photos and videos.`);
  });
  on('library', () => {
    if (!state.library) {
      generation += 1;
      thumbs.clear();
    }
  });

  if (!hasTransport()) {
    state.fatal = 'This page talks to Kestrelyn through its own window. Open Kestrelyn to see your iPhone.';
    early = null;
    changed('phase');
    return;
  }
  setToken(tokenFromPage());
  let snapshot;
  try {
    snapshot = await call('boot');
  } catch (error) {
    state.fatal = `Kestrelyn did not answer: ${error && error.message ? error.message : error}`;
    early = null;
    changed('phase');
    return;
  }
  setToken(snapshot && snapshot.token);
  applySnapshot(snapshot);
  const queued = [...waiting.splice(0), ...early];
  early = null;
  for (const batch of queued) receiveBatch(batch);
  const library = snapshot && snapshot.hasLibrary ? loadLibrary() : null;
  renderScreen();
  document.body.dataset.ready = 'true';
  await library;
}
