// Banners over the library: the phone went away (the library stays), a quiet refresh runs.

import { h, icon, fill, byId } from '../dom.js';
import { state, on } from '../store.js';
import { announce } from '../announce.js';

let shown = '';

function render() {
  const banners = [];
  if (state.offline && state.library) {
    banners.push(['offline', 'unplugged', 'Your iPhone is disconnected. The library stays here; connect it again to copy.']);
  }
  if (state.refreshing) banners.push(['refreshing', 'refresh', 'Refreshing the library…']);
  const key = banners.map((b) => b[0]).join(',');
  if (key === shown) return;
  if (banners.length) announce(banners.map((b) => b[2]).join(' '));
  shown = key;
  fill(byId('banners'), ...banners.map(([kind, name, text]) =>
    h('p', { class: `banner banner-${kind}` }, icon(name), h('span', { text }))));
}

export function mountBanners() {
  on('banner', render);
  on('library', render);
  render();
}
