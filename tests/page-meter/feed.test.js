'use strict';
// The meter feed (batches, rate changes, silence when batches stop) and the pure parts of the drawing script.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { createLedMeterDetector } = require(path.join(__dirname, '../../page/qv-ledmeter-detector.js'));
const drawing = require(path.join(__dirname, '../../page/qv-ledmeter.js'));
const {
  LEDMETER_ASPECT,
  LEDMETER_LABELS,
  LEDMETER_FX0,
  createLedMeterFeed,
  ledMeterBrushOps,
  ledMeterColor,
  ledMeterMixWhite,
  ledMeterGeometry,
  ledMeterRowsLit,
} = drawing;

const batch = (n, v, extra) => Object.assign({ rate: 200, l: new Array(n).fill(v) }, extra);

test('a batch feeds every window; "r", "cl" and "cr" fall back to "l" and "cl"', () => {
  const feed = createLedMeterFeed(createLedMeterDetector, 0);
  feed.onMeter(batch(7, 0.6, { cl: new Array(7).fill(1.0) }), 10);
  const [l, r] = feed.detector.levels();
  assert.deepEqual(r, l);
  assert.equal(l.barSeg, 17); // -4.4 dBFS
  assert.equal(l.clip, true);

  const stereo = createLedMeterFeed(createLedMeterDetector, 0);
  stereo.onMeter(batch(7, 0.6, { r: new Array(7).fill(0.0101), cl: [0, 0, 0, 0, 0, 0, 0], cr: new Array(7).fill(1) }), 10);
  const [sl, sr] = stereo.detector.levels();
  assert.equal(sl.barSeg, 17);
  assert.equal(sr.barSeg, 2); // just above -40 dBFS
  assert.deepEqual([sl.clip, sr.clip], [false, true]);
});

test('a batch without "l" is ignored', () => {
  const feed = createLedMeterFeed(createLedMeterDetector, 0);
  for (const msg of [undefined, null, {}, { rate: 200, r: [1, 1] }, 'meter']) feed.onMeter(msg, 5);
  assert.equal(feed.detector.levels()[0].barSeg, 0);
});

test('a short "r" array (missing values read as NaN) does not stop the meter', () => {
  const feed = createLedMeterFeed(createLedMeterDetector, 0);
  feed.onMeter({ rate: 200, l: [0.6, 0.6, 0.6], r: [0.6] }, 0);
  feed.onMeter(batch(6, 0.6), 33);
  for (const ch of feed.detector.levels()) {
    assert.equal(ch.barSeg, 17);
    assert.ok(Number.isFinite(ch.barDb));
  }
});

test('a change of window rate recreates the detector; a change within 0.01 keeps its state', () => {
  const feed = createLedMeterFeed(createLedMeterDetector, 0);
  feed.onMeter(batch(6, 1.0), 0);
  const first = feed.detector;

  feed.onMeter(batch(1, 0, { rate: 200.005 }), 10);
  assert.equal(feed.detector, first);
  assert.equal(feed.detector.levels()[0].peakSeg, 19, 'hold survives a rounding difference');

  feed.onMeter(batch(1, 0, { rate: 187.5 }), 20);
  assert.notEqual(feed.detector, first);
  assert.equal(feed.detector.sampleRate, 187.5);
  assert.deepEqual(feed.detector.levels()[0], { barDb: -120, barSeg: 0, peakSeg: 0, clip: false });

  // A missing or zero rate keeps the detector.
  const kept = feed.detector;
  feed.onMeter({ l: [0.5] }, 30);
  feed.onMeter({ rate: 0, l: [0.5] }, 40);
  assert.equal(feed.detector, kept);
});

