// Shared fixtures of the page tests: a static server for page/, a headless Chromium,
// and a test bridge that stands in for the editor.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_DIR = path.join(ROOT, 'page');
export const ARTIFACTS = path.join(ROOT, 'artifacts', 'page');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.woff2': 'font/woff2',
};

// Serves page/ on a free loopback port; the browser never needs more than that.
export async function startServer() {
  execFileSync('bash', [path.join(ROOT, 'setup', 'fonts.sh')]);
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.join(PAGE_DIR, rel || 'brelo.html');
    if (rel === 'favicon.ico') { res.writeHead(204); res.end(); return; }
    if (!file.startsWith(PAGE_DIR + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404); res.end(); return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, base: `http://127.0.0.1:${server.address().port}/` };
}

// One browser per test file; Playwright gives it a fresh temporary profile. Every page gets its
// own context, since a context shares one clock between its pages.
export async function startBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return { browser, close: () => browser.close() };
}

// Defines window.__JUCE__.backend before the page's scripts run: records what the page emits
// and lets the test deliver editor events with window.__send(name, payload).
function bridgeScript() {
  const listeners = {};
  const emitted = [];
  window.__emitted = emitted;
  window.__JUCE__ = {
    backend: {
      addEventListener(name, fn) { (listeners[name] = listeners[name] || []).push(fn); },
      emitEvent(name, payload) { emitted.push({ name, payload: JSON.parse(JSON.stringify(payload)) }); },
    },
  };
  window.__send = (name, payload) => {
    for (const fn of listeners[name] || []) fn(payload === undefined ? undefined : JSON.parse(JSON.stringify(payload)));
  };
  // Hands an object made in the page to the listeners as it is, prototype included.
  window.__deliver = (name, payload) => {
    for (const fn of listeners[name] || []) fn(payload);
  };
}

// Opens the page in a context of its own; collects console errors and page errors in `errors`.
// close() closes the context.
export async function openPage(b, base, { bridge = true, query = '', clock = false, brand = true } = {}) {
  const context = await b.browser.newContext({ viewport: { width: 615, height: 808 } });
  const page = await context.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: new Date('2026-01-05T12:00:00Z') });
  if (bridge) await page.addInitScript(bridgeScript);
  if (!brand) await page.route('**/brand.css', (r) => r.fulfill({ status: 200, contentType: 'text/css', body: '' }));
  await page.goto(base + 'brelo.html' + query);
  await page.evaluate(() => document.fonts.ready);
  return { page, errors, close: () => context.close() };
}

export const send = (page, name, payload) => page.evaluate(([n, p]) => window.__send(n, p), [name, payload]);

// Controls the page emitted so far (and forgets them when `take` is set).
export async function controls(page, take = true) {
  return page.evaluate((t) => {
    const out = window.__emitted.filter((e) => e.name === 'control').map((e) => e.payload);
    if (t) window.__emitted.length = 0;
    return out;
  }, take);
}

export const STATUS = {
  phase: 'signedIn', busy: 0, email: 'studio@example.com', account: 'studio@example.com',
  notice: '', noticeErr: 0, name: 'Night show', streaming: 0, net: 'Disconnected', listeners: 0,
  format: 'lossless', room: 0, chatOpen: 0, view: 'broadcast', unread: 0,
};
export const status = (page, over = {}) => send(page, 'status', { ...STATUS, ...over });

export const text = (page, sel) => page.locator(sel).textContent();
export const visible = (page, sel) => page.locator(sel).isVisible();
export const offState = (page, sel) => page.locator(sel).getAttribute('aria-disabled');
