// Which thumbnails the page may load. The program makes them on request: once scrolling settles
// the page names what is in view (want_thumbs, at most 200 ids); the ids it answers are cached
// and load at once, the others arrive later as "thumbs" events [id, large, ok, generation]. A
// failed one (ok false) keeps its placeholder. Ids belong to one library generation: every call
// names it, and an answer or an event of another generation is dropped.

import { call } from './transport.js';

const LIMIT = 200;

export class Thumbs {
  constructor(onChange) {
    this.onChange = onChange; // (id, large) => void
    this.small = new Map(); // id -> true (ready) | false (failed)
    this.large = new Map();
    this.lastAsked = '';
    this.generation = -1; // of the library these ids belong to
  }

  clear() {
    this.small.clear();
    this.large.clear();
    this.lastAsked = '';
    this.generation = -1;
  }

  state(id, large = false) {
    const known = (large ? this.large : this.small).get(id);
    return known === undefined ? 'pending' : known ? 'ready' : 'failed';
  }

  // The ids of a library other than the one known so far: nothing known holds for them.
  follow(generation) {
    if (generation === this.generation) return;
    this.clear();
    this.generation = generation;
  }

  // The complete set wanted now, in the order of the view; already known ones are left out.
  want(ids, generation) {
    this.follow(generation);
    const wanted = ids.filter((id) => !this.small.has(id)).slice(0, LIMIT);
    const key = wanted.join(',');
    if (key === this.lastAsked) return Promise.resolve();
    this.lastAsked = key;
    return call('want_thumbs', wanted, false, generation).then((cached) => this.mark(cached, false, generation), () => {});
  }

  wantLarge(id, generation) {
    this.follow(generation);
    if (this.large.has(id)) return Promise.resolve();
    return call('want_thumbs', [id], true, generation).then((cached) => this.mark(cached, true, generation), () => {});
  }

  mark(ids, large, generation) {
    if (!Array.isArray(ids) || generation !== this.generation) return;
    for (const raw of ids) {
      const id = Number(raw);
      (large ? this.large : this.small).set(id, true);
      this.onChange(id, large);
    }
  }

  // A "thumbs" event: entries [id, large, ok, generation]. One made for the library before may
  // come after the next one: its id names another item there.
  receive(entries) {
    for (const entry of entries) {
      if (!Array.isArray(entry) || entry[3] !== this.generation) continue;
      const id = Number(entry[0]);
      const large = Boolean(entry[1]);
      (large ? this.large : this.small).set(id, Boolean(entry[2]));
      this.onChange(id, large);
    }
  }

  // A picture the program answered but the browser could not show counts as failed.
  failed(id, large) {
    (large ? this.large : this.small).set(id, false);
    this.onChange(id, large);
  }
}