test('a rate outside 1 to 1000 windows a second is refused: the detector and its rate stay', () => {
  for (const rate of [-200, -0.5, 0.5, 1000.5, 1e9, Infinity, -Infinity, NaN, '200x', [300, 400]]) {
    const feed = createLedMeterFeed(createLedMeterDetector, 0);
    feed.onMeter(batch(6, 1.0), 0);
    const kept = feed.detector;
    feed.onMeter(batch(1, 1.0, { rate }), 10);
    assert.equal(feed.detector, kept, `rate ${String(rate)} replaced the detector`);
    assert.equal(feed.detector.sampleRate, 200, `rate ${String(rate)}`);
    // The bar still falls once batches stop, and a long stall feeds at most a second of values.
    assert.equal(feed.feedSilence(60000), 200);
    assert.equal(feed.detector.levels()[0].barSeg, 0, `rate ${String(rate)} left the bar lit`);
  }
  // The ends of the range are host rates like any other.
  for (const rate of [1, 1000]) {
    const feed = createLedMeterFeed(createLedMeterDetector, 0);
    feed.onMeter(batch(1, 0.5, { rate }), 0);
    assert.equal(feed.detector.sampleRate, rate);
  }
});

test('when batches stop the bar falls with the clock, capped at one second of values per frame', () => {
  const feed = createLedMeterFeed(createLedMeterDetector, 0);
  feed.onMeter(batch(6, 1.0), 0);
  let fed = 0;
  let lastQuiet = 0;
  for (let t = 16; t <= 1000; t += 16) {
    const n = feed.feedSilence(t);
    if (t <= 100) assert.equal(n, 0, `no silence within 100 ms (t=${t})`);
    else fed += n;
    if (t <= 100) lastQuiet = t;
  }
  // Silence covers the time since the last frame inside the 100 ms grace, in real time: frames of 16 ms
  // (3.2 values each) must not lose their fractions.
  const expected = ((992 - lastQuiet) / 1000) * 200;
  assert.ok(Math.abs(fed - expected) <= 1, `fed ${fed}, expected about ${expected}`);
  const barDb = feed.detector.levels()[0].barDb;
  assert.ok(Math.abs(barDb - -60 * (fed / 200)) < 1e-6, `bar ${barDb} dB after ${fed} values`);

  // A long stall (a hidden page, a stopped timer) feeds at most one second at once.
  assert.equal(feed.feedSilence(60000), 200);
  // A new batch ends the silence.
  feed.onMeter(batch(6, 0.6), 60010);
  assert.equal(feed.feedSilence(60050), 0);
  assert.equal(feed.detector.levels()[0].barSeg, 17);
});

test('the brushed texture is the same on every run and follows the seeded generator', () => {
  const ops = ledMeterBrushOps(40, 12, 0.6);
  assert.deepEqual(ledMeterBrushOps(40, 12, 0.6), ops);
  assert.equal(ops.length, 12 * 4, 'one row fill and three strokes per pixel row');

  // Reference generator in exact integer arithmetic.
  let seed = 20261028n;
  const draw = () => {
    seed = (seed * 1664525n + 1013904223n) % 2n ** 32n;
    return Number(seed) / 2 ** 32;
  };
  for (let y = 0; y < 12; y++) {
    const row = ops[y * 4];
    const white = draw() < 0.5;
    assert.equal(row.color, white ? 'rgba(255,255,255,' : 'rgba(0,0,0,');
    assert.equal(row.alpha, (0.05 * 0.6 * draw()).toFixed(4));
    assert.deepEqual([row.x, row.y, row.w], [0, y, 40]);
    for (let s = 1; s <= 3; s++) {
      const stroke = ops[y * 4 + s];
      const length = 40 * (0.08 + 0.4 * draw());
      assert.equal(stroke.w, length);
      assert.equal(stroke.x, draw() * 40 - length / 2);
      assert.equal(stroke.color, draw() < 0.55 ? 'rgba(255,255,255,' : 'rgba(0,0,0,');
      assert.equal(stroke.alpha, (0.09 * 0.6 * draw()).toFixed(4));
      assert.equal(stroke.y, y);
    }
  }

  // And in a separate process: nothing depends on earlier calls or the time.
  const script = `const {ledMeterBrushOps}=require(${JSON.stringify(path.join(__dirname, '../../page/qv-ledmeter.js'))});` +
    'process.stdout.write(JSON.stringify(ledMeterBrushOps(112, 181, 0.6)))';
  const other = execFileSync(process.execPath, ['-e', script], { encoding: 'utf8' });
  assert.equal(other, JSON.stringify(ledMeterBrushOps(112, 181, 0.6)));
});

