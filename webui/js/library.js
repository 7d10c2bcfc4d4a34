// The library of one scan as the page holds it: the rows of `library`, their month groups, the
// filter and the choice. The rules are those of the classic window's catalog, so both interfaces
// behave alike: a new library starts with everything chosen; filters are type, year and month
// (a month alone keeps that month of every year, an undated item passes no date test) and never
// stack; acting on a partly chosen group chooses all of it, acting on a wholly chosen one clears
// it. Unlike the classic window, a filter only hides: what it hides keeps its choice, is counted
// apart (`hiddenChosen`) and is left out of a copy, which takes what is chosen and shown. Every
// operation is linear in the library's size.
//
// Items are held by index (their position in the rows); `id` maps back to the program's item_id.

import { UNDATED, monthKeyOf } from './format.js';

export const ALL = 'all';

export class Library {
  constructor(payload) {
    let rows = Array.isArray(payload && payload.items) ? payload.items : [];
    // The program sends the rows in item_id order, newest first; keep that order whatever comes.
    let sorted = true;
    for (let i = 1; i < rows.length && sorted; i += 1) sorted = rows[i - 1][0] < rows[i][0];
    if (!sorted) rows = rows.slice().sort((a, b) => a[0] - b[0]);

    const n = rows.length;
    this.size = n;
    this.id = new Float64Array(n);
    this.name = new Array(n);
    this.folder = new Array(n);
    this.bytes = new Float64Array(n);
    this.date = new Array(n);
    this.video = new Uint8Array(n);
    this.month = new Int32Array(n);
    this.saved = new Uint8Array(n);
    this.chosen = new Uint8Array(n);
    this.indexOf = new Map();
    const monthOfDate = new Map(); // many items share a day
    for (let i = 0; i < n; i += 1) {
      const row = rows[i];
      this.id[i] = Number(row[0]);
      this.name[i] = String(row[1] ?? '');
      this.folder[i] = String(row[2] ?? '');
      this.bytes[i] = Number(row[3]) || 0;
      this.date[i] = typeof row[4] === 'string' ? row[4] : '';
      this.video[i] = row[5] === 1 ? 1 : 0;
      let key = monthOfDate.get(this.date[i]);
      if (key === undefined) monthOfDate.set(this.date[i], (key = monthKeyOf(this.date[i])));
      this.month[i] = key;
      this.indexOf.set(this.id[i], i);
    }
    this.device = payload && payload.device ? payload.device : null;
    // Which library of the program these ids belong to, and which check the saved marks came from.
    this.generation = Number.isInteger(payload && payload.generation) ? payload.generation : 0;
    this.savedVersion = Number(payload && payload.savedVersion) || 0;
    this.setSaved(payload && payload.saved);

    // Month buckets: dated keys newest first, the undated bucket last; each in row order.
    const buckets = new Map();
    for (let i = 0; i < n; i += 1) {
      const key = this.month[i];
      let bucket = buckets.get(key);
      if (!bucket) buckets.set(key, (bucket = []));
      bucket.push(i);
    }
    this.monthKeys = [...buckets.keys()].sort((a, b) => {
      if (a === UNDATED) return 1;
      if (b === UNDATED) return -1;
      return b - a;
    });
    this.buckets = this.monthKeys.map((key) => Int32Array.from(buckets.get(key)));

    this.filter = { kind: ALL, year: null, month: null };
    this.groups = [];
    this.groupOf = new Int32Array(n).fill(-1);
    this.applyFilter(this.filter);
    this.chosen.fill(1);
    this.recount();
  }

  // The years and month numbers that the items carry, for the filter's choices.
  years() {
    const years = new Set();
    for (const key of this.monthKeys) if (key !== UNDATED) years.add(Math.floor(key / 100));
    return [...years].sort((a, b) => b - a);
  }

  months() {
    const months = new Set();
    for (const key of this.monthKeys) if (key !== UNDATED) months.add(key % 100);
    return [...months].sort((a, b) => a - b);
  }

  setSaved(ids) {
    this.saved.fill(0);
    if (!Array.isArray(ids)) return;
    for (const id of ids) {
      const index = this.indexOf.get(Number(id));
      if (index !== undefined) this.saved[index] = 1;
    }
  }

