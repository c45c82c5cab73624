'use strict';
// The LED meter drawn by Chromium: lit segments are green, the clip lamp red, unlit segments grey, and the
// bar goes dark on its own once batches stop.
const test = require('node:test');
const assert = require('node:assert/strict');
const { haveChromium, startServer, launch, installMeterProbe } = require('./browser');

const skip = haveChromium() ? false : 'no /usr/bin/chromium';
const FIXTURE = '/tests/page-meter/fixtures/meter.html';
const DARK = '.................... ....................';

async function open(browser, server) {
  const page = await browser.newPage();
  await page.addInitScript(installMeterProbe);
  await page.goto(server.base + FIXTURE);
  return page;
}

test('LED meter in Chromium', { skip }, async (t) => {
  const server = await startServer();
  const browser = await launch({ deviceScaleFactor: 2 });
  t.after(async () => {
    await browser.close();
    await server.close();
  });

  await t.test('full scale lights every segment green and the lamp red; silence lets it go dark', async () => {
    const page = await open(browser, server);
    const context = await page.evaluate(() => window.testMeter.canvas.getContext('2d').getContextAttributes().colorSpace);
    assert.equal(context, 'display-p3');
    assert.equal(await page.evaluate(() => window.__meterRows('#meter')), DARK);

    const lit = await page.evaluate(() =>
      window.__feedAndRead((msg) => window.testMeter.meter.onMeter(msg, performance.now()), '#meter', 15)
    );
    assert.equal(lit, 'RGGGGGGGGGGGGGGGGGGG RGGGGGGGGGGGGGGGGGGG');
    const size = await page.evaluate(() => [window.testMeter.canvas.width, window.testMeter.canvas.height]);
    assert.deepEqual(size, [Math.round(111.96 * 2), Math.round(181.16 * 2)]);

    // No more batches: 60 dB/s from 0 dBFS passes -46 dB after 0.77 s (plus the 100 ms grace); the held
    // peak and the clip lamp go out after their 1 s.
    await page.waitForFunction((dark) => window.__meterRows('#meter') === dark, DARK, { timeout: 20000 });
    await page.close();
  });

  await t.test('the same levels give the same pixels from frame to frame and from page to page', async () => {
    const draw = async () => {
      const page = await open(browser, server);
      const hashes = await page.evaluate(async () => {
        const levels = [
          { barDb: -10, barSeg: 15, peakSeg: 17, clip: false },
          { barDb: -3, barSeg: 18, peakSeg: 18, clip: true },
        ];
        const canvas = document.createElement('canvas');
        canvas.width = 400;
        canvas.height = 650;
        const ctx = canvas.getContext('2d', { colorSpace: 'display-p3' });
        const digest = async () => {
          const bytes = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
          const hash = await crypto.subtle.digest('SHA-256', bytes);
          return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
        };
        const fx = Object.assign({}, LEDMETER_FX0, { plateM: 0.035 });
        drawLedMeter(ctx, 99.96, 169.16, 3.58, levels, fx);
        const first = await digest();
        drawLedMeter(ctx, 99.96, 169.16, 3.58, levels, fx);
        return [first, await digest()];
      });
      await page.close();
      return hashes;
    };
    const [a1, a2] = await draw();
    const [b1] = await draw();
    assert.equal(a2, a1, 'frame to frame');
    assert.equal(b1, a1, 'page to page');
  });

  await t.test('rows light from the bottom up to the bar, plus the held peak segment alone', async () => {
    const page = await open(browser, server);
    const cases = [
      [{ barSeg: 8, peakSeg: 16, clip: false }, { barSeg: 0, peakSeg: 0, clip: true }, '....G.......GGGGGGGG R...................'],
      [{ barSeg: 19, peakSeg: 19, clip: false }, { barSeg: 1, peakSeg: 2, clip: false }, '.GGGGGGGGGGGGGGGGGGG ..................GG'],
    ];
    for (const [left, right, expected] of cases) {
      await page.evaluate(([l, r]) => {
        let canvas = document.getElementById('still');
        if (!canvas) {
          canvas = document.createElement('canvas');
          canvas.id = 'still';
          document.body.appendChild(canvas);
        }
        const { W, H, M } = ledMeterGeometry(0.035);
        canvas.width = Math.round((W + 2 * M) * 3.58);
        canvas.height = Math.round((H + 2 * M) * 3.58);
        const ctx = canvas.getContext('2d');
        drawLedMeter(ctx, W, H, 3.58, [l, r], Object.assign({}, LEDMETER_FX0, { plateM: 0.035 }));
      }, [left, right]);
      assert.equal(await page.evaluate(() => window.__meterRows('#still')), expected);
    }
    await page.close();
  });

  await t.test('a new size or look redraws the cached parts instead of reusing stale ones', async () => {
    const page = await open(browser, server);
    const steps = [
      [3.58, {}, 'RGGGGGGGGGGGGGGGGGGG RGGGGGGGGGGGGGGGGGGG'],
      [2, {}, 'RGGGGGGGGGGGGGGGGGGG RGGGGGGGGGGGGGGGGGGG'],
      // Blue bars read as neither green nor dark; the lamp, now green, reads as green.
      [2, { green: '#3050ff', coreColor: '#3050ff', red: '#30ff50', hotColor: '#30ff50' }, 'G??????????????????? G???????????????????'],
      [2, {}, 'RGGGGGGGGGGGGGGGGGGG RGGGGGGGGGGGGGGGGGGG'],
    ];
    for (const [dpr, look, expected] of steps) {
      const rows = await page.evaluate(
        ([d, over]) => {
          let canvas = document.getElementById('still');
          if (!canvas) {
            canvas = document.createElement('canvas');
            canvas.id = 'still';
            document.body.appendChild(canvas);
          }
          const { W, H, M } = ledMeterGeometry(0.035);
          canvas.width = Math.round((W + 2 * M) * d);
          canvas.height = Math.round((H + 2 * M) * d);
          const all = { barDb: 0, barSeg: 19, peakSeg: 19, clip: true };
          drawLedMeter(canvas.getContext('2d'), W, H, d, [all, all], Object.assign({}, LEDMETER_FX0, { plateM: 0.035 }, over));
          return window.__meterRows('#still');
        },
        [dpr, look]
      );
      assert.equal(rows, expected, `dpr ${dpr} look ${JSON.stringify(look)}`);
    }
    await page.close();
  });

  await t.test('the layered drawing matches drawing every step directly', async () => {
    const page = await open(browser, server);
    const off = { barSeg: 0, peakSeg: 0, clip: false };
    const all = { barSeg: 19, peakSeg: 19, clip: true };
    const cases = [
      [all, all, 3.583],
      [off, off, 3.583],
      [{ barSeg: 7, peakSeg: 15, clip: true }, { barSeg: 12, peakSeg: 12, clip: false }, 3.583],
      [{ barSeg: 1, peakSeg: 19, clip: false }, off, 2],
      [all, { barSeg: 18, peakSeg: 18, clip: true }, 1.5],
    ];
    for (const [left, right, dpr] of cases) {
      const diff = await page.evaluate(
        ([l, r, d]) => {
          const { W, H, M } = ledMeterGeometry(0.035);
          const fx = Object.assign({}, LEDMETER_FX0, { plateM: 0.035 });
          const render = (draw) => {
            const canvas = document.createElement('canvas');
            canvas.width = Math.round((W + 2 * M) * d);
            canvas.height = Math.round((H + 2 * M) * d);
            const ctx = canvas.getContext('2d', { colorSpace: 'display-p3' });
            draw(ctx, W, H, d, [l, r], fx);
            return ctx.getImageData(0, 0, canvas.width, canvas.height).data;
          };
          const layered = render(drawLedMeter);
          const direct = render(window.directMeter.drawLedMeter);
          let worst = 0;
          let total = 0;
          for (let i = 0; i < layered.length; i++) {
            const delta = Math.abs(layered[i] - direct[i]);
            worst = Math.max(worst, delta);
            total += delta;
          }
          return { worst, mean: total / layered.length };
        },
        [left, right, dpr]
      );
      // The glow's blur comes out a little different on a small layer than on the whole canvas (up to
      // 21/255 on a few glow pixels at low densities); a misplaced or stale layer differs by far more.
      const label = `${JSON.stringify([left, right])} at dpr ${dpr}`;
      assert.ok(diff.worst <= 24, `${label}: worst channel difference ${diff.worst}`);
      assert.ok(diff.mean < 0.3, `${label}: mean channel difference ${diff.mean}`);
    }
    await page.close();
  });

  assert.deepEqual(browser.errors, []);
});
