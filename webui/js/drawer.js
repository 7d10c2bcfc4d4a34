// Panels that slide over the page from the right (settings, activity): opening one takes the
// focus into it and keeps Tab inside; Esc, its close button or a click on the backdrop closes it
// and gives the focus back to the control that opened it.

import { h, icon } from './dom.js';

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex="0"], a[href]';

let openDrawer = null;
const watchers = [];

// `listener(drawer or null)` hears each time a panel opens or the open one closes.
export function onDrawerChange(listener) {
  watchers.push(listener);
}

function tell() {
  for (const listener of watchers) listener(openDrawer);
}

export class Drawer {
  constructor(id, title) {
    this.titleId = `${id}-title`;
    this.body = h('div', { class: 'drawer-body' });
    this.close = h('button', { type: 'button', class: 'button icon-only', 'aria-label': `Close ${title.toLowerCase()}` }, icon('close'));
    this.panel = h('div', { class: 'drawer-panel' },
      h('header', { class: 'drawer-head' }, h('h1', { id: this.titleId, text: title, tabindex: '-1' }), this.close),
      this.body);
    this.root = h('div', { class: 'drawer', id, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': this.titleId },
      h('div', { class: 'drawer-backdrop' }), this.panel);
    this.root.hidden = true;
    this.opener = null;
    this.close.addEventListener('click', () => this.hide());
    this.root.firstChild.addEventListener('click', () => this.hide());
    this.root.addEventListener('keydown', (event) => this.onKey(event));
    document.body.append(this.root);
  }

  get isOpen() {
    return !this.root.hidden;
  }

  // Puts `element` at the top of the panel, under its head, above what scrolls: a notice that must
  // stay in sight and in reach while the panel covers the page.
  hold(element) {
    if (element.parentNode !== this.panel) this.panel.insertBefore(element, this.body);
  }

  show(opener) {
    if (openDrawer && openDrawer !== this) openDrawer.hide(false);
    this.opener = opener || document.activeElement;
    this.root.hidden = false;
    openDrawer = this;
    document.body.classList.add('has-drawer');
    tell();
    this.root.querySelector(`#${this.titleId}`).focus();
  }

  hide(refocus = true) {
    if (this.root.hidden) return;
    this.root.hidden = true;
    if (openDrawer === this) openDrawer = null;
    document.body.classList.remove('has-drawer');
    tell();
    if (refocus && this.opener && this.opener.isConnected) this.opener.focus();
    this.opener = null;
  }

  onKey(event) {
    if (event.key === 'Escape') {
      event.preventDefault();
      this.hide();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = [...this.panel.querySelectorAll(FOCUSABLE)].filter((e) => e.offsetParent !== null && !(e.type === 'radio' && !e.checked));
    if (!focusable.length) return;
    const at = focusable.indexOf(document.activeElement);
    const inside = this.panel.contains(document.activeElement);
    if (event.shiftKey && at <= 0) {
      focusable[focusable.length - 1].focus();
      event.preventDefault();
    } else if (!event.shiftKey && (at === focusable.length - 1 || !inside)) {
      focusable[0].focus();
      event.preventDefault();
    }
  }
}
