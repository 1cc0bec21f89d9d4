// Takes the README's screenshot of the page in headless Chromium: the bundled sample made into a 4 x 3 stamp
// file in the page, then opened in it. Serves build/wasm/site (scripts/build-web builds it).
// Usage: node scripts/screenshot-web.mjs OUT.png
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'web/package.json'));
const puppeteer = require('puppeteer-core');
const out = path.resolve(process.argv[2] || 'web-screenshot.png');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krent-screenshot-'));

const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory',
  path.join(root, 'build/wasm/site'), '0'], { stdio: ['ignore', 'pipe', 'ignore'] });
const url = await new Promise((resolve) => {
  let text = '';
  server.stdout.on('data', (data) => {
    text += data;
    const port = /port (\d+)/.exec(text);
    if (port) resolve(`http://127.0.0.1:${port[1]}/`);
  });
});
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run', `--user-data-dir=${path.join(work, 'profile')}`],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 700 });
  const session = await page.createCDPSession();
  await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: work });
  await page.goto(url);
  const input = await page.$('input[type=file]');
  await input.uploadFile(path.join(root, 'resources/sample/sprites.png'));
  await page.waitForSelector('#make:not([hidden])');
  for (const [id, value] of [['#columns', 4], ['#rows', 3]]) {
    await page.click(id, { clickCount: 3 });
    await page.keyboard.type(String(value));
  }
  await page.click('#make-button');
  const tube = path.join(work, 'sprites.tub');
  while (!fs.existsSync(tube) || fs.existsSync(`${tube}.crdownload`)) await new Promise((r) => setTimeout(r, 100));
  await input.uploadFile(tube);
  await page.waitForSelector('article[aria-label="sprites.tub"] canvas.picture');
  await page.screenshot({ path: out, fullPage: true });
  console.log(out);
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
