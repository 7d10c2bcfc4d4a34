// Buttons that call the program: pending while the call runs, and a refusal's sentence shown
// next to the button that caused it (or in a slot of the caller's choice).

import { h, fill } from './dom.js';
import { call } from './transport.js';

// An action button with its message slot; `method` and `args` name the page call (`args` may be
// a function that gives them at the click). `failText` is shown when the call answers false, and
// above the reason of a refusal that names a path ({ok: false, message, path}: an opening that
// failed). `note` is the slot to use instead of one of its own below the button. `refusedIn`,
// when given, tells the state of the page the program's refusals depend on, as a text: a refusal
// shown in one state goes by `forgetStale()` once the state is another, its cause being gone.
export function actionButton(label, method, args = [], { primary = false, icon = null, after = null, failText = '', note = null, refusedIn = null } = {}) {
  const button = h('button', { type: 'button', class: primary ? 'button primary' : 'button' }, icon, h('span', { text: label }));
  const own = !note;
  if (own) {
    note = h('div', { class: 'refusal', role: 'alert' });
    note.hidden = true;
  }
  let shownIn = null;
  button.addEventListener('click', () => {
    if (button.disabled) return;
    run(button, note, method, typeof args === 'function' ? args() : args, after, failText).then(() => {
      shownIn = refusedIn && !note.hidden ? refusedIn() : null;
    });
  });
  const forgetStale = () => {
    if (shownIn !== null && !note.hidden && refusedIn() !== shownIn) note.hidden = true;
  };
  return { button, note, wrap: h('div', { class: 'action' }, button, own ? note : null), forgetStale };
}

// A refusal's sentence; with a path, the path as selectable text and the reason under it.
function showRefusal(note, answer, failText) {
  const message = String(answer.message || 'Kestrelyn could not do that.');
  if (typeof answer.path === 'string' && answer.path) {
    fill(note,
      h('p', { text: failText || 'Kestrelyn could not do that.' }),
      h('p', { class: 'refusal-path', text: answer.path }),
      h('p', { class: 'refusal-reason', text: message }));
  } else {
    fill(note, h('p', { text: message }));
  }
  note.hidden = false;
}

export function run(button, note, method, args, after, failText = '') {
  if (button.getAttribute('aria-busy') === 'true') return Promise.resolve();
  // aria-disabled rather than disabled, so that a keyboard user keeps the focus on the button.
  button.setAttribute('aria-busy', 'true');
  button.setAttribute('aria-disabled', 'true');
  note.hidden = true;
  return call(method, ...args).then((answer) => {
    if (answer && typeof answer === 'object' && answer.ok === false) {
      showRefusal(note, answer, failText);
    } else if (answer === false && failText) {
      showRefusal(note, { message: failText }, '');
    } else if (after) {
      after(answer);
    }
  }, (error) => {
    note.textContent = error && error.message ? String(error.message) : 'Kestrelyn could not do that.';
    note.hidden = false;
  }).finally(() => {
    button.removeAttribute('aria-busy');
    button.removeAttribute('aria-disabled');
  });
}
