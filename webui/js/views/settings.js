// The settings panel: theme, destination, how files are saved on this PC, automatic backup of the
// phone in hand, start at login, updates. Every control shows the value the program answered,
// never the one sent: a change is sent, and the control is drawn again from the answer (or from
// the value before, with the failure's sentence beside it).

import { h, icon, fill, setText } from '../dom.js';
import { formatSize } from '../format.js';
import { state, on, changed } from '../store.js';
import { call } from '../transport.js';
import { actionButton } from '../action.js';
import { Drawer } from '../drawer.js';
import { shownPhone } from './topbar.js';
import { updateCard } from './update.js';
import { applyTheme } from '../theme.js';
import { COPY_PHASES } from './transfer.js';

let drawer = null;
let parts = null;

function refusalOf(error) {
  return error && error.message ? String(error.message) : 'Kestrelyn could not change that.';
}

// A control's row: the control, its label, a hint and the slot for a refusal.
function row(control, label, hint) {
  const note = h('p', { class: 'refusal', role: 'alert' });
  note.hidden = true;
  const hintText = hint ? h('p', { class: 'hint', id: `${control.id}-hint`, text: hint }) : null;
  if (hintText) control.setAttribute('aria-describedby', hintText.id);
  const wrap = h('div', { class: `setting ${control.type === 'checkbox' ? 'is-toggle' : ''}` },
    control.type === 'checkbox' ? control : null,
    h('div', { class: 'setting-text' }, h('label', { for: control.id, text: label }), hintText, note),
    control.type === 'checkbox' ? null : control);
  return { control, note, wrap, hint: hintText };
}

function toggle(id, label, hint) {
  return row(h('input', { type: 'checkbox', id, class: 'switch' }), label, hint);
}

// Sends one setting and draws the answer. `draft` is shown while the call runs (the theme
// recolours the page at once); the answer then wins.
async function send(part, name, value) {
  part.note.hidden = true;
  part.control.setAttribute('aria-busy', 'true');
  try {
    const answer = await call('set_setting', name, value);
    if (answer && typeof answer === 'object' && 'value' in answer) {
      state.settings = { ...state.settings, [name]: answer.value };
      if (answer.dest && typeof answer.dest === 'object') state.dest = answer.dest;
    }
  } catch (error) {
    part.note.textContent = refusalOf(error);
    part.note.hidden = false;
  } finally {
    part.control.removeAttribute('aria-busy');
    changed('settings', 'dest');
  }
}

// Calls that answer {ok: true, ...} or a refusal {ok: false, message}.
async function sendChoice(part, method, value, take) {
  part.note.hidden = true;
  part.control.setAttribute('aria-busy', 'true');
  try {
    const answer = await call(method, value);
    if (answer && answer.ok === false) {
      part.note.textContent = String(answer.message || 'Kestrelyn could not change that.');
      part.note.hidden = false;
    } else if (answer && typeof answer === 'object') {
      take(answer);
    }
  } catch (error) {
    part.note.textContent = refusalOf(error);
    part.note.hidden = false;
  } finally {
    part.control.removeAttribute('aria-busy');
    changed('settings');
  }
}

const TRAY_HINT = 'Only while automatic backup is on for an iPhone.';
const NO_TRAY_HINT = 'This desktop shows no tray icons, so closing the window quits Kestrelyn.';
const LOGIN_HINT = 'It starts in the tray, ready for automatic backup.';
// Started at login without a tray, the program runs without a window and says so in a notification.
const LOGIN_NO_TRAY_HINT = 'It starts without a window, ready for automatic backup, and tells you so in a notification. Start Kestrelyn again to open its window.';

