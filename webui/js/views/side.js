// The side panel: the filters (type, year, month), what is chosen (count and size, and how many
// chosen items the filters hide), and the choices that act on everything shown. It can collapse
// to a narrow strip.

import { h, fill, byId, setText } from '../dom.js';
import { formatSize, groupDigits, monthName, plural } from '../format.js';
import { state, on } from '../store.js';
import { libraryView } from './library.js';
import { announce } from '../announce.js';

let parts = null;

function select(id, label, onchange) {
  const control = h('select', { id, class: 'select' });
  control.addEventListener('change', onchange);
  return { control, wrap: h('div', { class: 'field' }, h('label', { for: id, text: label }), control) };
}

function readFilter() {
  const kind = parts.kinds.find((radio) => radio.checked)?.value || 'all';
  const year = parts.year.control.value ? Number(parts.year.control.value) : null;
  const month = parts.month.control.value ? Number(parts.month.control.value) : null;
  return { kind, year, month };
}

function filterChanged() {
  if (!state.library) return;
  libraryView.setFilter(readFilter());
  announce(`${groupDigits(state.library.shown)} shown, ${groupDigits(state.library.chosenCount)} chosen`);
}

function chooseButton(label, action) {
  return h('button', {
    type: 'button',
    class: 'button quiet',
    onclick: () => {
      if (!state.library) return;
      action(state.library);
      libraryView.choiceChanged(true);
    },
  }, h('span', { text: label }));
}

function build() {
  const kinds = [['all', 'All'], ['photos', 'Photos'], ['videos', 'Videos']].map(([value, label]) => {
    const radio = h('input', { type: 'radio', name: 'kind', value, id: `kind-${value}` });
    radio.addEventListener('change', filterChanged);
    return { radio, label: h('label', { class: 'segment', for: `kind-${value}` }, radio, h('span', { text: label })) };
  });
  kinds[0].radio.checked = true;
  parts = {
    kinds: kinds.map((k) => k.radio),
    year: select('filter-year', 'Year', filterChanged),
    month: select('filter-month', 'Month', filterChanged),
    count: h('p', { class: 'choice-count', id: 'choice-count' }),
    detail: h('p', { class: 'choice-detail', id: 'choice-detail' }),
    hidden: h('p', { class: 'choice-hidden', id: 'choice-hidden' }),
    choose: [
      chooseButton('Choose all shown', (library) => library.chooseAllShown()),
      chooseButton('Choose not yet saved', (library) => library.chooseNotSaved()),
      chooseButton('Choose none', (library) => library.chooseNone()),
    ],
  };
  const content = byId('side-content');
  fill(content,
    parts.filters = h('section', { class: 'side-section', 'aria-labelledby': 'filters-title' },
      h('h2', { id: 'filters-title', text: 'Show' }),
      h('div', { class: 'segments', role: 'radiogroup', 'aria-label': 'Type' }, kinds.map((k) => k.label)),
      parts.year.wrap,
      parts.month.wrap),
    h('section', { class: 'side-section', 'aria-labelledby': 'choice-title' },
      h('h2', { id: 'choice-title', text: 'Chosen' }),
      parts.count,
      parts.detail,
      parts.hidden,
      parts.actions = h('div', { class: 'choice-actions' }, parts.choose)));

  const toggle = byId('side-toggle');
  toggle.addEventListener('click', () => {
    const collapsed = byId('side').classList.toggle('is-collapsed');
    toggle.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
    setText(toggle.querySelector('.side-toggle-text'), collapsed ? 'Show panel' : 'Hide panel');
    content.hidden = collapsed;
  });
}

function fillOptions(control, values, allLabel, label) {
  const current = control.value;
  fill(control, h('option', { value: '', text: allLabel }),
    ...values.map((value) => h('option', { value: String(value), text: label(value) })));
  control.value = values.map(String).includes(current) ? current : '';
}

function renderFilters() {
  const library = state.library;
  const filter = library ? library.filter : { kind: 'all', year: null, month: null };
  fillOptions(parts.year.control, library ? library.years() : [], 'All years', String);
  fillOptions(parts.month.control, library ? library.months() : [], 'All months', monthName);
  parts.year.control.value = filter.year === null ? '' : String(filter.year);
  parts.month.control.value = filter.month === null ? '' : String(filter.month);
  for (const radio of parts.kinds) radio.checked = radio.value === filter.kind;
  // Without a library there is nothing to filter or choose: only the note shows.
  parts.filters.hidden = !library || !library.size;
  parts.actions.hidden = !library || !library.size;
  renderChoice();
}

function renderChoice() {
  const library = state.library;
  if (!library) {
    setText(parts.count, 'No library yet');
    setText(parts.detail, 'Scan your iPhone to see its photos and videos here.');
    parts.hidden.hidden = true;
    return;
  }
  setText(parts.count, `${groupDigits(library.chosenCount)} chosen · ${formatSize(library.chosenBytes)}`);
  setText(parts.detail, `${groupDigits(library.shown)} of ${groupDigits(library.size)} shown`);
  // A copy takes only what is shown: the choice the filters hide is named, never dropped.
  const hidden = library.hiddenChosen;
  setText(parts.hidden, hidden
    ? `${plural(hidden, 'chosen item is', 'chosen items are')} hidden by the filters`
    : '');
  parts.hidden.hidden = !hidden;
}

export function mountSide() {
  build();
  on('library', renderFilters);
  on('choice', renderChoice);
  on('filter', renderChoice);
  renderFilters();
}
