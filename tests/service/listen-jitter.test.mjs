// The listener's play-out policy with a simulated clock: frames arrive at simulated times, the output
// pulls 128-sample render quanta as an AudioWorklet would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { JitterBuffer, POLICY } from '../../service/page/listen-jitter.mjs';

const RATE = 48000;
const FRAME = 1920;
const QUANTUM = 128;
const AMP = 0.5;
const HZ = 440;
// The sine's own largest step from one sample to the next.
const OWN_STEP = 2 * AMP * Math.sin((Math.PI * HZ) / RATE);

// Frame of the studio's sine: sample k of the stream is AMP·sin(2π·HZ·k/RATE), continuous across frames.
function sineFrame(index) {
  const l = new Float32Array(FRAME);
  for (let i = 0; i < FRAME; i++) l[i] = AMP * Math.sin((2 * Math.PI * HZ * (index * FRAME + i)) / RATE);
  return [l, l.slice()];
}

function dcFrame(value) {
  return [new Float32Array(FRAME).fill(value), new Float32Array(FRAME).fill(value)];
}

// Runs the buffer: `arrivals` is a list of { at (seconds), seq, frame: [l, r] } in arrival order; the
// output runs for `seconds`. Calls watch(jb, t) after every quantum; returns the left output.
function run(arrivals, seconds, watch = () => {}, jb = new JitterBuffer(RATE, FRAME)) {
  const quanta = Math.ceil((seconds * RATE) / QUANTUM);
  const out = new Float32Array(quanta * QUANTUM);
  const l = new Float32Array(QUANTUM);
  const r = new Float32Array(QUANTUM);
  let next = 0;
  for (let q = 0; q < quanta; q++) {
    const t = (q * QUANTUM) / RATE;
    while (next < arrivals.length && arrivals[next].at <= t) {
      const a = arrivals[next++];
      a.result = jb.push(a.seq, a.frame[0], a.frame[1]);
    }
    jb.pull(l, r);
    out.set(l, q * QUANTUM);
    watch(jb, t);
  }
  return { jb, out };
}

function maxStep(out, from = 1) {
  let m = 0;
  for (let i = Math.max(1, from); i < out.length; i++) m = Math.max(m, Math.abs(out[i] - out[i - 1]));
  return m;
}

// Frames 1..count, each due `period` seconds after the one before, from `t0`. The socket keeps order:
// a stall of `stall` seconds at frame `stallAt` holds that frame and all after it back.
function steady(count, { period = 0.04, t0 = 0.001, first = 1, skip = new Set(), stallAt = -1, stall = 0,
                         make = sineFrame } = {}) {
  const list = [];
  let at = 0;
  for (let k = 0; k < count; k++) {
    at = Math.max(at, t0 + k * period + (k === stallAt ? stall : 0));
    if (skip.has(k)) continue;
    list.push({ at, seq: (first + k) >>> 0, frame: make(k) });
  }
  return list;
}

test('playing starts with the first frame, one start margin behind it', () => {
  const { jb, out } = run(steady(10), 0.3);
  const firstSound = out.findIndex((v) => v !== 0);
  const arrival = Math.ceil((0.001 * RATE) / QUANTUM) * QUANTUM; // the quantum after the frame came in
  const latencyMs = ((firstSound - arrival) * 1000) / RATE;
  assert.ok(latencyMs >= POLICY.startMarginMs - 3 && latencyMs <= POLICY.startMarginMs + 3, 'latency ' + latencyMs);
  assert.equal(jb.stats.underruns, 0);
});

