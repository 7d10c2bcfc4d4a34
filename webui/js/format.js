// Number, size and date texts of the page. Sizes are decimal (1 KB = 1,000 bytes), as the
// phone's own storage figures are, with one decimal.

const grouping = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

export function groupDigits(n) {
  return grouping.format(Number(n) || 0);
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes) {
  let value = Number(bytes) || 0;
  if (value < 1000) return `${groupDigits(value)} B`;
  let unit = -1;
  while (value >= 999.95 && unit < UNITS.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${UNITS[unit]}`;
}

const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
  'September', 'October', 'November', 'December'];

export function monthName(month) {
  return MONTHS[month - 1] || '';
}

// Key of a month group: year * 100 + month, or -1 for the items without a date.
export const UNDATED = -1;

export function monthKeyOf(isoDate) {
  if (typeof isoDate !== 'string' || isoDate.length < 7) return UNDATED;
  const year = Number(isoDate.slice(0, 4));
  const month = Number(isoDate.slice(5, 7));
  if (!Number.isInteger(year) || !Number.isInteger(month) || month < 1 || month > 12) return UNDATED;
  return year * 100 + month;
}

export function monthTitle(key) {
  if (key === UNDATED) return 'Unknown date';
  return `${monthName(key % 100)} ${Math.floor(key / 100)}`;
}

export function formatDate(isoDate) {
  const key = monthKeyOf(isoDate);
  if (key === UNDATED) return 'Unknown date';
  const day = Number(isoDate.slice(8, 10));
  return `${day} ${monthName(key % 100)} ${Math.floor(key / 100)}`;
}

export function plural(n, one, many) {
  return `${groupDigits(n)} ${n === 1 ? one : many}`;
}

// A span of seconds as the clock writes it: 0:42, 12:05, 1:02:03.
export function formatDuration(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

export function formatSpeed(bytesPerSecond) {
  return `${formatSize(bytesPerSecond)}/s`;
}
