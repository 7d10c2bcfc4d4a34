// A picture of a saved copy: the preview the program makes from the file on this PC ("/saved/"),
// shown over the grid thumbnail of the same item until it has loaded. A preview that cannot be
// had leaves the thumbnail (or the placeholder) in place. A video's copy has no such picture, so
// none is asked for: its tile keeps the thumbnail or the placeholder, with the play mark.
//
// A run's ids belong to the library generation it started in. The library shown may have been
// read again since (a quiet rescan while the done screen shows): then the run's ids name other
// items there, so neither its thumbnails, its names nor its kinds are taken from it.

import { h } from '../dom.js';
import { imageUrl } from '../transport.js';
import { thumbs } from './library.js';
import { state } from '../store.js';

export function savedPicture(id, generation, name, className = 'saved-pic') {
  const label = name ? String(name) : '';
  const thumb = h('img', { class: 'saved-thumb', alt: '', draggable: 'false' });
  if (sameLibrary(generation) && thumbs && thumbs.state(id) === 'ready') thumb.setAttribute('src', imageUrl('thumb', generation, id));
  else thumb.hidden = true;
  // A video's preview is never asked for, and takes no room: an image without a source shows its name.
  const full = h('img', { class: 'saved-full', alt: label, draggable: 'false' });
  const tile = h('figure', { class: className, 'data-id': String(id), title: label || null },
    h('span', { class: 'placeholder' }), thumb, full, h('span', { class: 'badge-video' }));
  tile.dataset.library = String(generation);
  if (isVideo(id, generation)) {
    full.hidden = true;
    tile.classList.add('is-video', 'is-missing');
    return tile;
  }
  full.addEventListener('load', () => tile.classList.add('is-loaded'));
  full.addEventListener('error', () => tile.classList.add('is-missing'));
  full.setAttribute('src', imageUrl('saved', generation, id));
  return tile;
}

function sameLibrary(generation) {
  return Boolean(state.library) && state.library.generation === generation;
}

// Whether the library knows the item as a video; false when there is no library (yet), or another.
function isVideo(id, generation) {
  if (!sameLibrary(generation)) return false;
  const library = state.library;
  const index = library.indexOf.get(Number(id));
  return index !== undefined && library.video[index] === 1;
}

// The file name the library of `generation` knows for an item, or ''.
export function itemName(id, generation) {
  if (!sameLibrary(generation)) return '';
  const library = state.library;
  const index = library.indexOf.get(Number(id));
  return index === undefined ? '' : library.name[index];
}
