// Browser tests of the page, in Debian's headless Chromium driven by puppeteer-core: a tube made by krent and a
// real sample open with the pixels and PNGs krent gives; tubes made from the bundled sample and from six
// pictures have the very bytes of `krent save` and `krent join`; the page's cells are krent split's and join
// back into their tube; refused files show their reason; the grid rules show live; a grid outside the range is
// neither drawn nor cut; failed reads and a broken core reach the status line; opened as a file, the page says
// how to serve it.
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

async function statusText(page) {
  return page.$eval('#status', (p) => p.textContent);
}

async function cardCount(page, name) {
  return page.$$eval(card(name), (cards) => cards.length);
}

// A copy of a krent tube whose tube block claims another grid: columns and rows follow the block's 10-byte
// header, its chunk size, the tube version and the step size.
function withGrid(tube, columns, rows) {
  const bytes = Buffer.from(tube);
  const at = bytes.indexOf(Buffer.from([0x7e, 0x42, 0x4b, 0x00, 11, 0]));
  if (at < 0) throw new Error('no tube block');
  bytes.writeInt32LE(columns, at + 20);
  bytes.writeInt32LE(rows, at + 24);
  return bytes;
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
  // Every file the page asks for is there, its icon included.
  page.on('response', (response) => check(response.status() < 400,
    `${response.url()} answered ${response.status()}`));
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
  const layeredFacts = await facts(page, path.basename(layered));
  check(layeredFacts.Layers === '4' && layeredFacts.Picture === 'merged from 4 layers',
    `${layered}: layers shown as "${layeredFacts.Layers}", picture as "${layeredFacts.Picture}"`);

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

  // A grid outside 1-50 read from a file: shown as outside, no line drawn, no cell cut, nothing downloaded.
  const spritesTube = fs.readFileSync(at('sprites.tub'));
  for (const [columns, rows] of [[4096, 4096], [2147483647, 1], [3, 51]]) {
    const name = `grid-${columns}x${rows}.tub`;
    fs.writeFileSync(at(name), withGrid(spritesTube, columns, rows));
    await upload(page, at(name));
    await page.waitForSelector(`${card(name)} canvas.picture`);
    const shown = await facts(page, name);
    check(shown.Grid.includes('outside the range of 1 to 50'), `${name}: grid shown as "${shown.Grid}"`);
    const lines = await page.$$eval(`${card(name)} svg line`, (all) => all.length);
    check(lines === 0, `${name}: ${lines} grid lines drawn`);
    await page.click(`${card(name)} .actions button:nth-child(2)`);
    await page.waitForFunction((zip) => document.getElementById('status').textContent.startsWith(`${zip}: `), {},
      `grid-${columns}x${rows}-cells.zip`);
    const said = await statusText(page);
    check(said.includes(`its grid of ${columns} × ${rows} is outside the range of 1 to 50`),
      `${name}: cutting its cells says "${said}"`);
    check(!fs.existsSync(path.join(downloads, `grid-${columns}x${rows}-cells.zip`)), `${name}: cells were cut`);
    // Removed, the card is gone.
    await page.click(`${card(name)} .remove`);
    check(await cardCount(page, name) === 0, `${name}: its card stays after Remove`);
  }

  // The core checks every buffer it is handed against the figures that come with it.
  const handedOver = await page.evaluate(async () => {
    const calls = [
      ['png', { pixels: new ArrayBuffer(10), width: 100, height: 100, channels: 4 }],
      ['png', { pixels: new ArrayBuffer(12), width: 1, height: 1, channels: 12 }],
      ['cells', { pixels: new ArrayBuffer(16), width: 4, height: 4, columns: 1, rows: 1, stem: 'x' }],
      ['save', { pictures: [{ pixels: new ArrayBuffer(64), width: -4, height: -4, channels: 4 }], columns: 1,
        rows: 1, frame: false, addAlpha: false }],
      ['join', { pictures: [{ pixels: new ArrayBuffer(4), width: 1, height: 1, channels: 4 },
        { pixels: new ArrayBuffer(4), width: 2, height: 1, channels: 4 }], frame: false }],
      ['plan', { shapes: [[0, 5, 4]], frame: false, columns: 1, rows: 1, addAlpha: false }],
    ];
    const said = [];
    for (const [op, message] of calls) {
      said.push(await run(op, message, [], () => {}).then((r) => `answered ${r.problem || 'in full'}`,
        (error) => error.message));
    }
    return said;
  });
  handedOver.forEach((said, i) => check(said.includes('the page handed over'), `bad buffer ${i}: "${said}"`));

  // A file that cannot be read once chosen (changed on disk since) is named on the status line, and the rest
  // of the batch still opens.
  await page.evaluate(() => document.body.append(Object.assign(document.createElement('input'),
    { type: 'file', id: 'probe', multiple: true, hidden: true })));
  fs.copyFileSync(at('sprites.tub'), at('changed.tub'));
  const spritesCards = await cardCount(page, 'sprites.tub');
  await (await page.$('#probe')).uploadFile(at('changed.tub'), at('sprites.tub'));
  // Asking for the size makes the browser take its snapshot of the file before the file changes.
  check(await page.evaluate(() => document.getElementById('probe').files[0].size) ===
    fs.statSync(at('sprites.tub')).size, 'changed.tub: chosen with its first size');
  fs.writeFileSync(at('changed.tub'), 'changed after it was chosen');
  await page.evaluate(() => {
    const files = document.getElementById('files');
    files.files = document.getElementById('probe').files;
    files.dispatchEvent(new Event('change'));
  });
  await expectRefusal(page, 'changed.tub', 'Not opened: cannot read it');
  await page.waitForFunction((n) => document.querySelectorAll('article[aria-label="sprites.tub"]').length === n, {},
    spritesCards + 1);
  await page.click(`${card('sprites.tub')} .remove`);
  check(await cardCount(page, 'sprites.tub') === spritesCards, 'sprites.tub: its card stays after Remove');

  // Made from the bundled sample: the bytes of krent save.
  await upload(page, sample);
  await page.waitForSelector('#make:not([hidden])');
  // The core answers each change of the form; the rule line is busy until it has.
  const answered = () => page.waitForSelector('#grid-rule:not([aria-busy])');
  const setGrid = async (columns, rows) => {
    for (const [id, value] of [['#columns', columns], ['#rows', rows]]) {
      await page.click(id, { clickCount: 3 });
      await page.keyboard.type(String(value));
    }
    await answered();
  };
  await setGrid(4, 3);
  const previewLines = await page.$$eval('#preview svg line', (all) => all.length);
  check(previewLines === 5 + 4, `the preview of a 4 x 3 cut draws ${previewLines} lines`);
  const cardsBeforeMaking = await cardCount(page, 'sprites.tub');
  await page.click('#make-button');
  const made = fs.readFileSync(await downloaded('sprites.tub'));
  check(made.equals(fs.readFileSync(at('sprites.tub'))), 'sprites.tub made in the page differs from krent save');
  // The made tube joins the opened ones.
  await page.waitForFunction((n) => document.querySelectorAll('article[aria-label="sprites.tub"]').length === n, {},
    cardsBeforeMaking + 1);

  // The tube values: made in the form, the bytes of krent save with the same options; shown on the card as
  // krent info prints them; the zip holds the cells in use; the hose is krent gih's; a hose opens as a tube.
  const valueOptions = ['--cells', '7', '--step', '37', '--placement', 'random', '--selection', 'angular'];
  krentOk('save', '--columns', '4', '--rows', '3', ...valueOptions, sample, at('seven.tub'));
  fs.copyFileSync(sample, at('leaves.png'));
  await page.click('#clear-pictures');
  await upload(page, at('leaves.png'));
  await page.waitForSelector('#make:not([hidden])');
  await setGrid(4, 3);
  await page.click('#cells', { clickCount: 3 });
  await page.keyboard.type('7');
  await page.click('#step', { clickCount: 3 });
  await page.keyboard.type('37');
  await page.select('#placement', '0');
  await page.select('#selection', '2');
  await answered();
  const sevenRule = await page.$eval('#grid-rule', (p) => p.textContent);
  check(sevenRule.startsWith('4 columns × 3 rows'), `a tube with its values: "${sevenRule}"`);
  // Clicked where it stands now: the preview below the form may still be moving it.
  await page.$eval('#make-button', (button) => button.click());
  check(fs.readFileSync(await downloaded('leaves.tub')).equals(fs.readFileSync(at('seven.tub'))),
    'a tube made in the page with its values differs from krent save with the same options');
  await page.waitForSelector(`${card('leaves.tub')} canvas.picture`, { timeout: 120000 });
  await page.click('#cells', { clickCount: 3 });
  await page.keyboard.type('13');
  await answered();
  const cellsRule = await page.$eval('#grid-rule', (p) => p.textContent);
  check(cellsRule.includes('a whole number from 1 to 12'), `13 cells of a 4 x 3 grid: "${cellsRule}"`);
  await page.click('#cells', { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.click('#step', { clickCount: 3 });
  await page.keyboard.type('100');
  await page.select('#placement', '1');
  await page.select('#selection', '1');
  await answered();
  await upload(page, at('seven.tub'));
  await page.waitForSelector(`${card('seven.tub')} canvas.picture`, { timeout: 120000 });
  const sevenFacts = await facts(page, 'seven.tub');
  const sevenInfo = runKrent('info', at('seven.tub')).stdout;
  for (const label of ['Cells', 'Step', 'Placement', 'Selection']) {
    const said = new RegExp(`${label.toLowerCase()}\\s+(.*)`).exec(sevenInfo)[1];
    check(sevenFacts[label] === said, `seven.tub: ${label} shown as "${sevenFacts[label]}", krent info says "${said}"`);
  }
  await page.click(`${card('seven.tub')} .actions button:nth-child(2)`);
  const sevenZip = unzipSync(fs.readFileSync(await downloaded('seven-cells.zip')));
  check(Object.keys(sevenZip).length === 7, `seven.tub: the zip holds ${Object.keys(sevenZip).length} cells, not 7`);
  await page.click(`${card('seven.tub')} .actions button:nth-child(4)`);
  krentOk('gih', at('seven.tub'), at('seven-krent.gih'));
  check(fs.readFileSync(await downloaded('seven.gih')).equals(fs.readFileSync(at('seven-krent.gih'))),
    'the hose of seven.tub from the page differs from krent gih');
  fs.copyFileSync(at('seven-krent.gih'), at('hose.gih'));
  await upload(page, at('hose.gih'));
  await page.waitForSelector(`${card('hose.gih')} canvas.picture`, { timeout: 120000 });
  const hoseFacts = await facts(page, 'hose.gih');
  check(hoseFacts.Cells === '7' && hoseFacts.Selection === 'angular' && hoseFacts.Grid === '4 columns × 3 rows',
    `hose.gih: shown as ${JSON.stringify(hoseFacts)}`);
  await page.click('#clear-pictures');
  await upload(page, sample);
  await page.waitForSelector('#make:not([hidden])');
  await answered();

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

  // A picture without transparency: Make waits for the tick box, which the rule names.
  execFileSync(testPng, ['make', '12', '12', '3', '1', at('opaque.png')]);
  await page.click('#clear-pictures');
  await upload(page, at('opaque.png'));
  await page.waitForSelector('#make:not([hidden])');
  await answered();
  const tickBox = await page.$eval('#add-alpha-label', (span) => span.textContent);
  const opaqueRule = await page.$eval('#grid-rule', (p) => p.textContent);
  check(tickBox !== '' && opaqueRule.includes(`“${tickBox}”`), `an opaque picture: "${opaqueRule}"`);
  check(await page.$eval('#make-button', (b) => b.disabled), 'an opaque picture can be made without the tick box');
  await page.click('#add-alpha');
  await answered();
  check(!(await page.$eval('#make-button', (b) => b.disabled)), 'an opaque picture is refused with the tick box');
  await page.click('#add-alpha');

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
  check(await page.$eval('#grid-fields', (f) => f.hidden), 'six pictures: the unused grid fields are shown');
  await page.click('#make-button');
  const joinedTube = await downloaded('join-0.tub');
  krentOk('join', ...six, at('joined.tub'));
  check(fs.readFileSync(joinedTube).equals(fs.readFileSync(at('joined.tub'))),
    'six pictures joined in the page differ from krent join');

  // A layered file's visible raster layers, sent to the make form from its card, join as krent join joins them.
  await page.click('#clear-pictures');
  await page.click(`${card(path.basename(layered))} .actions button:nth-child(4)`);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 4 &&
    document.getElementById('grid-rule').textContent.includes(' of '));
  await page.click('#make-button');
  krentOk('join', layered, at('layers.tub'));
  check(fs.readFileSync(await downloaded('01_quadrants.tub')).equals(fs.readFileSync(at('layers.tub'))),
    'the layers of a layered file joined in the page differ from krent join');

  // Cells of the page's zip record their tube's grid as krent split's do, byte for byte; joined back on the page
  // they give the grid they were cut from (not the 3 x 2 their count would take) and, for a picture that divides
  // evenly, the very tube, as krent join of them does.
  execFileSync(testPng, ['make', '12', '18', '4', '9', at('round.png')]);
  krentOk('save', '--columns', '2', '--rows', '3', at('round.png'), at('round.tub'));
  krentOk('split', '--out-dir', at('round-split'), at('round.tub'));
  await upload(page, at('round.tub'));
  await page.waitForSelector(`${card('round.tub')} canvas.picture`, { timeout: 60000 });
  await page.click(`${card('round.tub')} .actions button:nth-child(2)`);
  const roundZip = unzipSync(fs.readFileSync(await downloaded('round-cells.zip')));
  const roundCells = Object.keys(roundZip).sort();
  check(roundCells.join() === fs.readdirSync(at('round-split')).sort().join(),
    `round.tub: the zip holds ${roundCells.join()}, krent split writes ${fs.readdirSync(at('round-split'))}`);
  const pageCells = roundCells.map((name) => {
    check(Buffer.from(roundZip[name]).equals(fs.readFileSync(path.join(at('round-split'), name))),
      `round.tub: the page's ${name} differs from krent split's`);
    fs.mkdirSync(at('round-page'), { recursive: true });
    fs.writeFileSync(path.join(at('round-page'), name), roundZip[name]);
    return path.join(at('round-page'), name);
  });
  await page.click('#clear-pictures');
  await upload(page, ...pageCells);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 6 &&
    document.getElementById('grid-rule').textContent.includes(' of '));
  await answered();
  const roundRule = await page.$eval('#grid-rule', (p) => p.textContent);
  check(roundRule.startsWith('2 columns × 3 rows of 6 × 6 pixels'), `round.tub's cells: "${roundRule}"`);
  await page.click('#make-button');
  const roundBack = fs.readFileSync(await downloaded('round-1.tub'));
  check(roundBack.equals(fs.readFileSync(at('round.tub'))), 'round.tub: its cells joined in the page differ from it');
  krentOk('join', ...pageCells, at('round-joined.tub'));
  check(roundBack.equals(fs.readFileSync(at('round-joined.tub'))),
    "round.tub: its cells joined in the page differ from krent join's");

  // Nine 1 x 1 pictures make a frame (a frame's cells have no least size), byte for byte krent's; two make no
  // stamp, whose cells need 2 x 2 pixels.
  const dots = [];
  for (let i = 0; i < 9; ++i) {
    dots.push(at(`dot-${i}.png`));
    execFileSync(testPng, ['make', '1', '1', '4', String(i + 1), dots[i]]);
  }
  await page.click('input[name=kind][value=frame]');
  await page.click('#clear-pictures');
  await upload(page, ...dots);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 9);
  await answered();
  check(!(await page.$eval('#make-button', (b) => b.disabled)), 'nine 1 x 1 pictures make no frame');
  await page.click('#make-button');
  krentOk('join', '--frame', ...dots, at('dots.rfr'));
  check(fs.readFileSync(await downloaded('dot-0.rfr')).equals(fs.readFileSync(at('dots.rfr'))),
    'a frame joined in the page differs from krent join --frame');
  await page.click('#clear-pictures');
  await upload(page, dots[0], dots[1]);
  await page.waitForFunction(() => document.querySelectorAll('#pictures li').length === 2);
  await page.click('input[name=kind][value=stamp]');
  await answered();
  check(runKrent('join', dots[0], dots[1], at('dots.tub')).status !== 0, 'krent joins two 1 x 1 pictures');
  check(await page.$eval('#make-button', (b) => b.disabled), 'two 1 x 1 pictures make a stamp file');

  // Opened as a file, the page says how to serve it.
  const local = await browser.newPage();
  local.on('pageerror', (error) => fail(`page error from file://: ${error.message}`));
  await local.goto(`file://${path.resolve(site)}/index.html`);
  const notice = await local.waitForSelector('#notice:not([hidden])').then((e) => e.evaluate((p) => p.textContent));
  check(notice.includes('python3 -m http.server') && notice.includes('scripts/web'), `file://: "${notice}"`);
  await local.close();

  // A core that cannot load: the file waiting on it is refused and the status line says so.
  for (const [broken, breakIt] of [['krent_web.js', (file) => fs.rmSync(file)],
    ['krent_web.wasm', (file) => fs.truncateSync(file, 100)]]) {
    const copy = path.join(work, `without-${broken}`);
    fs.cpSync(site, copy, { recursive: true });
    breakIt(path.join(copy, broken));
    const brokenSite = await serve(copy);
    const brokenPage = await browser.newPage();
    try {
      await brokenPage.goto(brokenSite.url);
      await upload(brokenPage, sample);
      await expectRefusal(brokenPage, 'sprites.png', 'Not opened: ');
      const said = await statusText(brokenPage);
      check(said.startsWith('sprites.png: not opened: '), `without ${broken}: the status says "${said}"`);
    } finally {
      await brokenPage.close();
      brokenSite.server.kill();
    }
  }
} catch (error) {
  fail(error.stack || String(error));
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(profile, { recursive: true, force: true });
}

console.log(failures === 0 ? 'web tests passed' : `${failures} web test(s) failed`);
process.exit(failures === 0 ? 0 : 1);
