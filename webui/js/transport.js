// The one way from the page to the program. A transport that a script set before app.js
// (the demo or a test: window.KY_TRANSPORT = {call(method, args), imageUrl?(route, id)}) wins;
// otherwise the web view's message handler carries {method, args}. Every call returns a promise.

export class NoTransport extends Error {
  constructor() {
    super('Kestrelyn cannot reach the program from this page. Open it from the Kestrelyn window.');
    this.name = 'NoTransport';
  }
}

function handler() {
  const webkit = window.webkit;
  return webkit && webkit.messageHandlers && webkit.messageHandlers.kestrelyn;
}

export function hasTransport() {
  const injected = window.KY_TRANSPORT;
  return Boolean((injected && typeof injected.call === 'function') || handler());
}

export function call(method, ...args) {
  const injected = window.KY_TRANSPORT;
  if (injected && typeof injected.call === 'function') {
    return Promise.resolve().then(() => injected.call(method, args));
  }
  const host = handler();
  if (host) return Promise.resolve().then(() => host.postMessage({ method, args }));
  return Promise.reject(new NoTransport());
}

let token = '';

export function setToken(value) {
  if (typeof value === 'string' && value) token = value;
}

// This run's token ('' until known): what belongs to this run of the program names it.
export function pageToken() {
  return token;
}

export function tokenFromPage() {
  const meta = document.querySelector('meta[name="ky-token"]');
  const value = meta ? meta.getAttribute('content') : '';
  return value && value !== '__TOKEN__' ? value : '';
}

// Address of a picture: route is "thumb", "large" or "saved"; `generation` is the library
// generation the item id belongs to. Ids are renumbered by every scan and reused by another
// phone, so the address names both: the web view keeps pictures by address, and an address never
// comes to mean another item. The demo draws its own.
export function imageUrl(route, generation, id) {
  const injected = window.KY_TRANSPORT;
  if (injected && typeof injected.imageUrl === 'function') return injected.imageUrl(route, id);
  const library = Number.isInteger(generation) && generation >= 0 ? generation : 0;
  return `/${route}/${encodeURIComponent(token)}/${library}/${encodeURIComponent(String(id))}`;
}
