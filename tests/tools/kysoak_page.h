#pragma once
// The page's side of the soak: function bodies for the window's script runner that act as a
// person does (clicks on what is shown) and that read what the page shows.

#include <string>

namespace ky::soak {

// Helpers every body starts with: `shown(element)`, `button(text)` (a shown button by its text or
// label), `click(text)` (clicks it, true when there was one) and `pick(list)` (one at random).
inline const std::string PAGE_HELPERS = R"JS(
const shown = (element) => Boolean(element) && !element.closest('[hidden]') && element.getClientRects().length > 0;
const button = (text) => [...document.querySelectorAll('button')].find((b) => shown(b) && !b.disabled &&
    (b.textContent.trim() === text || b.getAttribute('aria-label') === text));
const click = (text) => { const b = button(text); if (b) b.click(); return Boolean(b); };
const pick = (list) => list[Math.floor(Math.random() * list.length)];
)JS";

inline std::string body(const std::string& text) {
    return PAGE_HELPERS + text;
}

// What the page shows now, as {screen, phone, connected, cells, ready, lightbox, drawer, phase,
// refusal} (the sentence of a refused action, if one is shown).
// The top bar keeps the name of the phone a library came from; its detail ends with the connection.
inline const std::string WHAT_IS_SHOWN = body(R"JS(
const screens = ['device-view', 'scan-view', 'library-view', 'transfer-view', 'done-view'];
const drawer = ['settings', 'activity'].find((id) => shown(document.getElementById(id)?.querySelector('.drawer-panel')));
return {
  screen: screens.find((id) => !document.getElementById(id).hidden) || '',
  phone: document.querySelector('#phone .phone-name')?.textContent || '',
  connected: /(USB|Wi-Fi)$/.test(document.querySelector('#phone .phone-detail')?.textContent || ''),
  cells: document.querySelectorAll('#grid .cell').length,
  ready: [...document.querySelectorAll('#grid .cell.is-ready img')].filter((i) => i.complete && i.naturalWidth > 0).length,
  lightbox: !document.getElementById('lightbox').hidden,
  drawer: drawer || '',
  phase: document.getElementById('phase-label')?.textContent || '',
  refusal: [...document.querySelectorAll('.refusal')].filter(shown).map((r) => r.textContent).join(' '),
};
)JS");

inline const std::string CLICK_SCAN = body("return click('Scan') || click('Scan again');");

// Double-clicks a cell at random: its large view opens.
inline const std::string OPEN_LARGE_VIEW = body(R"JS(
const cells = [...document.querySelectorAll('#grid .cell')];
if (!cells.length) return false;
pick(cells).dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));
return true;
)JS");

inline const std::string LARGE_VIEW_SHOWS_A_PICTURE = body(R"JS(
const box = document.getElementById('lightbox');
return !box.hidden && [...box.querySelectorAll('img')].some((i) => i.complete && i.naturalWidth > 0);
)JS");

inline const std::string STEP_IN_LARGE_VIEW = body("return click(pick(['Next', 'Previous']));");

inline const std::string CLOSE_LARGE_VIEW = body(R"JS(
if (Math.random() < 0.5 && click('Close')) return true;
document.getElementById('lightbox').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
return true;
)JS");

// A new filter: a type, a year and a month at random, then a choice.
inline const std::string CHANGE_FILTER = body(R"JS(
const kind = pick(['all', 'all', 'photos', 'videos']);
document.querySelector(`label[for=kind-${kind}]`)?.click();
for (const id of ['filter-year', 'filter-month']) {
  const select = document.getElementById(id);
  if (!select || !shown(select) || !select.options.length) continue;
  select.value = pick([...select.options]).value;
  select.dispatchEvent(new Event('change', {bubbles: true}));
}
click(pick(['Choose all shown', 'Choose all shown', 'Choose not yet saved', 'Choose none']));
return kind;
)JS");

inline const std::string SHOW_EVERYTHING = body(R"JS(
document.querySelector('label[for=kind-all]')?.click();
for (const id of ['filter-year', 'filter-month']) {
  const select = document.getElementById(id);
  if (!select || select.value === '') continue;
  select.value = '';
  select.dispatchEvent(new Event('change', {bubbles: true}));
}
return click('Choose all shown');
)JS");

inline const std::string OPEN_SETTINGS = body("document.getElementById('open-settings').click(); return true;");
inline const std::string OPEN_ACTIVITY = body("document.getElementById('open-activity').click(); return true;");
inline const std::string CLICK_CHOOSE_FOLDER = body("return click('Choose…');");

// A setting a person changes on a whim: the theme or the number of connections.
inline const std::string CHANGE_A_SETTING = body(R"JS(
if (Math.random() < 0.5) {
  const other = document.querySelector('#theme-dark').checked ? 'light' : 'dark';
  document.querySelector(`label[for=theme-${other}]`).click();
  return 'theme ' + other;
}
const workers = document.getElementById('setting-workers');
workers.value = pick(['1', '2', '3', '4']);
workers.dispatchEvent(new Event('change', {bubbles: true}));
return 'workers ' + workers.value;
)JS");

inline const std::string CLOSE_DRAWER = body(R"JS(
if (click('Close settings') || click('Close activity')) return true;
document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));
return false;
)JS");

// The copy button of the top bar, when it may be clicked.
inline const std::string CLICK_COPY = body(R"JS(
const copy = [...document.querySelectorAll('#top-actions button.primary')].find((b) => shown(b) && !b.disabled);
if (copy) copy.click();
return Boolean(copy);
)JS");

inline std::string click_button(const std::string& text) {
    return body("return click('" + text + "');");
}

}  // namespace ky::soak