const SIMPLE = [
  ['flatten', 'Save every file directly in the folder', "Off: keep the iPhone's folders (such as 100APPLE) inside it."],
  ['heic', 'Convert HEIC photos to JPEG on this PC', 'The copy on this PC becomes a JPEG that every program opens.'],
  ['delete_heic', 'Keep only the JPEG on this PC', 'After converting, the HEIC copy on this PC is removed. Your iPhone keeps its photo.'],
  ['report', 'Write a receipt of each copy', 'A CSV file in the folder that lists every file copied.'],
  ['autoscan', 'Scan an iPhone as soon as it is connected', ''],
  ['tray', 'Keep running in the tray when the window closes', TRAY_HINT],
  ['update_check', 'Check for updates automatically', ''],
];

function phoneKey(serial) {
  return String(serial ?? '').replace(/-/g, '').toLowerCase();
}

function autoBackupOn(phone) {
  const key = phone && phone.udid ? phoneKey(phone.udid) : '';
  const phones = state.settings.auto_backup && typeof state.settings.auto_backup === 'object' ? state.settings.auto_backup : {};
  return Boolean(key) && Object.keys(phones).some((serial) => phoneKey(serial) === key);
}

function build() {
  drawer = new Drawer('settings', 'Settings');
  const themes = [['dark', 'Dark'], ['light', 'Light']].map(([value, label]) => {
    const radio = h('input', { type: 'radio', name: 'theme', value, id: `theme-${value}` });
    return { radio, label: h('label', { class: 'segment', for: `theme-${value}` }, radio, h('span', { text: label })) };
  });
  const themeNote = h('p', { class: 'refusal', role: 'alert' });
  themeNote.hidden = true;
  parts = {
    themes: themes.map((t) => t.radio),
    themeNote,
    destLabel: h('p', { class: 'dest-label', id: 'dest-label' }),
    destPath: h('p', { class: 'hint dest-path', id: 'dest-path' }),
    destSpace: h('p', { class: 'hint', id: 'dest-space' }),
    destLocked: h('p', { class: 'hint', id: 'dest-locked', text: 'You can choose another folder when this copy has finished.' }),
    choose: actionButton('Choose…', 'choose_folder', [], {
      icon: icon('folder'),
      after: (dest) => {
        if (dest && typeof dest === 'object') state.dest = dest;
        changed('dest');
      },
    }),
    workers: row(h('select', { id: 'setting-workers', class: 'select' },
      [1, 2, 3, 4, 5, 6, 7, 8].map((n) => h('option', { value: String(n), text: String(n) }))),
    'Connections that copy at once', 'More can be faster over USB; 3 suits most iPhones.'),
    simple: Object.fromEntries(SIMPLE.map(([name, label, hint]) => [name, toggle(`setting-${name}`, label, hint)])),
    auto: toggle('setting-auto-backup', 'Back up this iPhone automatically', ''),
    login: toggle('setting-login', 'Start Kestrelyn when you log in', LOGIN_HINT),
    lastPhone: h('p', { class: 'hint', id: 'last-phone' }),
    update: h('div', { class: 'update-box', id: 'settings-update' }),
    check: actionButton('Check for updates', 'check_update', [], { icon: icon('refresh') }),
    version: h('p', { class: 'hint', id: 'settings-version' }),
  };

  for (const t of themes) {
    t.radio.addEventListener('change', () => {
      if (!t.radio.checked) return;
      applyTheme(t.radio.value);
      send({ control: t.radio, note: themeNote }, 'theme', t.radio.value);
    });
  }
  for (const [name] of SIMPLE) {
    const part = parts.simple[name];
    part.control.addEventListener('change', () => send(part, name, part.control.checked));
  }
  parts.workers.control.addEventListener('change', () => send(parts.workers, 'workers', Number(parts.workers.control.value)));
  parts.auto.control.addEventListener('change', () => sendChoice(parts.auto, 'set_auto_backup', parts.auto.control.checked, (answer) => {
    if (answer.phones && typeof answer.phones === 'object') state.settings = { ...state.settings, auto_backup: answer.phones };
  }));
  parts.login.control.addEventListener('change', () => sendChoice(parts.login, 'set_launch_at_login', parts.login.control.checked, (answer) => {
    state.launchAtLogin = answer.value === true;
  }));

  const section = (id, title, ...children) => h('section', { class: 'settings-section', 'aria-labelledby': id },
    h('h2', { id, text: title }), children);
  fill(drawer.body,
    section('settings-look', 'Look',
      h('div', { class: 'segments two', role: 'radiogroup', 'aria-label': 'Theme' }, themes.map((t) => t.label)), themeNote),
    section('settings-dest', 'Save to',
      h('div', { class: 'dest' }, h('div', { class: 'dest-text' }, parts.destLabel, parts.destPath, parts.destSpace), parts.choose.wrap),
      parts.destLocked),
    section('settings-copy', 'On this PC',
      parts.simple.flatten.wrap, parts.simple.heic.wrap, parts.simple.delete_heic.wrap, parts.simple.report.wrap, parts.workers.wrap,
      h('p', { class: 'settings-promise', text: 'Kestrelyn only reads from your iPhone: nothing on it is ever changed or deleted.' })),
    section('settings-auto', 'Automatic backup',
      parts.auto.wrap, parts.lastPhone, parts.simple.autoscan.wrap, parts.simple.tray.wrap, parts.login.wrap),
    section('settings-updates', 'Updates',
      parts.simple.update_check.wrap, parts.update, parts.check.wrap, parts.version));
}

