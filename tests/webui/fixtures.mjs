// Snapshots, phones and libraries in the program's shapes, for the fake bridge to answer.

export const TOKEN = 'test-token-0123456789abcdef';

export function phone(overrides = {}) {
  return {
    udid: '00008030-001A2D3C0E82802E',
    transport: 'USB',
    name: 'Robin’s iPhone',
    model: 'iPhone 15 Pro',
    ios: '17.5.1',
    battery: 82,
    charging: true,
    storage: { total: 256e9, avail: 101.3e9, used: 154.7e9, percent_used: 60.4 },
    ...overrides,
  };
}

export function snapshot(overrides = {}) {
  return {
    phase: 'idle',
    device: { state: 'searching' },
    settings: { theme: 'dark' },
    dest: { path: '/home/robin/Pictures/Kestrelyn', label: 'Kestrelyn', drive: '/', free: 200e9, total: 500e9 },
    result: null,
    hasLibrary: false,
    token: TOKEN,
    refreshing: false,
    offline: false,
    launchAtLogin: false,
    log: '',
    version: '2.0.1',
    ...overrides,
  };
}

export function readyDevice(overrides = {}) {
  return { state: 'ready', device: phone(overrides), others: 0 };
}

// Rows [id, name, folder, size, date, kind] from [name, date, size, kind] in newest-first order.
export function rows(entries, folder = '100APPLE') {
  return entries.map(([name, date, size, kind], id) => [id, name, folder, size, date, kind]);
}

// A library of `count` items spread over months going back from `newest` (one per `perDay`),
// every seventh a video, the last `undated` without a date; newest first as the program sends.
export function bigLibrary(count, { undated = 10 } = {}) {
  const items = [];
  const day = new Date(Date.UTC(2025, 11, 31));
  for (let i = 0; i < count; i += 1) {
    const dated = i < count - undated;
    if (dated && i % 9 === 0 && i) day.setUTCDate(day.getUTCDate() - 1);
    const date = dated ? day.toISOString().slice(0, 10) : '';
    const video = i % 7 === 3 ? 1 : 0;
    const name = `IMG_${String(count - i).padStart(5, '0')}.${video ? 'MOV' : 'HEIC'}`;
    items.push([i, name, `${100 + Math.floor(i / 1000)}APPLE`, video ? 24e6 + i : 2.5e6 + i, date, video]);
  }
  return { items, saved: [], device: { udid: phone().udid, transport: 'USB', name: phone().name } };
}
