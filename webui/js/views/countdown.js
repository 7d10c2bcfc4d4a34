// The banner of an automatic backup about to start: how many new items, their size, the phone,
// and the seconds left, with Cancel. The program starts the copy itself when the time is up; the
// banner goes with "cancelled", "idle" or the copy's start. It is announced once, not each second.
// A panel over the page (settings, activity) would hide it and its Cancel: while one is open the
// banner moves to the top of that panel, and back above the screens when it closes. Turning
// automatic backup on in the settings starts a countdown at once, so this is the usual case.

import { h, icon, fill, byId, setText } from '../dom.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { announce } from '../announce.js';
import { countdownText } from '../texts.js';
import { onDrawerChange } from '../drawer.js';

let shown = null; // the countdown on screen
let ticks = 0;
let timer = 0;
let text = null;

function tick() {
  ticks += 1;
  const left = Math.max(0, shown.delay - ticks);
  setText(text, countdownText(shown, left));
  if (!left) {
    clearInterval(timer);
    timer = 0;
  }
}

function render() {
  const box = byId('countdown');
  if (state.countdown === shown) return;
  clearInterval(timer);
  timer = 0;
  shown = state.countdown;
  if (!shown) {
    const hadFocus = box.contains(document.activeElement);
    box.hidden = true;
    box.replaceChildren();
    // The focus stays where the banner was: the panel it was in, or the page.
    if (hadFocus) (box.closest('.drawer-panel')?.querySelector('h1') || byId('main')).focus();
    return;
  }
  ticks = 0;
  text = h('span', { class: 'countdown-text', id: 'countdown-text', text: countdownText(shown, shown.delay) });
  fill(box, icon('hourglass'), text,
    actionButton('Cancel', 'cancel_auto', [], { icon: icon('close') }).wrap);
  box.hidden = false;
  announce(countdownText(shown, shown.delay));
  if (shown.delay > 0) timer = setInterval(tick, 1000);
}

// Where the banner lives: in the open panel, or in its own place above the screens.
function place(drawer) {
  const box = byId('countdown');
  if (drawer) drawer.hold(box);
  else if (box.parentNode !== byId('main')) byId('main').insertBefore(box, byId('update-banner'));
}

export function mountCountdown() {
  on('countdown', render);
  onDrawerChange(place);
  render();
}
