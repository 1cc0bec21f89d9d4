// The page served on loopback and Debian's Chromium started headless, as the web tests, the web benchmark and
// the README's screenshot use them. puppeteer-core and the page's other npm packages come from web/.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// The page's npm packages, for the callers that need more of them than puppeteer-core.
export const requireFromWeb = createRequire(path.join(root, 'web/package.json'));
const puppeteer = requireFromWeb('puppeteer-core');

// Serves `directory` with Python's static server on a port the system chooses; resolves to the server process
// and the page's address.
export function serve(directory) {
  const server = spawn('python3', ['-u', '-m', 'http.server', '--bind', '127.0.0.1', '--directory', directory, '0'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  return new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (data) => {
      text += data;
      const port = /port (\d+)/.exec(text);
      if (port) resolve({ server, url: `http://127.0.0.1:${port[1]}/` });
    });
    server.on('exit', (code) => reject(new Error(`the server ended with ${code}`)));
  });
}

// Chromium without a sandbox (CI runs as root), without the background connections a closed network refuses,
// with a fresh profile in `profile`.
export function launchChromium(profile) {
  return puppeteer.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`],
  });
}
