// The page's open and save times against native krent on the same files; see bench/web_speed.
// Usage: node web_speed.mjs KRENT KRENT_BASELINE SITE WORK
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, root, serve } from '../scripts/headless_page.mjs';

const [krent, baseline, site, workArg] = process.argv.slice(2);
const work = path.resolve(workArg);
const ROUNDS = 3;

// The site and the pictures served together, so that the page fetches the very files krent reads.
fs.rmSync(work, { recursive: true, force: true });
fs.mkdirSync(work, { recursive: true });
fs.cpSync(site, work, { recursive: true });

function digest(file) {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function milliseconds(program, args) {
  const start = process.hrtime.bigint();
  execFileSync(program, args, { stdio: 'ignore' });
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// The best of a few rounds: the machine is shared, and the best round is the one least disturbed.
function best(times) {
  return Math.min(...times);
}

const { server, url } = await serve(work);
const profile = fs.mkdtempSync(path.join(work, 'profile-'));
const browser = await launchChromium(profile);
try {
  const page = await browser.newPage();
  await page.goto(url);
  for (const kind of ['sprites', 'noise']) {
    const picture = path.join(work, `${kind}.png`);
    const tube = path.join(work, `${kind}.tub`);
    execFileSync(baseline, ['make', kind, '4096', path.join(root, 'resources/sample/sprites.png'), picture]);
    const native = { save: [], open: [] };
    for (let r = 0; r < ROUNDS; ++r) {
      native.save.push(milliseconds(krent, ['save', '--columns', '16', '--rows', '16', picture, tube]));
      native.open.push(milliseconds(krent, ['open', tube, path.join(work, `${kind}-back.png`)]));
    }
    // In the page, each job runs in the worker as the buttons run it; the file is fetched before the clock
    // starts, as a picked file is already in memory.
    const web = await page.evaluate(async (name, rounds) => {
      const times = { save: [], open: [], openPng: [], digest: '' };
      const fetchBytes = async (file) => (await fetch(file)).arrayBuffer();
      // The tube's values as the make form first offers them: the core's defaults, no cell count typed.
      const rules = await run('rules', {}, [], () => {});
      const values = {
        cells: NaN, step: rules.defaultStep, placement: rules.defaultPlacement, selection: rules.defaultSelection,
      };
      for (let r = 0; r < rounds; ++r) {
        let bytes = await fetchBytes(`${name}.png`);
        let start = performance.now();
        const png = await run('open', { bytes }, [bytes], () => {});
        const made = await run('save', {
          pictures: [{ pixels: png.bytes.buffer, width: png.width, height: png.height, channels: png.channels }],
          columns: 16, rows: 16, frame: false, addAlpha: false, values,
        }, [png.bytes.buffer], () => {});
        times.save.push(performance.now() - start);
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', made.bytes));
        times.digest = Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');

        bytes = await fetchBytes(`${name}.tub`);
        start = performance.now();
        const opened = await run('open', { bytes }, [bytes], () => {});
        times.open.push(performance.now() - start);
        await run('png', { pixels: opened.bytes.buffer, width: opened.width, height: opened.height, channels: 4 },
          [opened.bytes.buffer], () => {});
        times.openPng.push(performance.now() - start);
      }
      return times;
    }, kind, ROUNDS);
    const size = fs.statSync(picture).size;
    const ratio = (a, b) => (a / b).toFixed(2);
    console.log(`== ${kind}, 4096 x 4096, ${size} bytes of PNG, best of ${ROUNDS}`);
    console.log(`save  krent ${best(native.save).toFixed(0)} ms   page ${best(web.save).toFixed(0)} ms   ` +
      `(${ratio(best(web.save), best(native.save))} x native; the same bytes as krent's: ${web.digest === digest(tube)})`);
    console.log(`open  krent ${best(native.open).toFixed(0)} ms   page ${best(web.openPng).toFixed(0)} ms ` +
      `(${ratio(best(web.openPng), best(native.open))} x native), of which the tube alone ${best(web.open).toFixed(0)} ms`);
  }
} finally {
  await browser.close();
  server.kill();
}
