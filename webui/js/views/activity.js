// The activity panel: the program's activity lines as they come (the list keeps the last few
// thousand), the log file, help, the version and Quit.

import { h, icon, fill, setText } from '../dom.js';
import { state, on } from '../store.js';
import { actionButton } from '../action.js';
import { Drawer } from '../drawer.js';

export const LINES_KEPT = 3000;

let drawer = null;
let parts = null;
let total = 0; // every line the page has received

function build() {
  drawer = new Drawer('activity', 'Activity');
  // Its log shrinks and scrolls to leave the buttons whole (app.css).
  drawer.body.classList.add('activity-body');
  parts = {
    list: h('ol', { class: 'log-list', id: 'log-list', 'aria-label': 'Activity lines', tabindex: '0' }),
    empty: h('p', { class: 'hint', text: 'Nothing yet. What Kestrelyn does shows here.' }),
    openLog: actionButton('Open log', 'open_path', ['log'], { icon: icon('receipt'), failText: "Kestrelyn couldn't open its log." }),
    version: h('p', { class: 'hint', id: 'activity-version' }),
  };
  fill(drawer.body,
    h('div', { class: 'log-box' }, parts.empty, parts.list),
    h('div', { class: 'activity-actions' },
      parts.openLog.wrap,
      actionButton('Help', 'open_link', ['help'], { icon: icon('help'), failText: "Kestrelyn couldn't open the help page." }).wrap,
      actionButton('Quit Kestrelyn', 'quit', [], { icon: icon('quit') }).wrap),
    parts.version);
}

// New lines are appended; the oldest leave once the list holds more than it keeps.
function renderLog() {
  if (!parts) return;
  const lines = state.log;
  const fresh = Math.min(lines.length, state.logTotal - total);
  total = state.logTotal;
  const stick = parts.list.scrollTop + parts.list.clientHeight >= parts.list.scrollHeight - 4;
  const from = lines.length - fresh;
  for (let i = from; i < lines.length; i += 1) parts.list.append(h('li', { text: lines[i] }));
  while (parts.list.childElementCount > LINES_KEPT) parts.list.firstElementChild.remove();
  parts.empty.hidden = parts.list.childElementCount > 0;
  if (stick) parts.list.scrollTop = parts.list.scrollHeight;
}

function renderFacts() {
  if (!parts) return;
  parts.openLog.wrap.hidden = !state.logPath;
  setText(parts.version, state.version ? `Kestrelyn ${state.version}` : '');
}

export function openActivity(opener) {
  drawer.show(opener);
  parts.list.scrollTop = parts.list.scrollHeight;
}

export function mountActivity() {
  build();
  // The list fills from the start, so that it is whole when the panel opens.
  total = 0;
  renderLog();
  renderFacts();
  on('log', renderLog);
  on('settings', renderFacts);
}