test('a stall is concealed and grows the margin; the stale frames it held back are never played', () => {
  // Frames carry their own number as a constant level, so the order of what plays is visible.
  const arrivals = steady(40, { stallAt: 10, stall: 0.2, make: (k) => dcFrame((k + 1) / 100) });
  const { jb, out } = run(arrivals, 1.5);
  const results = arrivals.map((a) => a.result);
  assert.equal(results[10], 'late');
  assert.equal(jb.stats.underruns, 1);
  assert.equal(jb.stats.late, results.filter((r) => r === 'late').length);
  assert.ok(jb.stats.late >= 4 && jb.stats.late <= 6, 'late ' + jb.stats.late);
  assert.ok(jb.stats.concealed >= 4 && jb.stats.concealed <= 6, 'concealed ' + jb.stats.concealed);
  assert.equal(jb.stats.gaps, 0);
  // Grown at once by what the late frame missed its place by, and a little: the stall plus growMs
  // (within one render quantum, where the late frame was noticed).
  const marginMs = (jb.margin * 1000) / RATE;
  assert.ok(Math.abs(marginMs - (200 + POLICY.growMs)) <= (QUANTUM * 1000) / RATE, 'margin ' + marginMs);
  // Plateaus (levels held for a few ms) are the frames in the order they played.
  const plateaus = [];
  for (let i = 0, same = 0; i < out.length; i++) {
    same = i > 0 && out[i] === out[i - 1] ? same + 1 : 0;
    if (same === 100 && out[i] !== 0) plateaus.push(Math.round(out[i] * 100));
  }
  assert.ok(!plateaus.includes(11), 'the late frame never played: ' + plateaus);
  for (let i = 1; i < plateaus.length; i++) assert.ok(plateaus[i] > plateaus[i - 1], 'in order: ' + plateaus);
  assert.ok(plateaus.includes(10) && plateaus.includes(30), 'before and after: ' + plateaus);
});

test('a stall fades out and back in: no step larger than the signal\'s own', () => {
  const { jb, out } = run(steady(60, { stallAt: 20, stall: 0.12 }), 2.2);
  assert.equal(jb.stats.underruns, 1);
  assert.ok(jb.stats.concealed >= 1);
  assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'step ' + maxStep(out) + ' own ' + OWN_STEP);
  // The same moment with the fades turned off is a cut: the test can tell one from the other.
  const cut = run(steady(60, { stallAt: 20, stall: 0.12 }), 2.2, () => {},
                  new JitterBuffer(RATE, FRAME, { ...POLICY, fadeMs: 0.001 }));
  assert.ok(maxStep(cut.out) > OWN_STEP * 2, 'cut step ' + maxStep(cut.out));
});

// A frame only just late turns up while its place's fade-out is still running: the fade runs down
// to silence and the audio fades back in, never jumping from the held sample to the frame's.
test('a frame late by less than the fade comes back without a jump', () => {
  let underruns = 0;
  for (const lateMs of [0.5, 1, 2, 3, 4, 5, 6]) {
    const arrivals = steady(40, { stallAt: 10, stall: (POLICY.startMarginMs + lateMs) / 1000 });
    const { jb, out } = run(arrivals, 1.5);
    underruns += jb.stats.underruns;
    assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'late by ' + lateMs + ' ms: step ' + maxStep(out) + ' own ' + OWN_STEP);
  }
  // Arrivals are seen a render quantum at a time: the smallest lateness may fall inside one.
  assert.ok(underruns >= 5, 'underruns ' + underruns);
});

test('a gap the studio left is silence at its place: no concealment, no growth, no time shift', () => {
  const { jb, out } = run(steady(40, { skip: new Set([10, 11, 12]) }), 1.5);
  assert.equal(jb.stats.gaps, 3);
  assert.equal(jb.stats.concealed, 0);
  assert.equal(jb.stats.underruns, 0);
  assert.equal(jb.margin, (POLICY.startMarginMs * RATE) / 1000);
  // The middle of the gap is silent; audio resumes where frame 13 belongs on the time line.
  const lead = (POLICY.startMarginMs * RATE) / 1000 + Math.ceil((0.001 * RATE) / QUANTUM) * QUANTUM;
  const mid = Math.round(lead + 11.5 * FRAME);
  assert.ok(out.slice(mid - 500, mid + 500).every((v) => v === 0));
  const resume = out.findIndex((v, i) => i > mid && v !== 0);
  assert.ok(Math.abs(resume - (lead + 13 * FRAME)) < 20, 'resumed at ' + resume + ', place ' + (lead + 13 * FRAME));
  assert.ok(maxStep(out) <= OWN_STEP * 1.001);
});

