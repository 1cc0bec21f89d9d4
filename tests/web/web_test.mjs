// Browser tests of the page, in Debian's headless Chromium driven by puppeteer-core: a tube made by krent and a
// real sample open with the pixels and PNGs krent gives; tubes made from the bundled sample and from six
// pictures have the very bytes of `krent save` and `krent join`; refused files show their reason; the grid
// rules show live.
// Usage: node web_test.mjs KRENT TEST_PNG SITE WORK
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { launchChromium, requireFromWeb, root, serve } from '../../scripts/headless_page.mjs';

const { PNG } = requireFromWeb('pngjs');
const { unzipSync } = requireFromWeb('fflate');

const [krent, testPng, site, workArg] = process.argv.slice(2);
const work = path.resolve(workArg);
const sample = path.join(root, 'resources/sample/sprites.png');
const realSample = path.join(root, 'tests/data/samples/11_version_six.pspimage');
const MAX_PIXELS = 16384 * 16384;

let failures = 0;
function fail(message) {
  console.error(`FAIL: ${message}`);
  failures += 1;
}
function check(condition, message) {
  if (!condition) fail(message);
}

fs.rmSync(work, { recursive: true, force: true });
const downloads = path.join(work, 'downloads');
fs.mkdirSync(downloads, { recursive: true });
const at = (name) => path.join(work, name);

function runKrent(...args) {
  return spawnSync(krent, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}
function krentOk(...args) {
  const run = runKrent(...args);
  if (run.status !== 0) throw new Error(`krent ${args.join(' ')}: ${run.stderr}`);
}
function samePng(a, b) {
  return spawnSync(testPng, ['same', a, b], { stdio: 'ignore' }).status === 0;
}
function readPng(file) {
  return PNG.sync.read(fs.readFileSync(file), { skipRescale: true });
}

// A PNG whose header alone claims width x height pixels.
function pngHeaderOnly(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', Buffer.alloc(0)), chunk('IEND', Buffer.alloc(0))]);
}

// Waits for a finished download named `name` and answers its path.
async function downloaded(name, timeout = 60000) {
  const file = path.join(downloads, name);
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    if (fs.existsSync(file) && !fs.existsSync(`${file}.crdownload`)) return file;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${name} was not downloaded`);
}

async function upload(page, ...files) {
  await (await page.$('input[type=file]')).uploadFile(...files);
}

function card(name) {
  return `article[aria-label="${name}"]`;
}

async function facts(page, name) {
  return page.$eval(card(name), (article) => Object.fromEntries(
    [...article.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent])));
}

// The picture canvas of a card as the page shows it. Canvases keep premultiplied colour: exact where opaque,
// within a rounding step where partly transparent, and nothing under alpha 0.
async function compareCanvas(page, name, referencePng) {
  const shown = await page.$eval(`${card(name)} canvas.picture`, (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    return { width: data.width, height: data.height, pixels: Array.from(data.data) };
  });
  const reference = readPng(referencePng);
  if (shown.width !== reference.width || shown.height !== reference.height) {
    fail(`${name}: canvas is ${shown.width} x ${shown.height}, krent open gives ${reference.width} x ${reference.height}`);
    return;
  }
  let wrong = 0;
  for (let i = 0; i < shown.pixels.length; i += 4) {
    const alpha = reference.data[i + 3];
    if (shown.pixels[i + 3] !== alpha) {
      wrong += 1;
      continue;
    }
    if (alpha === 0) continue;
    const tolerance = alpha === 255 ? 0 : Math.ceil(255 / alpha);
    for (let c = 0; c < 3; ++c) if (Math.abs(shown.pixels[i + c] - reference.data[i + c]) > tolerance) wrong += 1;
  }
  check(wrong === 0, `${name}: ${wrong} canvas samples differ from krent open`);
}

// Opens a tube in the page and checks it against krent: facts, canvas, picture PNG, thumbnail PNG, cells.
async function checkOpenedTube(page, tubePath, columns, rows) {
  const name = path.basename(tubePath);
  const stem = name.replace(/\.[^.]*$/, '');
  const reference = at(`${stem}-krent.png`);
  krentOk('open', tubePath, reference);
  await upload(page, tubePath);
  await page.waitForSelector(`${card(name)} canvas.picture`, { timeout: 120000 });
  const shown = await facts(page, name);
  const size = readPng(reference);
  check(shown.Size === `${size.width} × ${size.height} pixels`, `${name}: size shown as ${shown.Size}`);
  const info = runKrent('info', tubePath).stdout;
  const grid = /grid\s+(.*)/.exec(info)[1].replace(' x ', ' × ');
  check(shown.Grid === grid, `${name}: grid shown as "${shown.Grid}", krent info says "${grid}"`);
  const version = /version\s+(\S+)/.exec(info)[1];
  check(shown.Version === version, `${name}: version shown as ${shown.Version}, krent info says ${version}`);
  await compareCanvas(page, name, reference);

  await page.click(`${card(name)} .actions button:nth-child(1)`);
  check(samePng(await downloaded(`${stem}.png`), reference), `${name}: downloaded PNG differs from krent open`);

  if (shown.Thumbnail !== 'none') {
    const thumbnail = at(`${stem}-thumbnail-krent.png`);
    krentOk('thumbnail', tubePath, thumbnail);
    await page.click(`${card(name)} .actions button:nth-child(3)`);
    check(samePng(await downloaded(`${stem}-thumbnail.png`), thumbnail), `${name}: thumbnail differs from krent's`);
  }

  await page.click(`${card(name)} .actions button:nth-child(2)`);
  const zip = unzipSync(fs.readFileSync(await downloaded(`${stem}-cells.zip`)));
  const names = Object.keys(zip).sort();
  check(names.length === columns * rows, `${name}: the zip holds ${names.length} cells, not ${columns * rows}`);
  // The last cell, cut from krent's picture, against the zip's.
  const last = PNG.sync.read(Buffer.from(zip[names[names.length - 1]]), { skipRescale: true });
  const cellWidth = Math.floor(size.width / columns), cellHeight = Math.floor(size.height / rows);
  check(last.width === cellWidth && last.height === cellHeight, `${name}: a cell is ${last.width} x ${last.height}`);
  let same = true;
  for (let y = 0; y < cellHeight && same; ++y) {
    const from = (((rows - 1) * cellHeight + y) * size.width + (columns - 1) * cellWidth) * 4;
    same = Buffer.compare(size.data.subarray(from, from + cellWidth * 4),
      Buffer.from(last.data.subarray(y * cellWidth * 4, (y + 1) * cellWidth * 4))) === 0;
  }
  check(same, `${name}: the last cell's pixels differ from krent's picture`);
}

