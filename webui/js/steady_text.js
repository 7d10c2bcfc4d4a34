// A text whose box is as tall as the tallest of the texts it may show, at whatever width it has,
// so that what follows it stays where it is when the text changes: on the copy screen, Resume takes
// Pause's place, and a second click on that spot must find it there. The other texts are laid,
// unseen and hidden from assistive technology, in the same grid cell as the one shown.

import { h, fill } from './dom.js';

// `shown` is the element that carries the text; `ghostClass` gives the unseen texts its font.
export function steadyText(shown, ghostClass) {
  const ghosts = h('div', { class: 'steady-ghosts', 'aria-hidden': 'true' });
  const wrap = h('div', { class: 'steady' }, shown, ghosts);
  let room = '';
  return {
    wrap,
    // Every text the element may show (its present one among them).
    makeRoom(texts) {
      const key = texts.join('\n');
      if (key === room) return;
      room = key;
      fill(ghosts, texts.map((text) => h('div', { class: ghostClass, text })));
    },
  };
}
