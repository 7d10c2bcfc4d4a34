// What the browser painted, as pixels: a screenshot of the page decoded here (8-bit RGB or RGBA
// PNG, as Chromium writes it), and the colour of a point of it, for the tests whose fault is a
// picture. Points are in CSS pixels; the page is shot at a device scale factor of 1.

import { inflateSync } from 'node:zlib';

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// {width, height, channels, data} of a non-interlaced 8-bit RGB or RGBA PNG.
export function decodePng(buffer) {
  let at = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString('latin1', at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error('an unexpected PNG');
      channels = colour === 6 ? 4 : 3;
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const data = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x += 1) {
      const left = x >= channels ? data[y * stride + x - channels] : 0;
      const up = y > 0 ? data[(y - 1) * stride + x] : 0;
      const corner = y > 0 && x >= channels ? data[(y - 1) * stride + x - channels] : 0;
      const predicted = [0, left, up, (left + up) >> 1, paeth(left, up, corner)][filter];
      data[y * stride + x] = (line[x] + predicted) & 0xff;
    }
  }
  return { width, height, channels, data };
}

// A screenshot of the page as it is painted now.
export async function painted(page) {
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  return decodePng(await page.screenshot({ type: 'png' }));
}

// The mean [r, g, b] of the square of `radius` pixels around (x, y).
export function around(shot, x, y, radius = 3) {
  const sum = [0, 0, 0];
  let count = 0;
  for (let py = Math.round(y) - radius; py <= Math.round(y) + radius; py += 1) {
    for (let px = Math.round(x) - radius; px <= Math.round(x) + radius; px += 1) {
      if (px < 0 || py < 0 || px >= shot.width || py >= shot.height) continue;
      const at = (py * shot.width + px) * shot.channels;
      for (let i = 0; i < 3; i += 1) sum[i] += shot.data[at + i];
      count += 1;
    }
  }
  if (!count) throw new Error(`(${x}, ${y}) lies outside the screenshot`);
  return sum.map((value) => Math.round(value / count));
}

// Whether two colours are alike within `slack` on every channel (JPEG moves plain colours a little).
export function alike(a, b, slack = 40) {
  return a.every((value, i) => Math.abs(value - b[i]) <= slack);
}