// A stall as long as the first one, later: the margin the first one left must cover it. Beyond the
// largest margin the listener is too late to talk to; the margin stops there.
for (const stallMs of [60, 100, 200, 350, 900]) {
  test(`after a ${stallMs} ms stall the margin covers the next one as long, up to its limit`, () => {
    const stall = stallMs / 1000;
    const arrivals = [];
    let at = 0;
    for (let k = 0; k < 150; k++) {
      at = Math.max(at, 0.001 + k * 0.04 + (k === 10 || k === 90 ? stall : 0));
      arrivals.push({ at, seq: k + 1, frame: sineFrame(k) });
    }
    const { jb, out } = run(arrivals, 7);
    const marginMs = (jb.margin * 1000) / RATE;
    if (stallMs + POLICY.growMs <= POLICY.maxMarginMs) {
      assert.equal(jb.stats.underruns, 1, 'underruns');
      assert.ok(marginMs >= stallMs, 'margin ' + marginMs);
    } else {
      assert.equal(jb.stats.underruns, 2, 'underruns');
      assert.equal(marginMs, POLICY.maxMarginMs);
    }
    assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'step ' + maxStep(out));
  });
}

test('after a stable minute the margin comes back a step a minute, never below the start', () => {
  const seconds = 480;
  const arrivals = steady(Math.round(seconds / 0.04), { stallAt: 5, stall: 0.1 });
  const margins = [];
  run(arrivals, seconds - 1, (jb, t) => {
    if (margins.length < Math.floor(t / 30)) margins.push((jb.margin * 1000) / RATE);
  });
  // Sampled every 30 s from 30 s on; the underrun was at 0.2 s.
  assert.ok(margins[0] >= 100, 'grown to cover the stall: ' + margins[0]);
  assert.equal(margins[1], margins[0], 'held for the first minute');
  for (let m = 1; m + 2 < margins.length; m += 2) {
    const [before, after] = [margins[m], margins[m + 2]];
    if (before > POLICY.startMarginMs) {
      assert.ok(after < before && after >= Math.min(before, POLICY.startMarginMs), `minute ${(m + 1) / 2}: ${margins}`);
      assert.ok(before - after >= Math.min(POLICY.shrinkMs, before - POLICY.startMarginMs) - 1e-9, `steps: ${margins}`);
    }
    assert.equal(margins[m + 1], margins[m + 2], 'one step a minute');
  }
  assert.equal(margins[margins.length - 1], POLICY.startMarginMs, 'back at the start: ' + margins);
});

test('a frame far off the time line starts a new one from it', () => {
  for (const jump of [25, -300]) {
    const arrivals = steady(20);
    for (let k = 0; k < 20; k++) {
      arrivals.push({ at: 0.801 + k * 0.04, seq: 20 + jump + k, frame: sineFrame(20 + k) });
    }
    const { jb, out } = run(arrivals, 1.55);
    assert.equal(jb.stats.resyncs, 1, 'jump ' + jump);
    assert.equal(jb.stats.late, 0, 'jump ' + jump);
    assert.ok(jb.stats.played >= 35, 'jump ' + jump + ' played ' + jb.stats.played);
    assert.ok(out.slice(-FRAME).some((v) => v !== 0), 'jump ' + jump + ': still playing');
    // The old audio fades out and the new fades in: no click where the time line changes.
    assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'jump ' + jump + ' step ' + maxStep(out));
  }
});

test('a backlog handed over at once (a page slow to set up) is skipped down to near the newest frame', () => {
  // 2.4 s of frames arrive together, then the live ones on their beat.
  const arrivals = [];
  for (let k = 0; k < 120; k++) arrivals.push({ at: 0.001 + Math.max(0, k - 59) * 0.04, seq: k + 1, frame: sineFrame(k) });
  let worst = 0;
  const { jb, out } = run(arrivals, 4.5, (b, t) => { if (t > 0.1) worst = Math.max(worst, (b.level * 1000) / RATE); });
  assert.ok(jb.stats.resyncs >= 1);
  assert.ok(jb.stats.skipped >= 50, 'skipped ' + jb.stats.skipped);
  // Down to the start margin behind the newest frame: live, not the backlog's 2.4 s late (nor half a second).
  assert.ok(worst <= POLICY.startMarginMs + 40 + 10, 'waiting ' + worst + ' ms');
  assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'step ' + maxStep(out));
});