function render() {
  if (!parts) return;
  const s = state.settings || {};
  for (const radio of parts.themes) radio.checked = radio.value === (s.theme === 'light' ? 'light' : 'dark');
  for (const [name] of SIMPLE) parts.simple[name].control.checked = Boolean(s[name]);
  // Keeping only the JPEG follows converting: without a conversion there is no JPEG to keep.
  parts.simple.delete_heic.control.disabled = !s.heic;
  parts.simple.delete_heic.wrap.classList.toggle('is-off', !s.heic);
  const workers = Math.min(8, Math.max(1, Math.trunc(Number(s.workers)) || 3));
  parts.workers.control.value = String(workers);

  const phone = shownPhone();
  const name = phone && phone.name ? String(phone.name) : '';
  setText(parts.auto.wrap.querySelector('label'), `Back up ${name || 'this iPhone'} automatically`);
  parts.auto.control.checked = autoBackupOn(phone);
  const last = s.last_phone ? `Last iPhone: ${s.last_phone}, over ${s.last_wifi ? 'Wi-Fi' : 'USB'}.` : '';
  setText(parts.lastPhone, last);
  parts.lastPhone.hidden = !last;
  parts.login.control.checked = state.launchAtLogin;
  // Without a tray the switch cannot keep anything running: say so where it is set.
  setText(parts.simple.tray.hint, state.noTray ? NO_TRAY_HINT : TRAY_HINT);
  parts.simple.tray.hint.classList.toggle('hint-note', state.noTray);
  setText(parts.login.hint, state.noTray ? LOGIN_NO_TRAY_HINT : LOGIN_HINT);
  setText(parts.version, state.version ? `Kestrelyn ${state.version}` : '');
  renderDest();
}

function renderDest() {
  if (!parts) return;
  const d = state.dest || {};
  setText(parts.destLabel, d.label || d.path || 'No folder chosen');
  setText(parts.destPath, d.path || '');
  const space = typeof d.free === 'number' && typeof d.total === 'number'
    ? `${formatSize(d.free)} free of ${formatSize(d.total)}${d.drive ? ` on ${d.drive}` : ''}`
    : 'Free space unknown';
  setText(parts.destSpace, space);
  // A run keeps the folder it started with; the program refuses a change until it ends.
  const running = COPY_PHASES.has(state.phase);
  parts.choose.button.disabled = running;
  parts.destLocked.hidden = !running;
}

export function openSettings(opener) {
  if (!parts) build();
  render();
  updateCard(parts.update, 'settings');
  drawer.show(opener);
}

export function mountSettings() {
  on('settings', render);
  on('dest', renderDest);
  on('device', render);
  on('library', render);
  on('phase', renderDest);
  on('update', () => parts && updateCard(parts.update, 'settings'));
}
