// The listening page in WebKitGTK (the engine family of Safari): a small web view runner under a
// virtual display opens the page of a real portal fed real FLAC and Opus frames by the test studio,
// and reports the page's figures. Whatever the engine's AudioDecoder does with FLAC, every frame is
// decoded once and the page plays.
// usage: node listen-webkit.test.js PORTAL_BINARY TEST_STUDIO_BINARY WEBKIT_RUNNER MODE
//   MODE webcodecs: the engine as it is (its AudioDecoder, used or left for the WebAssembly decoders).
//   MODE wasm:      AudioDecoder removed before the page loads.
//   MODE pause:     the studio stops sending for 5 s and goes on: heard again within the margin and a
//                   frame or two (this engine's audio clock also stands still and runs ahead at times).
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { firstLine, exited } = require('./child-lines.js');
const assert = require('node:assert/strict');
const readline = require('node:readline');

const [portalBin, studioBin, runnerBin, mode] = process.argv.slice(2);
const ROOT = path.resolve(__dirname, '../..');
const FLAC_SECONDS = mode === 'pause' ? 8 : 3;
const OPUS_SECONDS = mode === 'pause' ? 0 : 3;
const PAUSE_SECONDS = mode === 'pause' ? 5 : 0;

// The runner's newest figures, and a wait for a condition on them (bounded).
function watch(runner) {
  const seen = { last: null, lines: [] };
  readline.createInterface({ input: runner.stdout }).on('line', (line) => {
    if (line.startsWith('stats ')) {
      const s = JSON.parse(line.slice(6));
      if (s) seen.last = s;
    } else {
      seen.lines.push(line);
    }
  });
  seen.until = (what, test, ms) => new Promise((resolve, reject) => {
    const deadline = setTimeout(() => {
      clearInterval(check);
      reject(new Error('waited for ' + what + ': ' + JSON.stringify(seen.last) + '\n' + seen.lines.slice(-20).join('\n')));
    }, ms);
    const check = setInterval(() => {
      if (seen.last && test(seen.last)) { clearTimeout(deadline); clearInterval(check); resolve(seen.last); }
    }, 50);
  });
  return seen;
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelo-webkit-'));
  const portal = spawn(portalBin, ['--port', '0', '--db', path.join(dir, 'portal.db'), '--dev'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  let studio = null;
  let runner = null;
  try {
    const origin = await firstLine(portal, /listening on (\S+)/);
    const port = Number(origin.slice(origin.lastIndexOf(':') + 1));
    studio = spawn(studioBin, [String(port), String(FLAC_SECONDS), String(OPUS_SECONDS), '48000', String(PAUSE_SECONDS)],
                   { stdio: ['ignore', 'pipe', 'inherit'] });
    const studioDone = new Promise((resolve) => studio.on('exit', resolve));
    const roomUrl = new URL(await firstLine(studio, /^room (\S+)/));
    const init = path.join(dir, 'init.js');
    fs.writeFileSync(init, mode === 'wasm' ? 'delete window.AudioDecoder; delete window.EncodedAudioChunk;' : '');
    // No sound server: with the sound cards' sinks ranked out, GStreamer's automatic sink falls back to
    // its null one.
    const env = Object.assign({}, process.env, {
      WEBKIT_DISABLE_COMPOSITING_MODE: '1', WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
      GST_PLUGIN_FEATURE_RANK: 'pulsesink:NONE,alsasink:NONE',
    });
    runner = spawn('xvfb-run', ['-a', runnerBin, 'http://127.0.0.1:' + port + roomUrl.pathname, init],
                   { stdio: ['pipe', 'pipe', 'inherit'], env, detached: true });
    const seen = watch(runner);
    await seen.until('playing', (s) => s.state === 'playing', 30000);
    if (mode === 'pause') {
      const back = await seen.until('heard again after the pause', (x) => x.resumedAt > 0 && x.heardAt > x.resumedAt, 30000);
      const heardMs = back.heardAt - back.resumedAt;
      console.log('heard again ' + heardMs.toFixed(0) + ' ms after the studio went on, margin ' + back.marginMs.toFixed(0) + ' ms');
      // The margin, a frame or two, a worklet report and this runner's poll.
      assert.ok(heardMs <= back.marginMs + 2 * 40 + 50 + 100 + 60, 'heard again ' + heardMs + ' ms, margin ' + back.marginMs);
      assert.equal(await studioDone, 0, 'the test studio streamed to the end');
      const end = await seen.until('the rest played', (x) => x.framesPlayed + x.late + x.skipped >= x.framesIn.flac - 2, 15000);
      console.log(JSON.stringify(end));
      assert.ok(end.framesPlayed >= 150, 'played ' + end.framesPlayed);
      console.log('listening page in WebKitGTK (pause): ok');
      return;
    }
    assert.equal(await studioDone, 0, 'the test studio streamed to the end');
    const s = await seen.until('every frame played or dropped',
                               (x) => x.framesPlayed + x.late + x.skipped >= x.framesIn.flac + x.framesIn.opus - 2, 15000);
    console.log(JSON.stringify(s));
    console.log('decoder ' + s.decoder + (s.fallback ? ' after ' + s.fallback : ''));
    if (mode === 'wasm') assert.equal(s.decoder, 'wasm');
    assert.ok(s.decodeErrors <= 1, 'decode errors ' + s.decodeErrors + ' ' + s.lastError);
    assert.equal(s.duplicates, 0, 'nothing played twice');
    assert.equal(s.badFrames, 0);
    assert.ok(s.framesIn.flac >= FLAC_SECONDS * 25 - 2 && s.framesIn.opus >= OPUS_SECONDS * 25 - 3);
    // Each frame decoded once into a whole 40 ms block, the sine's energy intact (RMS 0.354).
    assert.equal(s.decoded.flac.samples, s.framesIn.flac * 1920);
    assert.equal(s.decoded.opus.samples, s.framesIn.opus * 1920);
    assert.ok(Math.abs(Math.sqrt(s.decoded.flac.energy / s.decoded.flac.samples) - 0.3536) < 0.01);
    assert.ok(s.framesPlayed >= 25, 'played ' + s.framesPlayed);
    // Kept as a picture: how this engine draws the page (its quality buttons above all).
    if (mode === 'webcodecs') {
      fs.mkdirSync(path.join(ROOT, 'artifacts'), { recursive: true });
      runner.stdin.write('snapshot ' + path.join(ROOT, 'artifacts', 'listen-webkit.png') + '\n');
      await seen.until('the picture', () => seen.lines.some((l) => l.startsWith('snapshot ')), 10000);
      assert.ok(seen.lines.includes('snapshot done'), seen.lines.filter((l) => l.startsWith('snapshot')).join());
    }
    console.log('listening page in WebKitGTK (' + mode + '): ok');
  } finally {
    if (runner && runner.exitCode === null) {
      // Told to end, the runner exits with its display; one that does not is ended with its group
      // (xvfb-run leads it: the display and the runner go with it).
      runner.stdin.end();
      if (!(await exited(runner, 30000))) {
        try { process.kill(-runner.pid, 'SIGTERM'); } catch (e) { /* gone */ }
        await exited(runner, 30000);
      }
    }
    if (studio && studio.exitCode === null) studio.kill('SIGTERM');
    portal.kill('SIGTERM');
    await new Promise((resolve) => portal.exitCode === null ? portal.on('exit', resolve) : resolve());
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
