'use strict';
// A static HTTP server over the repository and a fresh headless Chromium, for the page-level tests.
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const CHROMIUM = '/usr/bin/chromium';
const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
};

const haveChromium = () => fs.existsSync(CHROMIUM);

// Serves files under the repository root on a loopback port chosen by the system.
async function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const file = path.resolve(ROOT, '.' + decodeURIComponent(url.pathname));
    if (!file.startsWith(ROOT + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

// One browser with its own profile directory; each call to newPage() gets a page in it.
async function launch(options = {}) {
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brelo-meter-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport: options.viewport || { width: 615, height: 808 },
    deviceScaleFactor: options.deviceScaleFactor || 1,
  });
  const errors = [];
  const watch = (page) => {
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    return page;
  };
  context.pages().forEach(watch);
  return {
    context,
    errors,
    newPage: async () => watch(await context.newPage()),
    close: async () => {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Installed into test pages: the colour at the centre of every meter row of both columns, one letter per
// row from the top (R lit lamp, G lit green, . dark, ? anything else), read back from the canvas.
function installMeterProbe() {
  window.__meterRows = (selector) => {
    const canvas = document.querySelector(selector);
    const { W, H, M } = window.ledMeterGeometry(0.035);
    const dpr = canvas.width / (W + 2 * M);
    const ctx = canvas.getContext('2d');
    const pitch = 0.03956 * H;
    return [0.2544, 0.7204]
      .map((cx) => {
        let column = '';
        for (let k = 0; k < 20; k++) {
          const x = Math.round((M + cx * W) * dpr);
          const y = Math.round((M + 0.1212 * H + k * pitch) * dpr);
          const [r, g, b] = ctx.getImageData(x, y, 1, 1, { colorSpace: 'srgb' }).data;
          const spread = Math.max(r, g, b) - Math.min(r, g, b);
          if (g > 150 && g > r + 40 && g > b + 60) column += 'G';
          else if (r > 150 && r > g + 60 && r > b + 40) column += 'R';
          // Unlit: dark grey (the lamp dark brown), tinted a little by a lit neighbour's light.
          else if (Math.max(r, g, b) < 130 && spread < 40) column += '.';
          else column += '?';
        }
        return column;
      })
      .join(' ');
  };
  // Emits batches at the editor's 30 per second and reads the rows two frames after the last one, so a
  // slow machine cannot let the meter's own silence feeding creep in between.
  // Feeds full-scale batches about thirty times a second, then reads the rows. On a loaded machine a
  // late frame lets the bar decay between a batch and its drawing, which can only darken it; so the
  // last batches are each read two frames later and the brightest reading counts.
  window.__feedAndRead = async (emit, selector, batches) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const ones = new Array(7).fill(1);
    const batch = () => emit({ rate: 200, l: ones, r: ones, cl: ones, cr: ones });
    const litCount = (rows) => rows.replace(/[. ]/g, '').length;
    for (let i = 0; i < batches - 1; i++) {
      batch();
      await new Promise((resolve) => setTimeout(resolve, 33));
    }
    let brightest = '';
    for (let i = 0; i < 5; i++) {
      batch();
      await frame();
      await frame();
      const rows = window.__meterRows(selector);
      if (litCount(rows) > litCount(brightest)) brightest = rows;
    }
    return brightest;
  };
}

module.exports = { ROOT, haveChromium, startServer, launch, installMeterProbe };
