// A picture of a saved copy: the preview the program makes from the file on this PC ("/saved/"),
// shown over the grid thumbnail of the same item until it has loaded. A preview that cannot be
// had leaves the thumbnail (or the placeholder) in place. A video's copy has no such picture, so
// none is asked for: its tile keeps the thumbnail or the placeholder, with the play mark.

import { h } from '../dom.js';
import { imageUrl } from '../transport.js';
import { thumbs } from './library.js';
import { state } from '../store.js';

export function savedPicture(id, name, className = 'saved-pic') {
  const label = name ? String(name) : '';
  const thumb = h('img', { class: 'saved-thumb', alt: '', draggable: 'false' });
  if (thumbs && thumbs.state(id) === 'ready') thumb.setAttribute('src', imageUrl('thumb', id));
  else thumb.hidden = true;
  const full = h('img', { class: 'saved-full', alt: label, draggable: 'false' });
  const tile = h('figure', { class: className, 'data-id': String(id), title: label || null },
    h('span', { class: 'placeholder' }), thumb, full, h('span', { class: 'badge-video' }));
  if (isVideo(id)) {
    tile.classList.add('is-video', 'is-missing');
    return tile;
  }
  full.addEventListener('load', () => tile.classList.add('is-loaded'));
  full.addEventListener('error', () => tile.classList.add('is-missing'));
  full.setAttribute('src', imageUrl('saved', id));
  return tile;
}

// Whether the library knows the item as a video; false when there is no library (yet).
function isVideo(id) {
  const library = state.library;
  if (!library) return false;
  const index = library.indexOf.get(Number(id));
  return index !== undefined && library.video[index] === 1;
}

// The file name the library knows for an item, or ''.
export function itemName(id) {
  const library = state.library;
  if (!library) return '';
  const index = library.indexOf.get(Number(id));
  return index === undefined ? '' : library.name[index];
}
