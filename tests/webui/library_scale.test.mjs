// A library of 30,000 items: the grid keeps only the rows near the viewport in the DOM while
// scrolling to the end, and the keyboard reaches the last item. The times are printed and
// written to figures/library.txt; they are figures, not asserted.

import { test } from 'node:test';
import { loadavg } from 'node:os';
import assert from 'node:assert/strict';
import { serverAndBrowser, openPage, waitFor, writeFigures } from './harness.mjs';
import { snapshot, readyDevice, bigLibrary } from './fixtures.mjs';

const COUNT = 30000;
const shared = serverAndBrowser();

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

test('30,000 items: bounded DOM while scrolling to the end, the keyboard reaches the last item', async () => {
  const library = bigLibrary(COUNT);
  const { page, problems } = await openPage(shared.browser, shared.server, {
    answers: { boot: snapshot({ phase: 'library', hasLibrary: true, device: readyDevice() }), library, want_thumbs: [] },
  });
  // Checked in every frame until the first cell is there: the time of the frame that paints it.
  const paint = await (await waitFor(page, () => {
    if (!document.querySelector('#grid .cell')) return false;
    return { frame: performance.now(), answer: window.__fake.answeredAt.library, boot: window.__fake.calls[0].at };
  })).jsonValue();

  // Scrolling, counting the grid's cells in every frame: a fast fling of 200 px a frame for
  // 300 frames (the frame times), then two screens a frame to the end (the DOM's bound).
  const scroll = await page.evaluate(() => new Promise((done) => {
    const scroller = document.getElementById('grid-scroller');
    const fling = [];
    const jump = [];
    let most = 0;
    let last = performance.now();
    function frame(now) {
      const times = fling.length < 300 ? fling : jump;
      times.push(now - last);
      last = now;
      most = Math.max(most, document.querySelectorAll('#grid .cell').length);
      const end = scroller.scrollHeight - scroller.clientHeight;
      if (scroller.scrollTop >= end - 1) {
        const ids = [...document.querySelectorAll('#grid .cell')].map((c) => Number(c.dataset.id));
        done({ fling: fling.slice(1), jump, most, lastId: Math.max(...ids) });
        return;
      }
      const step = times === fling ? 200 : 2 * scroller.clientHeight;
      scroller.scrollTop = Math.min(end, scroller.scrollTop + step);
      requestAnimationFrame(frame);
    }
    requestAnimationFrame(frame);
  }));
  const onScreen = await page.evaluate(() => {
    const scroller = document.getElementById('grid-scroller');
    return Math.ceil(scroller.clientHeight / 120) * Math.floor(scroller.clientWidth / 120);
  });
  // Bounded: the rows in view and two rows above and below, never the library.
  assert.ok(scroll.most <= onScreen + 4 * 10, `${scroll.most} cells in the DOM`);
  assert.equal(scroll.lastId, COUNT - 1, 'the end of the grid shows the last item');

  // The keyboard: Home, then End reaches the last item and focuses it.
  await page.locator('#grid-scroller').evaluate((s) => { s.scrollTop = 0; });
  await page.locator('#grid .cell').first().focus();
  await page.keyboard.press('Home');
  await page.keyboard.press('End');
  const focused = await page.evaluate(() => ({ id: document.activeElement.dataset.id, label: document.activeElement.getAttribute('aria-label') }));
  assert.equal(focused.id, String(COUNT - 1));
  assert.match(focused.label, new RegExp(`^${library.items[COUNT - 1][1]}, `));
  await page.keyboard.press('ArrowLeft');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.id), String(COUNT - 2));
  assert.ok(await page.locator('#grid .cell').count() <= onScreen + 4 * 10);

  // A filter over the whole library, from the click to the frame that shows it.
  const filterMs = await page.evaluate(() => new Promise((done) => {
    const start = performance.now();
    document.getElementById('kind-videos').click();
    requestAnimationFrame(() => done(performance.now() - start));
  }));
  assert.deepEqual(problems, []);

  const ms = (value) => `${value.toFixed(1)} ms`;
  const summary = (times) => {
    const sorted = [...times].sort((a, b) => a - b);
    return `${sorted.length} frames; frame time p50 ${ms(percentile(sorted, 0.5))}, p95 ${ms(percentile(sorted, 0.95))}, worst ${ms(sorted.at(-1))}`;
  };
  writeFigures('library.txt', [
    `Library of ${COUNT.toLocaleString('en-US')} items in headless Chromium (page served by ${shared.server.kind})`,
    `first grid paint: ${ms(paint.frame - paint.answer)} after the library answer, ${ms(paint.frame - paint.boot)} after the page's first call (boot)`,
    `scrolling at 200 px a frame: ${summary(scroll.fling)}`,
    `then to the end at two screens a frame: ${summary(scroll.jump)}`,
    `grid cells in the DOM while scrolling: at most ${scroll.most} (${onScreen} fit the viewport)`,
    `filter "Videos" over the whole library: ${ms(filterMs)} to the next frame`,
    `machine load average while measuring: ${loadavg()[0].toFixed(1)}`,
    '',
  ].join('\n'));
});
