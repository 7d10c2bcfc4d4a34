// What the page says about updates, from the program's "update" events: checking, up to date,
// an offered release with its notes and size (Install, Skip), the download's progress, the start
// of the installer, or the error's own sentence. The same card shows in the settings panel and,
// for an offer or an install under way, as a banner over the page.

import { h, icon, fill, byId } from '../dom.js';
import { formatSize } from '../format.js';
import { state, on, changed } from '../store.js';
import { actionButton } from '../action.js';
import { announce } from '../announce.js';

function offerParts(offer, where) {
  const notes = Array.isArray(offer.notes) ? offer.notes.map(String).filter(Boolean) : [];
  const size = Number(offer.size) || 0;
  const skipped = state.updateSkipped && state.updateSkipped === String(offer.version);
  const install = actionButton('Install', 'install_update', [], {
    primary: true,
    icon: icon('download'),
    failText: "Kestrelyn can't install the update right now. Try again when no scan or copy is running.",
  });
  const skip = actionButton('Skip this version', 'skip_update', [], {
    after: () => {
      state.updateSkipped = String(offer.version);
      changed('update');
    },
  });
  return [
    h('p', { class: 'update-title', text: `Kestrelyn ${offer.version} is available` }),
    h('p', { class: 'hint', text: `You have ${offer.current || state.version}.${size ? ` Download: ${formatSize(size)}.` : ''}` }),
    notes.length ? h('ul', { class: 'update-notes', 'aria-label': `What's new in ${offer.version}` }, notes.map((text) => h('li', { text }))) : null,
    skipped && where === 'settings' ? h('p', { class: 'hint', text: 'You chose to skip this version.' }) : null,
    h('div', { class: 'update-actions' }, install.wrap, skipped ? null : skip.wrap),
  ];
}

function downloadParts(progress) {
  const received = Number(progress.received) || 0;
  const total = Number(progress.total) || 0;
  const fraction = total > 0 ? Math.min(1, received / total) : 0;
  const text = total > 0 ? `${formatSize(received)} of ${formatSize(total)}` : `${formatSize(received)} downloaded`;
  const fillBar = h('span');
  fillBar.style.width = `${(fraction * 100).toFixed(1)}%`;
  const version = state.updateOffer ? ` ${state.updateOffer.version}` : '';
  return [
    h('p', { class: 'update-title', text: `Downloading Kestrelyn${version}` }),
    h('div', { class: `progress${total > 0 ? '' : ' indeterminate'}`, role: 'progressbar', 'aria-label': 'Update download',
      'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': total > 0 ? String(Math.round(fraction * 100)) : null,
      'aria-valuetext': text }, fillBar),
    h('p', { class: 'hint update-progress', text }),
  ];
}

// The card's content for where it shows; null when it has nothing to say there.
function content(where) {
  const u = state.update;
  if (!u) return null;
  const banner = where === 'banner';
  switch (u.state) {
    case 'checking':
      return banner ? null : [h('p', { class: 'update-status', text: 'Checking for updates…' })];
    case 'current':
      return banner ? null : [h('p', { class: 'update-status', text: `Kestrelyn ${u.version || state.version} is up to date.` })];
    case 'available':
      if (banner && state.updateSkipped === String(u.version)) return null;
      return offerParts(u, where);
    case 'downloading':
      return downloadParts(u);
    case 'installing':
      return [h('p', { class: 'update-title', text: 'Starting the installer' }),
        h('p', { class: 'hint', text: 'Kestrelyn closes in a moment so that it can be updated.' })];
    case 'error':
      if (banner && !state.updateInstalling) return null;
      return [h('p', { class: 'update-error', role: 'alert', text: String(u.message || 'The update failed.') }),
        banner && state.updateOffer ? h('div', { class: 'update-actions' }, actionButton('Try again', 'install_update', [], {
          icon: icon('download'),
          failText: "Kestrelyn can't install the update right now. Try again when no scan or copy is running.",
        }).wrap) : null];
    default:
      return null;
  }
}

const drawn = new WeakMap(); // container -> the update payload and skip it shows

export function updateCard(container, where) {
  const key = `${JSON.stringify(state.update)}|${state.updateSkipped}|${state.updateInstalling}`;
  if (drawn.get(container) === key) return;
  drawn.set(container, key);
  // A download's progress changes only its bar and figures, so the focus stays where it is.
  if (state.update && state.update.state === 'downloading' && container.querySelector('[role=progressbar]')) {
    const [, bar, figures] = downloadParts(state.update);
    const shownBar = container.querySelector('[role=progressbar]');
    shownBar.replaceWith(bar);
    container.querySelector('.update-progress').replaceWith(figures);
    return;
  }
  const parts = content(where);
  container.hidden = !parts;
  fill(container, parts);
}

let lastState = '';

export function mountUpdate() {
  const banner = byId('update-banner');
  on('update', () => {
    updateCard(banner, 'banner');
    const u = state.update;
    if (!u || u.state === lastState) return;
    lastState = u.state;
    if (u.state === 'available') announce(`Kestrelyn ${u.version} is available.`);
    else if (u.state === 'current') announce(`Kestrelyn ${u.version || state.version} is up to date.`);
    else if (u.state === 'installing') announce('Starting the installer.');
    else if (u.state === 'error') announce(String(u.message || 'The update failed.'));
  });
  updateCard(banner, 'banner');
}