test('colours: Display P3 from the hex bytes, sRGB otherwise, and mixing towards white', () => {
  const cases = [
    ['#64d129', 1, true, 'color(display-p3 0.3922 0.8196 0.1608)'],
    ['#64d129', 0.5, true, 'color(display-p3 0.3922 0.8196 0.1608 / 0.5)'],
    ['#64d129', 1, false, '#64d129'],
    ['#ff4a60', 0.25, false, 'rgba(255,74,96,0.25)'],
  ];
  for (const [hex, alpha, p3, expected] of cases) assert.equal(ledMeterColor(hex, alpha, p3), expected);
  assert.equal(ledMeterMixWhite('#ff4a60', 0), '#ff4a60');
  assert.equal(ledMeterMixWhite('#ff4a60', 1), '#ffffff');
  assert.equal(ledMeterMixWhite('#000000', 0.5), '#808080'); // round(127.5)
});

test('lit rows: the lamp with clip, the bar from the bottom, and the held peak segment alone', () => {
  const rows = (level) => ledMeterRowsLit(level).map((on) => (on ? 1 : 0)).join('');
  assert.equal(rows({ barSeg: 0, peakSeg: 0, clip: false }), '00000000000000000000');
  assert.equal(rows({ barSeg: 19, peakSeg: 19, clip: true }), '11111111111111111111');
  assert.equal(rows({ barSeg: 3, peakSeg: 3, clip: false }), '00000000000000000111');
  assert.equal(rows({ barSeg: 3, peakSeg: 10, clip: false }), '00000000001000000111');
  assert.equal(rows({ barSeg: 0, peakSeg: 0, clip: true }), '10000000000000000000');
});

test('constants and the page meter geometry', () => {
  assert.equal(LEDMETER_ASPECT, 676 / 1144);
  assert.equal(LEDMETER_LABELS.length, 20);
  assert.deepEqual([LEDMETER_LABELS[0], LEDMETER_LABELS[1], LEDMETER_LABELS[19]], ['0', '-2', '-46']);
  assert.equal(LEDMETER_FX0.plateM, 0.06);
  const { W, H, M } = ledMeterGeometry(0.035);
  assert.ok(Math.abs(H - 169.16) < 0.01, `H ${H}`);
  assert.ok(Math.abs(W - 99.96) < 0.01, `W ${W}`);
  assert.equal(M, 6);
  assert.ok(Math.abs(W + 2 * M - 111.96) < 0.01 && Math.abs(H + 2 * M - 181.16) < 0.01);
});

test('the meter scripts parse as ECMAScript 2018 and the flex-gap script as ECMAScript 5', () => {
  const acorn = require('acorn');
  const fs = require('node:fs');
  const page = path.join(__dirname, '../../page');
  for (const [file, ecmaVersion] of [
    ['qv-ledmeter-detector.js', 2018],
    ['qv-ledmeter.js', 2018],
    ['qv-flexgap-shim.js', 5],
  ]) {
    const source = fs.readFileSync(path.join(page, file), 'utf8');
    assert.doesNotThrow(() => acorn.parse(source, { ecmaVersion, sourceType: 'script' }), `${file} as ES${ecmaVersion}`);
  }
  // The check has teeth: a newer construct is refused at these levels.
  assert.throws(() => acorn.parse('a?.b', { ecmaVersion: 2018 }));
  assert.throws(() => acorn.parse('let a = 1', { ecmaVersion: 5 }));
});