// Frames handed over in a bunch as playing began (a decoder or context slow to start), then on their
// beat. A bunch inside the lead-in starts playing from its newest frame; one that lands just after the
// first frame began to play is less than a backlog, and would be latency for minutes if left alone.
for (const { name, bunchAt, trims, firstFloor } of [
  { name: 'inside the lead-in costs no delay at all', bunchAt: 0.001, trims: 0, firstFloor: 'low' },
  { name: 'just after playing began is trimmed once, faded', bunchAt: 0.05, trims: 1, firstFloor: 'high' },
]) {
  test(`frames bunched at the start: a bunch ${name}`, () => {
    const bunch = 3;
    const arrivals = [{ at: 0.001, seq: 1, frame: sineFrame(0) }];
    for (let k = 1; k < 250; k++) {
      arrivals.push({ at: bunchAt + Math.max(0, k - bunch) * 0.04, seq: k + 1, frame: sineFrame(k) });
    }
    const floors = [];
    let floor = Infinity;
    let firstHeard = null;
    const { jb, out } = run(arrivals, 9.9, (b, t) => {
      if (firstHeard === null && b.present) firstHeard = Math.floor(b.pos / FRAME) + b.base;
      floor = Math.min(floor, b.level);
      if (t >= (floors.length + 1) * 1) { floors.push((floor * 1000) / RATE); floor = Infinity; }
    });
    assert.equal(jb.stats.trims, trims);
    assert.equal(jb.stats.underruns, 0);
    if (firstFloor === 'low') {
      // The newest frame of the bunch is the first one heard, and the margin is all that waits.
      assert.equal(firstHeard, bunch + 1);
      assert.ok(floors.every((f) => f < POLICY.startMarginMs + 10), 'floors ' + floors);
    } else {
      // Two frames more than the margin wait until the trim, then back near the margin.
      assert.ok(floors[1] > POLICY.startMarginMs + 60, 'floor at first ' + floors);
      assert.ok(floors.slice(-3).every((f) => f < POLICY.startMarginMs + 10), 'floor at the end ' + floors);
    }
    assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'step ' + maxStep(out));
  });
}

test('a stream that is timely but jittery is never trimmed and never runs dry', () => {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  // Each frame up to 25 ms late against its beat, never before the one ahead of it (the socket keeps order).
  const arrivals = [];
  let at = 0;
  for (let k = 0; k < 1500; k++) {
    at = Math.max(at, 0.001 + k * 0.04 + random() * 0.025);
    arrivals.push({ at, seq: k + 1, frame: sineFrame(k) });
  }
  const { jb } = run(arrivals, 60);
  assert.deepEqual([jb.stats.trims, jb.stats.underruns, jb.stats.resyncs], [0, 0, 0]);
});

test('the sequence counter wraps without a gap', () => {
  const { jb } = run(steady(20, { first: 0xfffffff6 }), 0.75);
  assert.deepEqual([jb.stats.gaps, jb.stats.late, jb.stats.resyncs, jb.stats.concealed], [0, 0, 0, 0]);
  assert.ok(jb.stats.played >= 16, "played " + jb.stats.played);
});

// One simulated hour with the studio's clock 0.03 % fast, then 0.03 % slow, against the output clock.
for (const drift of [0.0003, -0.0003]) {
  test(`an hour with the studio ${drift > 0 ? 'fast' : 'slow'} by 0.03 %: bounded level, every frame once, no jump`, () => {
    const seconds = 3600;
    const period = 0.04 / (1 + drift);
    const count = Math.floor(seconds / period);
    const frames = [];
    for (let k = 0; k < 5; k++) frames.push(sineFrame(k));
    // Frames are made on demand: an hour of them would not fit in memory.
    const jb = new JitterBuffer(RATE, FRAME);
    const l = new Float32Array(QUANTUM);
    const r = new Float32Array(QUANTUM);
    // 5 frames of 440 Hz at 48 kHz hold a whole number of cycles (88), so reusing them keeps the sine continuous.
    assert.equal((5 * FRAME * HZ) % RATE, 0);
    let next = 0;
    let prev = 0;
    let step = 0;
    let minLevel = Infinity;
    let maxLevel = -Infinity;
    let maxDrift = 0;
    const quanta = Math.floor((seconds * RATE) / QUANTUM);
    for (let q = 0; q < quanta; q++) {
      const t = (q * QUANTUM) / RATE;
      while (next < count && 0.001 + next * period <= t) {
        const f = frames[next % 5];
        jb.push(next + 1, f[0], f[1]);
        next++;
      }
      jb.pull(l, r);
      for (let i = 0; i < QUANTUM; i++) {
        step = Math.max(step, Math.abs(l[i] - prev));
        prev = l[i];
      }
      if (t > 60) {
        minLevel = Math.min(minLevel, jb.level);
        maxLevel = Math.max(maxLevel, jb.level);
        maxDrift = Math.max(maxDrift, Math.abs(jb.ratio - 1));
      }
    }
    const ms = (s) => (s * 1000) / RATE;
    assert.deepEqual([jb.stats.underruns, jb.stats.concealed, jb.stats.late, jb.stats.gaps, jb.stats.resyncs,
                      jb.stats.trims, jb.stats.duplicates],
                     [0, 0, 0, 0, 0, 0, 0]);
    // Every frame but the few still waiting played exactly once.
    assert.ok(next - jb.stats.played <= 4 && next - jb.stats.played >= 1, 'pushed ' + next + ' played ' + jb.stats.played);
    // Level between the arrivals' beat and the margin: never dry, never more than a frame plus twice the margin.
    assert.ok(ms(minLevel) > 5, 'min level ' + ms(minLevel) + ' ms');
    assert.ok(ms(maxLevel) < 40 + 2 * POLICY.startMarginMs + 20, 'max level ' + ms(maxLevel) + ' ms');
    // The correction settled on the drift and stayed within its limit.
    assert.ok(maxDrift <= POLICY.maxPpm * 1e-6 + 1e-12);
    assert.ok(Math.abs(jb.ratio - 1 - drift) < 0.0001, 'ratio ' + jb.ratio);
    assert.ok(step <= OWN_STEP * (1 + POLICY.maxPpm * 1e-6) + 1e-6, 'step ' + step + ' own ' + OWN_STEP);
  });
}

