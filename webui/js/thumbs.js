// Which thumbnails the page may load. The program makes them on request: once scrolling settles
// the page names what is in view (want_thumbs, at most 200 ids); the ids it answers are cached
// and load at once, the others arrive later as "thumbs" events [id, large, ok]. A failed one
// (ok false) keeps its placeholder.

import { call } from './transport.js';

const LIMIT = 200;

export class Thumbs {
  constructor(onChange) {
    this.onChange = onChange; // (id, large) => void
    this.small = new Map(); // id -> true (ready) | false (failed)
    this.large = new Map();
    this.lastAsked = '';
  }

  clear() {
    this.small.clear();
    this.large.clear();
    this.lastAsked = '';
  }

  state(id, large = false) {
    const known = (large ? this.large : this.small).get(id);
    return known === undefined ? 'pending' : known ? 'ready' : 'failed';
  }

  // The complete set wanted now, in the order of the view; already known ones are left out.
  want(ids) {
    const wanted = ids.filter((id) => !this.small.has(id)).slice(0, LIMIT);
    const key = wanted.join(',');
    if (key === this.lastAsked) return Promise.resolve();
    this.lastAsked = key;
    return call('want_thumbs', wanted).then((cached) => this.mark(cached, false, true), () => {});
  }

  wantLarge(id) {
    if (this.large.has(id)) return Promise.resolve();
    return call('want_thumbs', [id], true).then((cached) => this.mark(cached, true, true), () => {});
  }

  mark(ids, large, ok) {
    if (!Array.isArray(ids)) return;
    for (const raw of ids) {
      const id = Number(raw);
      (large ? this.large : this.small).set(id, ok);
      this.onChange(id, large);
    }
  }

  // A "thumbs" event: entries [id, large, ok].
  receive(entries) {
    for (const entry of entries) {
      if (!Array.isArray(entry)) continue;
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
