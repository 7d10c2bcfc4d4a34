import { launchBrowser } from './harness.mjs';
const browser = await launchBrowser();
const page = await browser.newPage();
await page.setContent('<p>x</p>');
const r = await page.evaluate(() => new Promise(done => { const d = []; let last = performance.now(); function f(t){ d.push(t-last); last=t; if (d.length < 120) requestAnimationFrame(f); else done(d.slice(1).sort((a,b)=>a-b)); } requestAnimationFrame(f); }));
console.log('p50', r[60], 'p95', r[113], 'max', r.at(-1));
await browser.close();