// The frames' map, counting every operation the buffer makes on it: work on the audio thread must
// stay bounded whatever the sequence numbers or the clock do. Throws rather than run on for ever.
class CountingMap extends Map {
  constructor(entries, limit) {
    super(entries);
    this.ops = 0;
    this.limit = limit;
  }
  tick() { if (++this.ops > this.limit) throw new Error('more than ' + this.limit + ' map operations in one pull'); }
  get(k) { this.tick(); return super.get(k); }
  has(k) { this.tick(); return super.has(k); }
  set(k, v) { if (this.limit !== undefined) this.tick(); return super.set(k, v); }
  delete(k) { this.tick(); return super.delete(k); }
  * keys() { for (const k of super.keys()) { this.tick(); yield k; } }
}

// Like run(), with the buffer's map counted per pull; returns the most operations any pull made.
// `pullsAt(q)` gives the time of the q-th pull (an audio clock that stands still, or runs ahead).
function runCounted(arrivals, seconds, { pullsAt = (q) => (q * QUANTUM) / RATE, limit = 10000 } = {}) {
  const jb = new JitterBuffer(RATE, FRAME);
  const quanta = Math.ceil((seconds * RATE) / QUANTUM);
  const out = new Float32Array(quanta * QUANTUM);
  const l = new Float32Array(QUANTUM);
  const r = new Float32Array(QUANTUM);
  let next = 0;
  let worst = 0;
  for (let q = 0; q < quanta; q++) {
    const t = pullsAt(q);
    while (next < arrivals.length && arrivals[next].at <= t) {
      const a = arrivals[next++];
      a.result = jb.push(a.seq, a.frame[0], a.frame[1]);
      a.pulls = q;
    }
    if (!(jb.frames instanceof CountingMap)) jb.frames = new CountingMap(jb.frames);
    jb.frames.limit = limit;
    jb.frames.ops = 0;
    jb.pull(l, r);
    worst = Math.max(worst, jb.frames.ops);
    jb.frames.limit = undefined;
    out.set(l, q * QUANTUM);
  }
  return { jb, out, worst };
}

// Where sound is heard again after `from` (an output sample index), in ms after it; null if never.
function heardAfter(out, from) {
  const i = out.findIndex((v, k) => k >= from && Math.abs(v) > 0.05);
  return i < 0 ? null : ((i - from) * 1000) / RATE;
}

