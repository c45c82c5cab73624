'use strict';
// Ballistics of the LED meter detector, fed window by window as the page feeds it.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  LEDMETER_SEGMENTS,
  createLedClipEnvelope,
  createLedMeterDetector,
} = require(path.join(__dirname, '../../page/qv-ledmeter-detector.js'));

const RATE = 200;
const amp = (db) => 10 ** (db / 20);
const fill = (n, v) => new Float32Array(n).fill(v);

// Feeds n windows of value v one at a time and returns the levels after each window.
function trace(det, n, v, clipLevel) {
  const out = [];
  for (let i = 0; i < n; i++) {
    det.process([v], undefined, clipLevel === undefined ? undefined : [clipLevel]);
    out.push(det.levels());
  }
  return out;
}

test('segment table runs from -46 to -2 dBFS with label, level and threshold alike', () => {
  assert.equal(LEDMETER_SEGMENTS.length, 19);
  assert.deepEqual(
    LEDMETER_SEGMENTS.map((s) => s.threshold),
    [-46, -40, -36, -33, -30, -28, -26, -24, -22, -20, -18, -16, -14, -12, -10, -8, -6, -4, -2]
  );
  for (const s of LEDMETER_SEGMENTS) {
    assert.equal(s.level, s.threshold);
    assert.equal(s.label, String(s.threshold));
  }
});

test('a steady 0 dBFS stream lights all 19 segments on both channels', () => {
  const det = createLedMeterDetector(RATE);
  det.process(fill(40, 1.0));
  for (const ch of det.levels()) {
    assert.equal(ch.barSeg, 19);
    assert.equal(ch.peakSeg, 19);
    assert.ok(Math.abs(ch.barDb) < 1e-6, `barDb ${ch.barDb}`);
  }
});

test('a steady level just above a threshold keeps its segment lit in every window', () => {
  // A bar that decayed below the momentary value would drop the -2 dB segment every other window.
  const det = createLedMeterDetector(RATE);
  const values = Float32Array.from({ length: 100 }, (_, i) => amp(i % 2 ? -1.9 : -1.95));
  for (const v of values) {
    det.process([v]);
    assert.equal(det.levels()[0].barSeg, 19);
  }
});

test('a segment lights at its amplitude and not a hair below (no hysteresis)', () => {
  for (const [i, seg] of LEDMETER_SEGMENTS.entries()) {
    const det = createLedMeterDetector(RATE);
    det.process([amp(seg.threshold)]);
    assert.equal(det.levels()[0].barSeg, i + 1, `at ${seg.threshold} dB`);
    // Going down and up again around the edge follows the value with no memory.
    det.reset();
    det.process([amp(seg.threshold) * 0.9999]);
    assert.equal(det.levels()[0].barSeg, i, `just below ${seg.threshold} dB`);
  }
});

test('after 0 dBFS stops, the bar falls at 60 dB/s while the peak segment holds for 1.0 s', () => {
  const det = createLedMeterDetector(RATE);
  det.process(fill(20, 1.0));
  const after = trace(det, 260, 0);

  // The bar falls linearly in dB: -60 dB after one second of values.
  assert.ok(Math.abs(after[RATE - 1][0].barDb - -60) < 1e-6, `${after[RATE - 1][0].barDb}`);
  const below46 = after.findIndex((l) => l[0].barDb < -46) + 1;
  const seconds = below46 / RATE;
  assert.ok(seconds > 0.76 && seconds < 0.78, `below -46 dB after ${seconds} s`);
  assert.equal(after[below46 - 1][0].barSeg, 0);
  assert.equal(after[below46 - 2][0].barSeg, 1);

  // The held segment stays until the hold time has run out, then jumps to the momentary value.
  assert.equal(after[RATE - 2][0].peakSeg, 19);
  assert.equal(after[RATE - 1][0].peakSeg, 0);
  assert.equal(after[RATE - 2][1].peakSeg, 19, 'right channel mirrors the left one');
});

