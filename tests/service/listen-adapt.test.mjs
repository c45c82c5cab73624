// When the listening page moves from lossless to Opus by itself, and offers lossless again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { TrackAdapter, ADAPT } = require('../../service/page/listen-adapt.js');

// Feeds reports every 50 ms for `seconds`, the worklet's underrun count rising at the given times
// (seconds); returns [time, what] of every answer that is not ''.
function play(adapter, { seconds, underrunsAt = [], track = 'flac', choice = 'follow', opus = true, from = 0 }) {
  const out = [];
  let count = adapter.seen;
  const at = [...underrunsAt];
  for (let t = from * 1000; t <= (from + seconds) * 1000; t += 50) {
    while (at.length && at[0] * 1000 <= t) { at.shift(); count++; }
    const what = adapter.report(t, count, track, choice, opus);
    if (what) out.push([t / 1000, what]);
  }
  return out;
}

test('three underruns on lossless within a minute move to Opus once, at the third', () => {
  const a = new TrackAdapter();
  assert.deepEqual(play(a, { seconds: 40, underrunsAt: [5, 20, 30, 35] }), [[30, 'move']]);
});

for (const { name, options } of [
  { name: 'spread wider than the window', options: { seconds: 200, underrunsAt: [5, 70, 140] } },
  { name: 'a listener who chose lossless', options: { seconds: 40, underrunsAt: [5, 6, 7], choice: 'flac' } },
  { name: 'already on Opus', options: { seconds: 40, underrunsAt: [5, 6, 7], track: 'opus' } },
  { name: 'no Opus to be had', options: { seconds: 40, underrunsAt: [5, 6, 7], opus: false } },
]) {
  test(`underruns ${name} move nothing`, () => {
    assert.deepEqual(play(new TrackAdapter(), options), []);
  });
}

test('lossless is offered again after a stable period on Opus, and each underrun starts that period again', () => {
  const a = new TrackAdapter();
  assert.deepEqual(play(a, { seconds: 3, underrunsAt: [1, 2, 3] }), [[3, 'move']]);
  const stable = ADAPT.stableMs / 1000;
  // An underrun on Opus 60 s in: the offer comes a stable period after it, once.
  const after = play(a, { from: 3.05, seconds: 60 + stable + 30, underrunsAt: [63], track: 'opus' });
  assert.deepEqual(after, [[63 + stable, 'offer']]);
});

test('after the listener chooses again, a slow link moves it again', () => {
  const a = new TrackAdapter();
  assert.deepEqual(play(a, { seconds: 3, underrunsAt: [1, 2, 3] }), [[3, 'move']]);
  a.release();
  assert.deepEqual(play(a, { from: 4, seconds: 10, underrunsAt: [5, 6] }), []);
  assert.deepEqual(play(a, { from: 14.05, seconds: 5, underrunsAt: [15] }), [[15, 'move']]);
});

test('a new worklet counting from nothing: its underruns add to those before', () => {
  const a = new TrackAdapter();
  assert.deepEqual(play(a, { seconds: 2, underrunsAt: [1, 1.5] }), []);
  // The count starts again at 0 (a new context): only what comes after counts.
  assert.equal(a.report(3000, 0, 'flac', 'follow', true), '');
  assert.equal(a.report(3050, 1, 'flac', 'follow', true), 'move');
});
