// The library view: the windowed grid of month groups, drawn from the state's Library. Choosing
// happens here (click, shift-click, keys, a month's check) and in the side panel.

import { h, icon, byId, setText } from '../dom.js';
import { formatDate, formatSize, groupDigits, monthTitle, plural } from '../format.js';
import { state, on, changed } from '../store.js';
import { imageUrl } from '../transport.js';
import { Grid } from '../grid.js';
import { Thumbs } from '../thumbs.js';
import { announce } from '../announce.js';

let grid = null;
export let thumbs = null;
let openLarge = () => {};

function makeHeader(sticky) {
  const check = h(sticky ? 'span' : 'button', sticky
    ? { class: 'group-check' }
    : { class: 'group-check', type: 'button', role: 'checkbox', tabindex: '-1' }, icon('check', 'check-mark'));
  const title = h('h2', { class: 'group-title' });
  const count = h('span', { class: 'group-count' });
  const saved = h('span', { class: 'group-saved' });
  const root = h('div', { class: 'grid-header' }, check, title, count, saved);
  return { root, check, title, count, saved, sticky };
}

function fillHeader(parts, group) {
  const title = monthTitle(group.key);
  const checked = group.chosen === 0 ? 'false' : group.chosen === group.items.length ? 'true' : 'mixed';
  parts.root.dataset.checked = checked;
  if (!parts.sticky) {
    parts.check.setAttribute('aria-checked', checked);
    parts.check.setAttribute('aria-label', `Choose all of ${title}`);
  }
  setText(parts.title, title);
  setText(parts.count, `${plural(group.items.length, 'item', 'items')} · ${formatSize(group.bytes)}`);
  setText(parts.saved, group.saved ? `${groupDigits(group.saved)} saved` : '');
}

// Cells are made often while scrolling, so their marks are drawn by CSS, not SVG.
function makeCell() {
  const image = h('img', { class: 'thumb', alt: '', draggable: 'false', decoding: 'async' });
  image.addEventListener('error', () => {
    const index = Number(image.closest('.cell')?.dataset.index);
    if (!Number.isNaN(index) && state.library && image.getAttribute('src')) thumbs.failed(state.library.id[index], false);
  });
  return h('div', { class: 'cell', role: 'gridcell', tabindex: '-1' },
    image,
    h('span', { class: 'placeholder' }),
    h('span', { class: 'badge-video' }),
    h('span', { class: 'badge-saved' }),
    h('span', { class: 'cell-check' }));
}

function fillCell(cell, index) {
  const library = state.library;
  const id = library.id[index];
  const chosen = library.chosen[index] === 1;
  const saved = library.saved[index] === 1;
  const video = library.video[index] === 1;
  const thumb = thumbs.state(id);
  cell.dataset.id = String(id);
  cell.classList.toggle('is-chosen', chosen);
  cell.classList.toggle('is-saved', saved);
  cell.classList.toggle('is-video', video);
  cell.classList.toggle('is-ready', thumb === 'ready');
  cell.classList.toggle('is-failed', thumb === 'failed');
  cell.setAttribute('aria-selected', chosen ? 'true' : 'false');
  const label = [library.name[index], video ? 'video' : 'photo', formatDate(library.date[index])];
  if (saved) label.push('on this PC');
  cell.setAttribute('aria-label', label.join(', '));
  const image = cell.firstChild;
  if (thumb === 'ready') {
    const url = imageUrl('thumb', library.generation, id);
    if (image.getAttribute('src') !== url) image.setAttribute('src', url);
  } else if (image.hasAttribute('src')) {
    image.removeAttribute('src');
  }
}

function choiceChanged(announceIt) {
  grid.refresh();
  changed('choice');
  if (announceIt) {
    const library = state.library;
    announce(`${groupDigits(library.chosenCount)} chosen, ${formatSize(library.chosenBytes)}`);
  }
}

const view = {
  makeHeader,
  fillHeader,
  makeCell,
  fillCell,
  toggleItem(index) {
    state.library.toggle([index]);
    choiceChanged(false);
  },
  chooseRange(indexes) {
    state.library.setChosen(indexes, true);
    choiceChanged(true);
  },
  toggleGroup(g) {
    const group = state.library.groups[g];
    if (!group) return;
    state.library.toggle(Array.from(group.items));
    choiceChanged(true);
  },
  open(index) {
    openLarge(index);
  },
  cursorMoved() {},
  settled() {
    if (!state.library) return;
    const ids = grid.indexesInView(200).map((index) => state.library.id[index]);
    thumbs.want(ids, state.library.generation);
  },
};

// The view's commands for the side panel and the large view.
export const libraryView = {
  refresh: () => grid && grid.refresh(),
  choiceChanged,
  focusItem: (index) => grid.focusItem(index),
  displayOrder: () => (grid ? grid.order : new Int32Array(0)),
  setFilter(filter) {
    state.library.applyFilter(filter);
    grid.setLibrary(state.library);
    changed('choice', 'filter');
  },
  onOpen(handler) {
    openLarge = handler;
  },
};

function renderEmpty() {
  const scroller = byId('grid-scroller');
  let empty = byId('library-empty');
  const library = state.library;
  let text = '';
  if (!library) text = state.phase === 'library' || state.loadingLibrary ? 'Loading the library…' : '';
  else if (!library.size) text = 'No photos or videos were found in the camera roll of this iPhone.';
  else if (!library.shown) text = 'Nothing matches these filters.';
  if (!empty) {
    empty = h('p', { id: 'library-empty', class: 'library-empty' });
    scroller.before(empty);
  }
  setText(empty, text);
  empty.hidden = !text;
}

export function mountLibrary() {
  thumbs = new Thumbs((id, large) => {
    if (large || !state.library || !grid) return;
    const index = state.library.indexOf.get(id);
    if (index !== undefined) grid.refreshItem(index);
  });
  grid = new Grid(byId('grid-scroller'), byId('grid'), byId('grid-sticky'), view);
  on('library', () => {
    grid.setLibrary(state.library);
    renderEmpty();
  });
  on('choice', () => grid.refresh());
  on('filter', renderEmpty);
  on('phase', renderEmpty);
  on('thumbs', () => thumbs.receive(state.thumbEvents || []));
}