test('when the hold expires over a quieter steady signal the peak drops to that signal', () => {
  const det = createLedMeterDetector(RATE);
  det.process([amp(-2)]);
  const after = trace(det, 300, amp(-20));
  assert.equal(after[150][0].peakSeg, 19, 'still held');
  assert.equal(after[150][0].barSeg, 10, 'bar has settled on -20 dB');
  assert.equal(after[RATE - 1][0].peakSeg, 10);
  assert.equal(after[299][0].peakSeg, 10);
});

test('reaching the held segment again restarts the hold time', () => {
  const det = createLedMeterDetector(RATE);
  det.process([amp(-10)]);
  trace(det, 150, 0);
  det.process([amp(-6)]); // a higher segment: the hold moves up and restarts
  const after = trace(det, 200, 0);
  assert.equal(det.levels()[0].peakSeg, 0);
  assert.equal(after[198][0].peakSeg, 17);
  assert.equal(after[199][0].peakSeg, 0);
});

test('one clipping value lights the lamp for 200 windows; clipping meanwhile does not extend it', () => {
  const cases = [
    { name: 'single clip', clipsAt: [0], retrigger: false, onFor: 200 },
    { name: 'second clip inside the on-time', clipsAt: [0, 100], retrigger: false, onFor: 200 },
    { name: 'second clip with retrigger', clipsAt: [0, 100], retrigger: true, onFor: 300 },
  ];
  for (const c of cases) {
    const det = createLedMeterDetector(RATE, { clipRetrigger: c.retrigger });
    const lit = [];
    for (let i = 0; i < 400; i++) {
      const clipping = c.clipsAt.includes(i);
      det.process([0.5], undefined, [clipping ? 0.95 : 0.5]);
      lit.push(det.levels()[0].clip);
    }
    const onFor = lit.indexOf(false);
    assert.equal(onFor, c.onFor, c.name);
    assert.ok(lit.slice(onFor).every((on) => !on), `${c.name}: stays dark afterwards`);
  }
});

test('continuous clipping keeps the lamp on without a gap', () => {
  const det = createLedMeterDetector(RATE);
  const after = trace(det, 1000, 1.0, 1.0);
  assert.ok(after.every((l) => l[0].clip && l[1].clip));
});

test('the clip threshold is -0.5 dBFS on the clip-detector level, not on the sample peak', () => {
  const cases = [
    { level: 0.944, lit: false },
    { level: 0.9441, lit: true },
    { level: 1.2, lit: true },
  ];
  for (const c of cases) {
    const det = createLedMeterDetector(RATE);
    det.process([0.1], undefined, [c.level]);
    assert.equal(det.levels()[0].clip, c.lit, `clip level ${c.level}`);
  }
  // A loud sample peak with a quiet clip-detector level does not light the lamp.
  const det = createLedMeterDetector(RATE);
  det.process([1.0], undefined, [0.5]);
  assert.equal(det.levels()[0].clip, false);
});

test('right values and right clip levels fall back to the left ones', () => {
  const det = createLedMeterDetector(RATE);
  det.process([amp(-20)], undefined, [1.0]);
  assert.deepEqual(det.levels()[1], det.levels()[0]);

  const both = createLedMeterDetector(RATE);
  both.process([amp(-20)], [amp(-6)], [0.1], [1.0]);
  const [l, r] = both.levels();
  assert.equal(l.barSeg, 10);
  assert.equal(r.barSeg, 17);
  assert.equal(l.clip, false);
  assert.equal(r.clip, true);
});

test('without clip levels the page envelope drives the lamp, at window rate without normalisation', () => {
  const env = createLedClipEnvelope(RATE, 0.3, 20);
  let v = 0;
  for (let i = 0; i < 10; i++) v = env.next(0.5);
  assert.ok(Math.abs(v - 0.5) < 1e-6, `steady window peak reads ${v}`);

  const det = createLedMeterDetector(RATE);
  det.process([0.96]);
  assert.equal(det.levels()[0].clip, true);
});

