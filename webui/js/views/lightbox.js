// The large view: the "/large/" picture fitted on a dark backdrop with its name, date, size and
// folder. Arrow keys step through what the grid shows, Space chooses, Esc closes and gives the
// focus back to the grid at the item last shown.

import { h, icon, fill, byId, setText } from '../dom.js';
import { formatDate, formatSize, groupDigits } from '../format.js';
import { state, on } from '../store.js';
import { imageUrl } from '../transport.js';
import { libraryView, thumbs } from './library.js';

let parts = null;
let current = -1; // item index shown

function build() {
  const box = byId('lightbox');
  parts = {
    box,
    image: h('img', { class: 'large-image', alt: '' }),
    placeholder: h('p', { class: 'large-placeholder' }),
    name: h('h2', { id: 'lightbox-name', class: 'large-name' }),
    meta: h('p', { class: 'large-meta' }),
    folder: h('p', { class: 'large-folder' }),
    position: h('p', { class: 'large-position' }),
    choose: h('button', { type: 'button', class: 'button', 'aria-pressed': 'false' }, icon('check'), h('span', { text: 'Chosen' })),
    previous: h('button', { type: 'button', class: 'button icon-only large-step', 'aria-label': 'Previous' }, icon('chevron-left')),
    next: h('button', { type: 'button', class: 'button icon-only large-step', 'aria-label': 'Next' }, icon('chevron-right')),
    close: h('button', { type: 'button', class: 'button icon-only', 'aria-label': 'Close' }, icon('close')),
  };
  parts.image.addEventListener('error', () => {
    if (current >= 0 && parts.image.dataset.large === '1') thumbs.failed(state.library.id[current], true);
  });
  parts.choose.addEventListener('click', toggleChosen);
  parts.previous.addEventListener('click', () => step(-1));
  parts.next.addEventListener('click', () => step(1));
  parts.close.addEventListener('click', () => close(true));
  box.setAttribute('tabindex', '-1');
  box.addEventListener('keydown', onKey);
  fill(box,
    h('div', { class: 'large-stage' }, parts.previous, h('figure', { class: 'large-figure' }, parts.image, parts.placeholder), parts.next),
    h('div', { class: 'large-info' },
      h('div', { class: 'large-text' }, parts.name, parts.meta, parts.folder, parts.position),
      h('div', { class: 'large-actions' }, parts.choose, parts.close)));
}

function order() {
  return libraryView.displayOrder();
}

function render() {
  const library = state.library;
  if (!library || current < 0) return;
  const id = library.id[current];
  const large = thumbs.state(id, true);
  const small = thumbs.state(id, false);
  let url = '';
  if (large === 'ready') url = imageUrl('large', library.generation, id);
  else if (small === 'ready') url = imageUrl('thumb', library.generation, id);
  parts.image.dataset.large = large === 'ready' ? '1' : '0';
  if (url && parts.image.getAttribute('src') !== url) parts.image.setAttribute('src', url);
  if (!url) parts.image.removeAttribute('src');
  parts.image.hidden = !url;
  parts.placeholder.hidden = Boolean(url);
  setText(parts.placeholder, large === 'failed' ? 'No preview of this item is available.' : 'Loading the picture…');
  setText(parts.name, library.name[current]);
  const kind = library.video[current] ? 'Video' : 'Photo';
  const saved = library.saved[current] ? ' · On this PC' : '';
  setText(parts.meta, `${kind} · ${formatDate(library.date[current])} · ${formatSize(library.bytes[current])}${saved}`);
  setText(parts.folder, `Folder ${library.folder[current]}`);
  const positions = order();
  const at = positions.indexOf(current);
  setText(parts.position, `${groupDigits(at + 1)} of ${groupDigits(positions.length)}`);
  parts.previous.disabled = at <= 0;
  parts.next.disabled = at >= positions.length - 1;
  const chosen = library.chosen[current] === 1;
  parts.choose.setAttribute('aria-pressed', chosen ? 'true' : 'false');
  setText(parts.choose.querySelector('span'), chosen ? 'Chosen' : 'Choose');
}

function show(index) {
  current = index;
  thumbs.wantLarge(state.library.id[index], state.library.generation).then(() => {
    if (current === index) render();
  });
  render();
}

export function open(index) {
  if (!state.library) return;
  if (!parts) build();
  parts.box.hidden = false;
  document.body.classList.add('has-dialog');
  show(index);
  parts.box.focus();
}

function close(refocus = true) {
  if (!parts || parts.box.hidden) return;
  parts.box.hidden = true;
  document.body.classList.remove('has-dialog');
  const index = current;
  current = -1;
  if (refocus && state.library && index >= 0) libraryView.focusItem(index);
}

function step(delta) {
  const positions = order();
  const at = positions.indexOf(current) + delta;
  if (at >= 0 && at < positions.length) show(positions[at]);
}

function toggleChosen() {
  state.library.toggle([current]);
  libraryView.choiceChanged(false);
  render();
}

function onKey(event) {
  switch (event.key) {
    case 'Escape': close(true); break;
    case 'ArrowLeft': step(-1); break;
    case 'ArrowRight': step(1); break;
    case ' ': toggleChosen(); break;
    case 'Tab': trapFocus(event); return;
    default: return;
  }
  event.preventDefault();
}

// Tab stays inside the dialog while it is open.
function trapFocus(event) {
  const focusable = [parts.previous, parts.next, parts.choose, parts.close].filter((b) => !b.disabled);
  if (!focusable.length) return;
  const at = focusable.indexOf(document.activeElement);
  const next = event.shiftKey ? (at <= 0 ? focusable.length - 1 : at - 1) : (at + 1) % focusable.length;
  focusable[next].focus();
  event.preventDefault();
}

export function mountLightbox() {
  libraryView.onOpen(open);
  on('thumbs', () => {
    if (current >= 0) render();
  });
  on('library', () => {
    if (parts && !parts.box.hidden) close(false);
  });
}
