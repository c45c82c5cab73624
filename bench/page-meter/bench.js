'use strict';
// Time per frame of drawLedMeter in Chromium, at the page's meter size under the editor's zoom on a
// density-2 screen, all segments and both lamps lit; against one plain fillRect pass over the same canvas.
// Each frame ends with a one-pixel read so the canvas is really rasterised, in both measurements.
const path = require('node:path');
const { startServer, launch } = require(path.join(__dirname, '../../tests/page-meter/browser'));

const ZOOM = 808 / 451;
const FRAMES_PER_SAMPLE = 10;
const SAMPLES = 150;

async function main() {
  const server = await startServer();
  const browser = await launch({ deviceScaleFactor: 2 });
  try {
    const page = await browser.newPage();
    await page.goto(server.base + '/bench/page-meter/bench.html');
    const result = await page.evaluate(
      ({ zoom, perSample, samples }) => {
        const { W, H, M } = ledMeterGeometry(0.035);
        const dpr = window.devicePixelRatio * zoom;
        const canvas = document.getElementById('meter');
        canvas.width = Math.round((W + 2 * M) * dpr);
        canvas.height = Math.round((H + 2 * M) * dpr);
        const ctx = canvas.getContext('2d', { colorSpace: 'display-p3' });
        const fx = Object.assign({}, LEDMETER_FX0, { plateM: 0.035 });
        const allLit = { barDb: 0, barSeg: 19, peakSeg: 19, clip: true };
        const levels = [allLit, allLit];

        const meter = () => {
          drawLedMeter(ctx, W, H, dpr, levels, fx);
          ctx.getImageData(0, 0, 1, 1);
        };
        let shade = 0;
        const plain = () => {
          shade = (shade + 1) & 255;
          ctx.fillStyle = 'rgb(' + shade + ',40,40)';
          ctx.fillRect(0, 0, canvas.width, canvas.height);
          ctx.getImageData(0, 0, 1, 1);
        };
        const measure = (fn) => {
          for (let i = 0; i < 30; i++) fn();
          const perFrame = [];
          for (let s = 0; s < samples; s++) {
            const t0 = performance.now();
            for (let i = 0; i < perSample; i++) fn();
            perFrame.push((performance.now() - t0) / perSample);
          }
          perFrame.sort((a, b) => a - b);
          const at = (q) => perFrame[Math.min(perFrame.length - 1, Math.floor(q * perFrame.length))];
          return { median: at(0.5), p95: at(0.95) };
        };
        // Interleave so both see the same machine load.
        const base1 = measure(plain);
        const draw = measure(meter);
        const base2 = measure(plain);
        return {
          size: [canvas.width, canvas.height],
          dpr,
          draw,
          base: { median: (base1.median + base2.median) / 2, p95: (base1.p95 + base2.p95) / 2 },
        };
      },
      { zoom: ZOOM, perSample: FRAMES_PER_SAMPLE, samples: SAMPLES }
    );
    const ms = (v) => v.toFixed(3) + ' ms';
    console.log(`drawLedMeter, canvas ${result.size.join(' x ')} device px (dpr ${result.dpr.toFixed(3)}), all segments lit`);
    console.log(`  meter frame:   median ${ms(result.draw.median)}  p95 ${ms(result.draw.p95)}`);
    console.log(`  fillRect pass: median ${ms(result.base.median)}  p95 ${ms(result.base.p95)}`);
    console.log(`  ratio meter / fillRect: median ${(result.draw.median / result.base.median).toFixed(1)}x  p95 ${(result.draw.p95 / result.base.p95).toFixed(1)}x`);
    console.log(`  target median <= 1 ms: ${result.draw.median <= 1 ? 'met' : 'NOT met'}`);
  } finally {
    await browser.close();
    await server.close();
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
