// The listening page's wire constants against the table the studio and the portal compile (printed by
// brelo_wire_table): frame header, track numbers and words, and the message types it reads and sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const page = path.join(here, '../../service/page');
const table = JSON.parse(execFileSync(process.env.BRELO_WIRE_TABLE, { encoding: 'utf8' }));

// The player script as the page loads it, in a window of its own.
function playerWindow() {
  const window = {};
  vm.runInNewContext(fs.readFileSync(path.join(page, 'listen-player.js'), 'utf8'), { window });
  return window;
}

test('the player reads the frame header the studio writes', () => {
  const wire = playerWindow().breloWire;
  assert.ok(wire, 'listen-player.js exports its wire constants');
  assert.deepEqual({ ...wire }, table.frame);
});

test('a frame the studio would write parses to its fields', () => {
  const f = table.frame;
  const buf = new ArrayBuffer(f.headerBytes + 3);
  const v = new DataView(buf);
  v.setUint8(f.trackAt, f.trackFlac);
  v.setUint32(f.sequenceAt, 77, true);
  v.setUint32(f.rateAt, 44100, true);
  v.setUint8(f.channelsAt, f.channels);
  // The parser is private to the script: the test hands it out at the end of the script's scope.
  const script = fs.readFileSync(path.join(page, 'listen-player.js'), 'utf8');
  const window = {};
  vm.runInNewContext(script.replace(/\}\)\(\);\s*$/, 'window.__parse = parseFrame; })();'), { window });
  const got = window.__parse(buf);
  assert.equal(got.track, f.trackFlac);
  assert.equal(got.seq, 77);
  assert.equal(got.rate, 44100);
  assert.equal(got.ch, f.channels);
  assert.equal(got.payload.length, 3);
});

test('the page reads only message types the portal sends, and sends only those it reads', () => {
  const listen = fs.readFileSync(path.join(page, 'listen.js'), 'utf8');
  const read = [...listen.matchAll(/case '([a-z]+)':/g)].map((m) => m[1]);
  assert.ok(read.length >= 5, `found the switch over m.type: ${read}`);
  for (const word of read) assert.ok(table.toListeners.includes(word), `the page reads "${word}"`);
  const sent = [...listen.matchAll(/JSON\.stringify\(\{ type: '([a-z]+)'/g)].map((m) => m[1]);
  assert.ok(sent.length >= 2, `found what the page sends: ${sent}`);
  for (const word of sent) assert.ok(table.fromListeners.includes(word), `the page sends "${word}"`);
});

test('the page names the tracks with the studio\'s words', () => {
  const listen = fs.readFileSync(path.join(page, 'listen.js'), 'utf8');
  for (const word of Object.keys(table.trackWords)) assert.ok(listen.includes(`'${word}'`), word);
});