// A studio that stops sending for a while, then goes on, counting either where it stopped or as if
// it had sent all along: both come back within the margin and a frame or two of the first new frame.
for (const pauseMs of [4000, 5000, 7000]) {
  for (const counting of ['on from where it stopped', 'as if it had sent all along']) {
    test(`a ${pauseMs / 1000} s pause, the studio counting ${counting}: heard again at once`, () => {
      const before = steady(50);
      const resumeAt = 2.001 + pauseMs / 1000;
      const after = [];
      for (let k = 0; k < 50; k++) {
        const seq = counting.startsWith('on') ? 51 + k : 51 + pauseMs / 40 + k;
        after.push({ at: resumeAt + k * 0.04, seq, frame: sineFrame(50 + k) });
      }
      const { jb, out, worst } = runCounted([...before, ...after], resumeAt + 2);
      const margin = (jb.margin * 1000) / RATE;
      const back = heardAfter(out, Math.ceil((resumeAt * RATE) / QUANTUM) * QUANTUM);
      assert.ok(back !== null, 'never heard again: ' + JSON.stringify(jb.stats));
      assert.ok(back <= margin + 2 * 40 + 5, 'heard ' + back + ' ms after the studio went on, margin ' + margin);
      assert.ok(out.slice(-FRAME).some((v) => v !== 0), 'still playing at the end');
      assert.equal(jb.stats.trims, 0, 'a window with no frame trims nothing');
      assert.ok(worst < 100, 'map operations in one pull: ' + worst);
      assert.ok(maxStep(out) <= OWN_STEP * 1.001, 'step ' + maxStep(out));
    });
  }
}

// One frame numbered far off (a hostile studio can send it), then the stream goes on: a new time line
// each time in constant work, never a walk over the places between.
for (const offset of [-(2 ** 28), 2 ** 28, 2 ** 31 - 1, -(2 ** 31)]) {
  test(`one frame ${offset} places off the time line costs constant work and the stream plays on`, () => {
    const arrivals = steady(60);
    // Alone, just after frame 20: the next frame comes after a lead-in from it has run out.
    arrivals.splice(20, 0, { at: arrivals[19].at + 0.001, seq: (21 + offset) >>> 0, frame: sineFrame(20) });
    const { jb, out, worst } = runCounted(arrivals, 2.4);
    assert.ok(worst < 100, 'map operations in one pull: ' + worst);
    assert.ok(jb.stats.resyncs >= 1 && jb.stats.resyncs <= 3, 'resyncs ' + jb.stats.resyncs);
    assert.ok(jb.stats.played >= 50, 'played ' + jb.stats.played);
    assert.ok(out.slice(-FRAME).some((v) => v !== 0), 'still playing at the end');
  });
}

// Every frame from some point on lands between the largest margin and the restart bound: late for
// good unless the buffer starts again. Delivered late, or met by an audio clock that stood still and
// then ran ahead (pulls crowding in to make up for the time it stood).
for (const { name, lateBy, pullsAt } of [
  { name: 'every frame from the 26th on 1 s late', lateBy: 1, pullsAt: undefined },
  { name: 'every frame from the 26th on 8 s late', lateBy: 8, pullsAt: undefined },
  {
    name: 'an audio clock that stood still 0.5 s, then ran 0.6 s ahead',
    lateBy: 0,
    // Pulls at their pace until 0.3 s, none for 0.5 s, then 1.1 s of pulls at once: the clock is then
    // 0.6 s ahead of the frames for good.
    pullsAt: (q) => {
      const t = (q * QUANTUM) / RATE;
      if (t < 0.3) return t;
      if (t < 1.4) return 0.8;
      return t - 0.6;
    },
  },
]) {
  test(`a stream that is consistently late starts a new time line: ${name}`, () => {
    const arrivals = [];
    for (let k = 0; k < 200; k++) arrivals.push({ at: 0.001 + k * 0.04 + (k >= 25 ? lateBy : 0), seq: k + 1, frame: sineFrame(k) });
    const seconds = 8 + lateBy + (pullsAt ? 0.6 : 0);
    const { jb, out, worst } = runCounted(arrivals, seconds, { pullsAt });
    const late = arrivals.filter((a) => a.result === 'late').length;
    assert.ok(late <= 3, 'frames dropped as late: ' + late + ' ' + JSON.stringify(jb.stats));
    // The last two seconds of the stream play without a hole: every 10 ms holds the sine's peak.
    const end = Math.floor(((8 + lateBy - 0.5) * RATE) / QUANTUM) * QUANTUM + (pullsAt ? 0.6 * RATE : 0);
    for (let at = end - 2 * RATE; at < end; at += RATE / 100) {
      let peak = 0;
      for (let i = at; i < at + RATE / 100; i++) peak = Math.max(peak, Math.abs(out[i]));
      assert.ok(peak > 0.4, 'silent around ' + (at / RATE).toFixed(2) + ' s ' + JSON.stringify(jb.stats));
    }
    assert.ok(worst < 100, 'map operations in one pull: ' + worst);
  });
}
