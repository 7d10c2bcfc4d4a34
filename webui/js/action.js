// Buttons that call the program: pending while the call runs, and a refusal's sentence shown
// next to the button that caused it.

import { h } from './dom.js';
import { call } from './transport.js';

// An action button with its message slot; `method` and `args` name the page call (`args` may be
// a function that gives them at the click). `failText` is shown when the call answers false.
export function actionButton(label, method, args = [], { primary = false, icon = null, after = null, failText = '' } = {}) {
  const button = h('button', { type: 'button', class: primary ? 'button primary' : 'button' }, icon, h('span', { text: label }));
  const note = h('p', { class: 'refusal', role: 'alert' });
  note.hidden = true;
  button.addEventListener('click', () => {
    if (button.disabled) return;
    run(button, note, method, typeof args === 'function' ? args() : args, after, failText);
  });
  return { button, note, wrap: h('div', { class: 'action' }, button, note) };
}

export function run(button, note, method, args, after, failText = '') {
  if (button.getAttribute('aria-busy') === 'true') return Promise.resolve();
  // aria-disabled rather than disabled, so that a keyboard user keeps the focus on the button.
  button.setAttribute('aria-busy', 'true');
  button.setAttribute('aria-disabled', 'true');
  note.hidden = true;
  return call(method, ...args).then((answer) => {
    if (answer && typeof answer === 'object' && answer.ok === false) {
      note.textContent = String(answer.message || 'Kestrelyn could not do that.');
      note.hidden = false;
    } else if (answer === false && failText) {
      note.textContent = failText;
      note.hidden = false;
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
