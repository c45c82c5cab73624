'use strict';
// The meter and flex-gap scripts inside the real page: a test bridge feeds `meter` events to the drawn
// meter, and every demo state lays out the same with emulated gaps (legacy=1) as with real ones.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { ROOT, haveChromium, startServer, launch, installMeterProbe } = require('./browser');

const PAGE = '/page/brelo.html';
const skip = !haveChromium()
  ? 'no /usr/bin/chromium'
  : !fs.existsSync(path.join(ROOT, PAGE))
    ? 'no page/brelo.html yet'
    : false;

// The editor's side of the bridge: records what the page emits and lets the test send events.
function installBridge() {
  const listeners = {};
  window.__sent = [];
  window.__JUCE__ = {
    backend: {
      addEventListener(name, fn) {
        (listeners[name] = listeners[name] || []).push(fn);
      },
      emitEvent(name, payload) {
        window.__sent.push([name, payload]);
      },
    },
  };
  window.__testEmit = (name, payload) => (listeners[name] || []).forEach((fn) => fn(payload));
}

// Installed before the page's scripts: animation frames and performance.now() move only when the test
// calls window.__frameAt(ms), so a refresh rate can be played exactly whatever the machine's load.
function installManualFrames() {
  let queue = [];
  let now = 0;
  window.requestAnimationFrame = (fn) => queue.push(fn);
  performance.now = () => now;
  window.__setNow = (ms) => {
    now = ms;
  };
  window.__frameAt = (ms) => {
    now = ms;
    const due = queue;
    queue = [];
    due.forEach((fn) => fn(ms));
  };
}

const signedIn = {
  phase: 'signedIn', busy: 0, email: 'studio@example.org', account: 'Studio', notice: '', noticeErr: 0,
  name: 'Evening show', streaming: 0, net: 'Disconnected', listeners: 0, format: 'lossless', room: 0,
  chatOpen: 0, view: 'broadcast', unread: 0,
};

function pageBoxes(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('#wrap, #wrap *')].map((el) => {
      const r = el.getBoundingClientRect();
      return { id: el.id || el.tagName + '.' + el.className, x: r.x, y: r.y, w: r.width, h: r.height };
    })
  );
}

test('meter and flex-gap scripts in the real page', { skip }, async (t) => {
  const server = await startServer();
  const browser = await launch({ deviceScaleFactor: 2 });
  t.after(async () => {
    await browser.close();
    await server.close();
  });

  await t.test('meter events from the bridge light the meter; it goes dark when they stop', async () => {
    const page = await browser.newPage();
    await page.addInitScript(installBridge);
    await page.addInitScript(installMeterProbe);
    await page.goto(server.base + PAGE);
    await page.evaluate((s) => window.__testEmit('status', s), signedIn);
    await page.waitForFunction(() => document.getElementById('meter').width > 0);

    const zoomDpr = await page.evaluate(() => {
      const { W, H, M } = ledMeterGeometry(0.035);
      return document.getElementById('meter').width / (W + 2 * M);
    });
    assert.ok(Math.abs(zoomDpr - 2 * (808 / 451)) < 0.02, `canvas drawn at ${zoomDpr} device pixels per plate pixel`);

    const lit = await page.evaluate(() => window.__feedAndRead((msg) => window.__testEmit('meter', msg), '#meter', 15));
    assert.equal(lit, 'RGGGGGGGGGGGGGGGGGGG RGGGGGGGGGGGGGGGGGGG');
    // The bar falls and the held peak drops by themselves once batches stop.
    const dark = '.................... ....................';
    await page.waitForFunction((rows) => window.__meterRows('#meter') === rows, dark, { timeout: 20000 });
    await page.close();
  });

  await t.test('the bar falls below -46 dB in the same 0.87 s at 30, 60 and 144 frames a second', async () => {
    const falls = {};
    for (const hz of [30, 60, 144]) {
      const page = await browser.newPage();
      await page.addInitScript(installBridge);
      await page.addInitScript(installManualFrames);
      await page.addInitScript(installMeterProbe);
      await page.goto(server.base + PAGE);
      await page.evaluate((s) => window.__testEmit('status', s), signedIn);
      falls[hz] = await page.evaluate((period) => {
        const ones = new Array(7).fill(1);
        // The bottom row of the left column: lit while the bar is above -46 dB (the held peak is at the top).
        const bottomLit = () => window.__meterRows('#meter').split(' ')[0][19] === 'G';
        let t = 1000;
        for (let i = 0; i < 30; i++, t += period) {
          window.__setNow(t);
          window.__testEmit('meter', { rate: 200, l: ones, r: ones, cl: ones, cr: ones });
          window.__frameAt(t);
        }
        const last = t - period;
        if (!bottomLit()) return -1;
        for (; t < last + 3000; t += period) {
          window.__frameAt(t);
          if (!bottomLit()) return (t - last) / 1000;
        }
        return Infinity;
      }, 1000 / hz);
      await page.close();
    }
    // 100 ms before silence starts, then 154 values at 200 a second (60 dB/s from 0 dBFS); a frame
    // shows it up to one frame early or late.
    for (const [hz, fall] of Object.entries(falls)) {
      assert.ok(Math.abs(fall - 0.87) <= 1 / hz + 0.005, `at ${hz} Hz the bar fell in ${fall} s: ${JSON.stringify(falls)}`);
    }
  });

  for (const demo of ['demo', 'demo=out', 'demo=air', 'demo=chat']) {
    await t.test(`?${demo}: the page lays out the same with legacy=1`, async () => {
      const open = async (query) => {
        const page = await browser.newPage();
        // A paused clock moved by hand, so both pages are in the same demo moment.
        const start = Date.parse('2026-01-01T12:00:00Z');
        await page.clock.install({ time: start });
        await page.clock.pauseAt(start + 1000);
        await page.goto(server.base + PAGE + query);
        await page.evaluate(() => document.fonts.ready);
        await page.clock.runFor(1500);
        return page;
      };
      const real = await open('?' + demo);
      const emulated = await open('?' + demo + '&legacy=1');
      assert.deepEqual(await emulated.evaluate(() => [window.qvFlexGapShim.forced, getComputedStyle(document.getElementById('wrap')).rowGap]), [true, '0px']);
      assert.equal(await real.evaluate(() => 'qvFlexGapShim' in window), false);

      const a = await pageBoxes(real);
      const b = await pageBoxes(emulated);
      assert.equal(b.length, a.length);
      const off = a
        .map((box, i) => [box, b[i]])
        .filter(([p, q]) => Math.max(Math.abs(p.x - q.x), Math.abs(p.y - q.y), Math.abs(p.w - q.w), Math.abs(p.h - q.h)) > 0.5)
        .map(([p, q]) => `${p.id}: real ${JSON.stringify(p)} emulated ${JSON.stringify(q)}`);
      assert.deepEqual(off, []);
      await real.close();
      await emulated.close();
    });
  }

  assert.deepEqual(browser.errors, []);
});
