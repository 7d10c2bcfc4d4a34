// The person's filter and chosen items, kept for a new page of this window: when the page is
// loaded again (its web process ended, or a reload), it shows the same filter and choice, so a
// Copy pressed next copies what they chose. They are kept in the page's session storage, which
// lives outside the page's process and goes with the window.
//
// A record names the program run (its token) and the library generation its ids belong to: ids
// are positions in one scan, so a record of another scan or another run is never applied. Ids the
// library no longer holds and filter values it no longer offers are dropped, never guessed.

import { pageToken } from './transport.js';
import { ALL } from './library.js';

const KEY = 'ky-choice';

// The chosen ids as runs [first, last] of consecutive ids, in row order (ascending ids).
function chosenRuns(library) {
  const runs = [];
  for (let i = 0; i < library.size; i += 1) {
    if (!library.chosen[i]) continue;
    const id = library.id[i];
    const last = runs[runs.length - 1];
    if (last && last[1] === id - 1) last[1] = id;
    else runs.push([id, id]);
  }
  return runs;
}

function storage() {
  try {
    return window.sessionStorage;
  } catch {
    return null; // storage refused: nothing is kept
  }
}

// Keeps the library's filter and choice. A record that cannot be written is left out: the choice
// then only lives in this page.
export function keepChoice(library) {
  const store = storage();
  const token = pageToken();
  if (!store || !token || !library) return;
  const record = { token, generation: library.generation, filter: library.filter, chosen: chosenRuns(library) };
  try {
    store.setItem(KEY, JSON.stringify(record));
  } catch {
    // Full or refused.
  }
}

function readRecord() {
  const store = storage();
  if (!store) return null;
  try {
    const record = JSON.parse(store.getItem(KEY) || 'null');
    return record && typeof record === 'object' ? record : null;
  } catch {
    return null;
  }
}

// The filter of `kept` that still applies to `library`: a year or month it no longer holds, or a
// kind it does not know, is dropped.
function filterFor(library, kept) {
  const filter = kept && typeof kept === 'object' ? kept : {};
  const years = library.years();
  const months = library.months();
  return {
    kind: filter.kind === 'photos' || filter.kind === 'videos' ? filter.kind : ALL,
    year: years.includes(filter.year) ? filter.year : null,
    month: months.includes(filter.month) ? filter.month : null,
  };
}

// Puts the kept filter and choice on a library that a new page has just loaded, when they were
// kept for this very library; answers whether it did.
export function restoreChoice(library) {
  const record = readRecord();
  const token = pageToken();
  if (!record || !token || record.token !== token || record.generation !== library.generation) return false;
  if (!Array.isArray(record.chosen)) return false;
  const runs = record.chosen
    .filter((run) => Array.isArray(run) && Number.isFinite(run[0]) && Number.isFinite(run[1]) && run[0] <= run[1])
    .sort((a, b) => a[0] - b[0]);
  // Both in ascending id order: one walk, linear in the library and the record.
  let r = 0;
  for (let i = 0; i < library.size; i += 1) {
    const id = library.id[i];
    while (r < runs.length && runs[r][1] < id) r += 1;
    library.chosen[i] = r < runs.length && runs[r][0] <= id ? 1 : 0;
  }
  library.applyFilter(filterFor(library, record.filter));
  return true;
}