test('at audio rates the clip envelope is normalised so a steady 1 kHz sine reads its own peak', () => {
  for (const sr of [44100, 48000, 96000]) {
    const env = createLedClipEnvelope(sr, 0.3, 20);
    let peak = 0;
    for (let i = 0; i < sr; i++) {
      const level = env.next(Math.abs(Math.sin((2 * Math.PI * 1000 * i) / sr + 0.3)));
      if (i > sr / 2) peak = Math.max(peak, level);
    }
    assert.ok(Math.abs(peak - 1) < 1e-3, `${sr} Hz reads ${peak}`);

    // So the lamp threshold is the level of a steady tone: -0.4 dBFS lights it, -0.6 dBFS does not.
    for (const [db, lit] of [[-0.4, true], [-0.6, false]]) {
      const det = createLedMeterDetector(sr);
      const tone = Float32Array.from({ length: sr / 4 }, (_, i) => amp(db) * Math.sin((2 * Math.PI * 1000 * i) / sr));
      det.process(tone);
      assert.equal(det.levels()[0].clip, lit, `${sr} Hz tone at ${db} dBFS`);
    }
  }
});

test('reset clears bars, holds, lamps and envelopes', () => {
  const det = createLedMeterDetector(RATE);
  det.process(fill(10, 1.0));
  det.reset();
  assert.deepEqual(det.levels()[0], { barDb: -120, barSeg: 0, peakSeg: 0, clip: false });
  // A leftover envelope charge would light the lamp on a value below the threshold.
  det.process([0.9]);
  assert.equal(det.levels()[0].clip, false);
});

test('options and setters change the ballistics; option values read back and cannot be assigned', () => {
  const det = createLedMeterDetector(RATE, { releaseDbPerSec: 30 });
  assert.equal(det.releaseDbPerSec, 30);
  det.process([1.0]);
  det.process(fill(RATE, 0));
  assert.ok(Math.abs(det.levels()[0].barDb - -30) < 1e-6);

  const cases = [
    ['setHold', 'holdSecs', 0.5, (d) => {
      d.process([1.0]);
      const t = trace(d, 120, 0);
      return t.findIndex((l) => l[0].peakSeg < 19) + 1;
    }, 100],
    ['setClipHold', 'clipHoldSecs', 0.25, (d) => {
      d.process([0.5], undefined, [1.0]);
      return 1 + trace(d, 100, 0, 0).findIndex((l) => !l[0].clip);
    }, 50],
    ['setClipDb', 'clipDb', -6, (d) => {
      d.process([0.5], undefined, [amp(-5.9)]);
      return d.levels()[0].clip;
    }, true],
    ['setRelease', 'releaseDbPerSec', 120, (d) => {
      d.process([1.0]);
      d.process(fill(RATE / 2, 0));
      return Math.round(d.levels()[0].barDb);
    }, -60],
  ];
  for (const [setter, key, value, measure, expected] of cases) {
    const d = createLedMeterDetector(RATE);
    d[setter](value);
    assert.equal(d[key], value, `${key} reads back`);
    assert.equal(measure(d), expected, setter);
    assert.throws(() => {
      d[key] = 7;
    }, TypeError);
  }
  const d = createLedMeterDetector(48000);
  d.setClipAttack(5);
  d.setClipRelease(50);
  assert.equal(d.clipAttackMs, 5);
  assert.equal(d.clipReleaseMs, 50);
  assert.equal(d.clipRetrigger, false);
  assert.equal(d.sampleRate, 48000);
});

test('a slower clip attack rebuilds the envelopes: a 1 ms full-scale burst no longer lights the lamp', () => {
  const burst = fill(48, 1.0);
  const fast = createLedMeterDetector(48000);
  fast.process(burst);
  assert.equal(fast.levels()[0].clip, true);
  const slow = createLedMeterDetector(48000);
  slow.setClipAttack(5);
  slow.process(burst);
  assert.equal(slow.levels()[0].clip, false);
});