  passes(index, filter) {
    if (filter.kind === 'photos' && this.video[index]) return false;
    if (filter.kind === 'videos' && !this.video[index]) return false;
    const key = this.month[index];
    if (filter.year !== null && (key === UNDATED || Math.floor(key / 100) !== filter.year)) return false;
    if (filter.month !== null && (key === UNDATED || key % 100 !== filter.month)) return false;
    return true;
  }

  // Rebuilds the visible groups from every item (filters never stack); the choice stays as it was.
  applyFilter(filter) {
    this.filter = {
      kind: filter.kind === 'photos' || filter.kind === 'videos' ? filter.kind : ALL,
      year: Number.isInteger(filter.year) ? filter.year : null,
      month: Number.isInteger(filter.month) ? filter.month : null,
    };
    this.groupOf.fill(-1);
    this.groups = [];
    this.shown = 0;
    for (let b = 0; b < this.buckets.length; b += 1) {
      const bucket = this.buckets[b];
      const kept = [];
      for (let k = 0; k < bucket.length; k += 1) if (this.passes(bucket[k], this.filter)) kept.push(bucket[k]);
      if (!kept.length) continue;
      const group = { key: this.monthKeys[b], items: Int32Array.from(kept), chosen: 0, saved: 0, bytes: 0 };
      for (const index of kept) this.groupOf[index] = this.groups.length;
      this.groups.push(group);
      this.shown += kept.length;
    }
    this.recount();
  }

  isShown(index) {
    return this.groupOf[index] >= 0;
  }

  // Totals of the shown choice, of the chosen items the filters hide and of each shown group;
  // called after every change.
  recount() {
    let count = 0;
    let bytes = 0;
    let hidden = 0;
    for (const group of this.groups) {
      group.chosen = 0;
      group.saved = 0;
      group.bytes = 0;
    }
    for (let i = 0; i < this.size; i += 1) {
      const g = this.groupOf[i];
      if (g < 0) {
        hidden += this.chosen[i];
        continue;
      }
      const group = this.groups[g];
      group.bytes += this.bytes[i];
      if (this.saved[i]) group.saved += 1;
      if (this.chosen[i]) {
        group.chosen += 1;
        count += 1;
        bytes += this.bytes[i];
      }
    }
    this.chosenCount = count;
    this.chosenBytes = bytes;
    this.hiddenChosen = hidden;
  }

  // Chooses all of the given shown items unless all of them are chosen already; then clears them.
  toggle(indexes) {
    const shown = indexes.filter((index) => this.isShown(index));
    if (!shown.length) return;
    const value = shown.every((index) => this.chosen[index]) ? 0 : 1;
    for (const index of shown) this.chosen[index] = value;
    this.recount();
  }

  setChosen(indexes, value) {
    for (const index of indexes) if (this.isShown(index)) this.chosen[index] = value ? 1 : 0;
    this.recount();
  }

  // The three choices of the side panel act on what is shown and leave hidden items as they are.
  chooseAllShown() {
    for (let i = 0; i < this.size; i += 1) if (this.groupOf[i] >= 0) this.chosen[i] = 1;
    this.recount();
  }

  chooseNotSaved() {
    for (let i = 0; i < this.size; i += 1) if (this.groupOf[i] >= 0) this.chosen[i] = this.saved[i] ? 0 : 1;
    this.recount();
  }

  chooseNone() {
    for (let i = 0; i < this.size; i += 1) if (this.groupOf[i] >= 0) this.chosen[i] = 0;
    this.recount();
  }

  // What a copy takes: the chosen items the filters show, in library order.
  chosenIds() {
    const ids = [];
    for (let i = 0; i < this.size; i += 1) if (this.chosen[i] && this.groupOf[i] >= 0) ids.push(this.id[i]);
    return ids;
  }

  // After a quiet rescan the ids are new: keep the choice and filter of the items that stayed
  // (known by folder and name) and choose the ones that are new, as a new library would.
  takeChoiceFrom(previous) {
    const before = new Map();
    for (let i = 0; i < previous.size; i += 1) before.set(`${previous.folder[i]}/${previous.name[i]}`, previous.chosen[i]);
    for (let i = 0; i < this.size; i += 1) {
      const was = before.get(`${this.folder[i]}/${this.name[i]}`);
      this.chosen[i] = was === undefined || was === 1 ? 1 : 0;
    }
    this.applyFilter(previous.filter);
  }
}