async function expectRefusal(page, name, words) {
  const reason = await page.waitForSelector(`${card(name)} .reason`, { timeout: 60000 })
    .then((e) => e.evaluate((p) => p.textContent));
  check(reason.includes(words), `${name}: refusal reads "${reason}", expected it to say "${words}"`);
}

// The page's own server, as scripts/web runs it.
const { server, url } = await serve(site);
const profile = fs.mkdtempSync(path.join(work, 'profile-'));
const browser = await launchChromium(profile);
try {
  const page = await browser.newPage();
  page.on('pageerror', (error) => fail(`page error: ${error.message}`));
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
  await page.goto(url);

  // A tube made by krent.
  krentOk('save', '--columns', '4', '--rows', '3', sample, at('sprites.tub'));
  await checkOpenedTube(page, at('sprites.tub'), 4, 3);

  // A real file: compared with krent once the reader takes it, else refused with the reader's reason.
  const real = runKrent('info', realSample);
  if (real.status === 0) {
    const grid = /grid\s+(\d+) columns? x (\d+) rows?/.exec(real.stdout);
    await checkOpenedTube(page, realSample, grid ? Number(grid[1]) : 1, grid ? Number(grid[2]) : 1);
  } else {
    await upload(page, realSample);
    await expectRefusal(page, path.basename(realSample), 'Not opened: ');
  }

  // A layered file opens as its layers merged, as krent opens it.
  const layered = path.join(root, 'tests/data/samples/01_quadrants.pspimage');
  await checkOpenedTube(page, layered, 1, 1);

  // Refused files, each with the reason krent gives: here a layer that blends in soft light mode in a file
  // whose composite is no longer marked as one.
  fs.writeFileSync(at('notes.tub'), 'not a tube at all\n');
  const soft = Buffer.from(fs.readFileSync(layered));
  soft[soft.indexOf('green_spectrum') + 14 + 1 + 32 + 1] = 12;
  const attributes = Buffer.from([0x7e, 0x42, 0x4b, 0x00, 0x11, 0x00]);
  soft[soft.indexOf(attributes, soft.indexOf(attributes) + 1) + 10 + 22] = 7;
  fs.writeFileSync(at('soft-light.psp'), soft);
  for (const refused of [at('notes.tub'), at('soft-light.psp')]) {
    const said = runKrent('info', refused);
    const reason = said.stderr.trim().split(': ').slice(2).join(': ');
    check(said.status !== 0 && reason !== '', `krent info gives no reason to refuse ${refused}`);
    await upload(page, refused);
    await expectRefusal(page, path.basename(refused), `Not opened: ${reason}`);
  }
  fs.writeFileSync(at('huge.png'), pngHeaderOnly(20000, 20000));
  await upload(page, at('huge.png'));
  await expectRefusal(page, 'huge.png',
    `picture too large: 20000 x 20000 pixels is more than the limit of ${MAX_PIXELS} pixels`);

  // Made from the bundled sample: the bytes of krent save.
  await upload(page, sample);
  await page.waitForSelector('#make:not([hidden])');
  const setGrid = async (columns, rows) => {
    for (const [id, value] of [['#columns', columns], ['#rows', rows]]) {
      await page.click(id, { clickCount: 3 });
      await page.keyboard.type(String(value));
    }
  };
  await setGrid(4, 3);
  await page.click('#make-button');
  const made = fs.readFileSync(await downloaded('sprites.tub'));
  check(made.equals(fs.readFileSync(at('sprites.tub'))), 'sprites.tub made in the page differs from krent save');

  // The 2 x 2 cell rule, live: 288 rows of pixels take at most 144 rows of cells, but the grid ends at 50.
  await setGrid(50, 50);
  check(!(await page.$eval('#make-button', (b) => b.disabled)), 'a 50 x 50 grid of sprites.png is refused');
  execFileSync(testPng, ['make', '10', '10', '4', '1', at('small.png')]);
  await page.click('#clear-pictures');
  await upload(page, at('small.png'));
  await page.waitForSelector('#make:not([hidden])');
  await setGrid(6, 5);
  const rule = await page.$eval('#grid-rule', (p) => p.textContent);
  check(rule.includes('each cell needs at least 2 × 2 pixels'), `the 2 x 2 rule is not shown: "${rule}"`);
  check(await page.$eval('#make-button', (b) => b.disabled), 'a grid with cells under 2 x 2 can be made');

  // Six pictures join 3 x 2.
  const six = [];
  for (let i = 0; i < 6; ++i) {
    six.push(at(`join-${i}.png`));
    execFileSync(testPng, ['make', String(8 + i), String(10 - i), '4', String(i + 2), six[i]]);
  }
  await page.click('#clear-pictures');
  await upload(page, ...six);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 6 &&
    document.getElementById('grid-rule').textContent.includes(' of '));
  const joined = await page.$eval('#grid-rule', (p) => p.textContent);
  check(joined.startsWith('3 columns × 2 rows of 13 × 10 pixels'), `six pictures: "${joined}"`);
  await page.click('#make-button');
  const joinedTube = await downloaded('join-0.tub');
  krentOk('join', ...six, at('joined.tub'));
  check(fs.readFileSync(joinedTube).equals(fs.readFileSync(at('joined.tub'))),
    'six pictures joined in the page differ from krent join');
} catch (error) {
  fail(error.stack || String(error));
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(failures === 0 ? 'web tests passed' : `${failures} web test(s) failed`);
process.exit(failures === 0 ? 0 : 1);
