// Takes the README's screenshot of the page in headless Chromium: the bundled sample made into a 4 x 3 stamp
// file in the page, which opens it. Serves build/wasm/site (scripts/build-web builds it).
// Usage: node scripts/screenshot-web.mjs OUT.png
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { launchChromium, root, serve } from './headless_page.mjs';

const out = path.resolve(process.argv[2] || 'web-screenshot.png');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krent-screenshot-'));

const { server, url } = await serve(path.join(root, 'build/wasm/site'));
const browser = await launchChromium(path.join(work, 'profile'));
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
  // The core answers the grid; the made tube then opens in the page by itself.
  await page.waitForSelector('#grid-rule:not([aria-busy])');
  await page.click('#make-button');
  await page.waitForSelector('article[aria-label="sprites.tub"] canvas.picture');
  // Two frames, so that the grid drawn over the new card is painted too.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({ path: out, fullPage: true });
  console.log(out);
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(work, { recursive: true, force: true });
}
