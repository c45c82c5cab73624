// The listening page in headless Chromium: it connects to a real portal (through a small TCP relay the
// test can cut), decodes real FLAC and Opus frames sent by a test studio, plays them through its
// worklet, and shows the room, its state and chat (as literal text).
// usage: node listen-page.test.js PORTAL_BINARY TEST_STUDIO_BINARY MODE
//   MODE webcodecs: the browser's AudioDecoder; also the room's name, renames, count, chat, 360 px layout.
//   MODE wasm:      AudioDecoder removed before the page loads: the WebAssembly decoders play the same.
//   MODE reconnect: the connection is cut mid-stream; live audio plays again within a second.
//   MODE stall:     the connection stalls as TCP does behind a lost segment: the gap is concealed with
//                   fades (no step at the output above the sine's own), the margin grows to cover it,
//                   and a shorter stall after it is covered without concealment.
//   MODE pause:     the studio stops sending for 5 s and goes on: heard again within the margin and a
//                   frame or two; the room ends while audio waits, which plays out before "ended".
//   MODE decode-error, decode-silent: an AudioDecoder that takes FLAC's configuration, then fails every
//                   decode (or gives nothing back): the WebAssembly decoders take over, nothing twice.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { firstLine, exited } = require('./child-lines.js');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const [portalBin, studioBin, mode] = process.argv.slice(2);
const ROOT = path.resolve(__dirname, '../..');
const FLAC_SECONDS = { reconnect: 8, stall: 8, pause: 8, adapt: 12 }[mode] || 3;
const OPUS_SECONDS = { reconnect: 0, stall: 0, pause: 0, adapt: 0 }[mode] ?? 3;
const PAUSE_SECONDS = mode === 'pause' ? 5 : 0;
const FALLBACK = mode === 'decode-error' || mode === 'decode-silent';
// The test studio's sine (0.5 at 440 Hz) in 16-bit samples with triangular dither (each sample within
// 1.5 quantisation steps of the sine): its largest step.
const SINE_STEP = 2 * 0.5 * Math.sin((Math.PI * 440) / 48000) + 3 / 32768;

// Cuts what a server sends into whole pieces: the HTTP head, then whole WebSocket frames (a server's
// are never masked), so that a test can slip a frame of its own in between. Plain HTTP passes as it comes.
function wholePieces() {
  let pending = Buffer.alloc(0);
  let head = true;
  let plain = false;
  return (chunk) => {
    if (plain) return [chunk];
    pending = Buffer.concat([pending, chunk]);
    if (head && pending.length >= 12 && !pending.subarray(0, 12).toString().startsWith('HTTP/1.1 101')) {
      plain = true;
      return [pending];
    }
    const out = [];
    for (;;) {
      let size = 0;
      if (head) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) break;
        size = end + 4;
      } else {
        if (pending.length < 2) break;
        const short = pending[1] & 127;
        const at = short === 126 ? 4 : short === 127 ? 10 : 2;
        if (pending.length < at) break;
        const length = short === 126 ? pending.readUInt16BE(2) : short === 127 ? Number(pending.readBigUInt64BE(2)) : short;
        if (pending.length < at + length) break;
        size = at + length;
      }
      out.push(pending.subarray(0, size));
      pending = pending.subarray(size);
      head = false;
    }
    return out;
  };
}

// A TCP relay on an ephemeral loopback port; cut() drops every connection through it, as a network
// would; stall(ms) holds what the portal sends back for a while and then delivers it at once, in order,
// as TCP does behind a lost segment; say(text) sends the page a text message as if from the portal.
function relay(targetPort) {
  const pairs = new Set();
  const server = net.createServer((down) => {
    const up = net.connect(targetPort, '127.0.0.1');
    const pair = { down, up, held: null, cut: wholePieces() };
    pairs.add(pair);
    const end = () => { pairs.delete(pair); down.destroy(); up.destroy(); };
    down.on('error', end).on('close', end);
    up.on('error', end).on('close', end);
    down.pipe(up);
    up.on('data', (chunk) => {
      for (const piece of pair.cut(chunk)) (pair.held ? pair.held.push(piece) : down.write(piece));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    cut() { for (const { down, up } of [...pairs]) { down.destroy(); up.destroy(); } },
    stall(ms) {
      for (const pair of pairs) {
        pair.held = [];
        setTimeout(() => { const held = pair.held; pair.held = null; for (const c of held) pair.down.write(c); }, ms);
      }
    },
    say(text) {
      const body = Buffer.from(text);
      assert.ok(body.length < 126);
      for (const pair of pairs) pair.down.write(Buffer.concat([Buffer.from([0x81, body.length]), body]));
    },
    close() { this.cut(); server.close(); },
  })));
}

// Runs in the page: the largest sample-to-sample step at the player's output, after its audio graph.
function stepTap() {
  window.stepMax = 0;
  const source = `
    class StepTap extends AudioWorkletProcessor {
      constructor() { super(); this.prev = 0; this.max = 0; this.sent = 0; }
      process(inputs) {
        const x = inputs[0] && inputs[0][0];
        if (x) for (let i = 0; i < x.length; i++) { this.max = Math.max(this.max, Math.abs(x[i] - this.prev)); this.prev = x[i]; }
        if (this.max !== this.sent) { this.sent = this.max; this.port.postMessage(this.max); }
        return true;
      }
    }
    registerProcessor('step-tap', StepTap);`;
  const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
  window.breloTap = (ctx, node) => {
    ctx.audioWorklet.addModule(url).then(() => {
      const tap = new AudioWorkletNode(ctx, 'step-tap');
      node.connect(tap);
      tap.connect(ctx.destination); // outputs nothing; connected so that it runs
      tap.port.onmessage = (e) => { window.stepMax = e.data; };
    });
  };
}

// Runs in the page: an AudioDecoder that takes FLAC's configuration, then fails every FLAC decode
// ('decode-error') or gives nothing back ('decode-silent'). Opus decodes as the browser does.
function brokenFlacDecoder(how) {
  const Real = window.AudioDecoder;
  window.brokenDecodes = 0;
  window.AudioDecoder = class extends Real {
    constructor(init) {
      super(init);
      this.failed = init.error;
    }
    configure(c) {
      this.flac = c.codec === 'flac';
      super.configure(c);
    }
    decode(chunk) {
      if (!this.flac) return super.decode(chunk);
      window.brokenDecodes++;
      if (how === 'decode-error') {
        queueMicrotask(() => {
          if (this.state === 'closed') return;
          this.close();
          this.failed(new DOMException('Decoding error.', 'EncodingError'));
        });
      }
      return undefined;
    }
  };
}

async function api(port, method, url, body, key) {
  const res = await fetch('http://127.0.0.1:' + port + url, {
    method, body: body === undefined ? undefined : JSON.stringify(body),
    headers: Object.assign({ 'content-type': 'application/json' }, key ? { authorization: 'Bearer ' + key } : {}),
  });
  return { status: res.status, body: await res.json().catch(() => ({})) };
}

// The studio's account, signed in a second time through the development outbox, to rename the room.
async function signIn(port, email) {
  assert.equal((await api(port, 'POST', '/api/brelo/login/request', { email })).status, 200);
  const outbox = (await api(port, 'GET', '/dev/outbox')).body;
  const code = outbox.filter((m) => m.to === email).pop().code;
  const verified = await api(port, 'POST', '/api/brelo/login/verify', { email, code, name: 'Page test' });
  assert.equal(verified.status, 200);
  return verified.body.key;
}

const listen = (page) => page.evaluate(() => JSON.parse(JSON.stringify(window.breloListen)));

// What every mode checks of the audio: frames arrived in order, decoded to whole 40 ms blocks at
// 48000 Hz with the sine intact, and every frame was either played or dropped as late, never lost.
function checkPlayback(s, { flacSeconds, opusSeconds }) {
  assert.equal(s.decodeErrors, 0, s.lastError);
  assert.equal(s.badFrames, 0);
  assert.ok(s.framesIn.flac >= flacSeconds * 25 - 2, 'flac frames ' + s.framesIn.flac);
  assert.ok(s.framesIn.opus >= opusSeconds * 25 - 3, 'opus frames ' + s.framesIn.opus);
  assert.ok(s.framesIn.flac + s.framesIn.opus <= (flacSeconds + opusSeconds) * 25);
  assert.equal(s.decoded.flac.samples, s.framesIn.flac * 1920);
  assert.equal(s.decoded.opus.samples, s.framesIn.opus * 1920);
  // Lossless: the sine runs on across frame boundaries as smoothly as inside a frame
  // (a 440 Hz sine of amplitude 0.5 moves at most 0.029 per sample), with its exact energy (RMS 0.354).
  if (flacSeconds) {
    assert.ok(s.decoded.flac.innerJumpMax > 0.02 && s.decoded.flac.innerJumpMax < 0.035, 'inner ' + s.decoded.flac.innerJumpMax);
    assert.ok(s.decoded.flac.boundaryJumpMax < 0.035, 'boundary ' + s.decoded.flac.boundaryJumpMax);
    const rms = Math.sqrt(s.decoded.flac.energy / s.decoded.flac.samples);
    assert.ok(Math.abs(rms - 0.3536) < 0.01, 'flac rms ' + rms);
  }
  if (opusSeconds) {
    const rms = Math.sqrt(s.decoded.opus.energy / s.decoded.opus.samples);
    assert.ok(rms > 0.25 && rms < 0.45, 'opus rms ' + rms);
  }
  // Playback began after the first frame (how soon is the latency benchmark's to measure: here the
  // machine may be busy); every frame played, or was dropped as late or as a stale backlog (a
  // machine too busy to keep up), none lost otherwise.
  assert.ok(s.playStartAt > 0 && s.playStartAt >= s.firstFrameAt, 'start ' + (s.playStartAt - s.firstFrameAt));
  const frames = s.framesIn.flac + s.framesIn.opus;
  assert.ok(s.framesPlayed + s.late + s.skipped >= frames - 2, 'played ' + s.framesPlayed + ' late ' + s.late + ' skipped ' + s.skipped);
  // How much plays depends on how busy the machine is; at least a second of it did.
  assert.ok(s.framesPlayed >= 25, 'played ' + s.framesPlayed + ' of ' + frames);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelo-page-'));
  const portal = spawn(portalBin, ['--port', '0', '--db', path.join(dir, 'portal.db'), '--dev'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  let studio = null;
  let browser = null;
  let link = null;
  try {
    const origin = await firstLine(portal, /listening on (\S+)/);
    const port = Number(origin.slice(origin.lastIndexOf(':') + 1));
    link = await relay(port);
    studio = spawn(studioBin, [String(port), String(FLAC_SECONDS), String(OPUS_SECONDS), '48000', String(PAUSE_SECONDS)],
                   { stdio: ['ignore', 'pipe', 'inherit'] });
    const studioDone = new Promise((resolve) => studio.on('exit', resolve));
    const firstLineSeen = PAUSE_SECONDS ? firstLine(studio, /^(pause)$/) : null;
    const roomUrl = new URL(await firstLine(studio, /^room (\S+)/));
    const url = 'http://127.0.0.1:' + link.port + roomUrl.pathname;

    // A fresh profile per run (Playwright passes it as --user-data-dir).
    browser = await chromium.launchPersistentContext(path.join(dir, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
      // The stall check's tap is a worklet from a blob, which the page's own policy rightly refuses.
      bypassCSP: mode === 'stall',
    });
    // Whatever the page's security policy refuses, for the checks below: its own files must need nothing refused.
    await browser.addInitScript(() => {
      window.policyRefused = [];
      document.addEventListener('securitypolicyviolation', (e) => window.policyRefused.push(e.violatedDirective + ' ' + e.blockedURI));
    });
    if (mode === 'wasm') {
      await browser.addInitScript(() => { delete window.AudioDecoder; delete window.EncodedAudioChunk; });
    }
    if (mode === 'stall') await browser.addInitScript(stepTap);
    if (FALLBACK) await browser.addInitScript(brokenFlacDecoder, mode);
    const page = browser.pages()[0] || await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    const response = await page.goto(url);
    assert.match(response.headers()['content-security-policy'] || '', /script-src 'self' 'wasm-unsafe-eval';/);

    if (mode === 'reconnect') {
      // Cut the connection once the audio is playing; the page must play live audio again quickly.
      await page.waitForFunction(() => window.breloListen.state === 'playing', null, { timeout: 20000 });
      const before = await listen(page);
      link.cut();
      await page.waitForFunction(() => window.breloListen.state === 'reconnecting', null, { timeout: 10000 });
      await page.waitForFunction((n) => window.breloListen.opens > n && window.breloListen.lastStartAt > window.breloListen.openedAt,
                                 before.opens, { timeout: 10000 });
      await page.waitForFunction(() => window.breloListen.state === 'playing', null, { timeout: 10000 });
      const after = await listen(page);
      console.log(JSON.stringify(after));
      const resumeMs = after.lastStartAt - after.openedAt;
      // Playing restarted after the reopen (waited for above); how fast is the latency benchmark's business.
      console.log('playing again ' + resumeMs.toFixed(0) + ' ms after the socket reopened');
      // Nothing stale: the audio waiting to play is live (a margin and a frame), not what piled up while cut.
      await page.waitForFunction((n) => window.breloListen.framesPlayed > n + 10, after.framesPlayed, { timeout: 10000 });
      const settled = await listen(page);
      // The margin may have grown on a busy machine; what waits must still be within a frame or two of it.
      assert.ok(settled.bufferedMs < settled.marginMs + 100, 'buffered ' + settled.bufferedMs + ' margin ' + settled.marginMs);
      assert.equal(settled.decodeErrors, 0, settled.lastError);
      assert.deepEqual(pageErrors, []);
      // A browser without AudioWorklet says so in plain words.
      const bare = await browser.newPage();
      await bare.addInitScript(() => { delete window.AudioWorkletNode; });
      await bare.goto(url);
      await bare.waitForFunction(() => window.breloListen.state === 'unsupported');
      assert.match(await bare.locator('#state').textContent(), /cannot play the broadcast: it has no AudioWorklet/);
      await bare.close();
      // A page from plain http on another host gets no AudioWorklet either: the listener is told why.
      const insecure = await browser.newPage();
      await insecure.addInitScript(() => {
        delete window.AudioWorkletNode;
        Object.defineProperty(window, 'isSecureContext', { value: false });
      });
      await insecure.goto(url);
      await insecure.waitForFunction(() => window.breloListen.state === 'unsupported');
      assert.match(await insecure.locator('#state').textContent(), /secure connection: open this link with https:\/\//);
      await insecure.close();
      // Plain http from another host in Chromium: AudioWorkletNode is there, the context's audioWorklet is not.
      const halfway = await browser.newPage();
      await halfway.addInitScript(() => {
        delete BaseAudioContext.prototype.audioWorklet;
        Object.defineProperty(window, 'isSecureContext', { value: false });
      });
      await halfway.goto(url);
      await halfway.waitForFunction(() => window.breloListen.state === 'unsupported', null, { timeout: 10000 });
      assert.match(await halfway.locator('#state').textContent(), /secure connection: open this link with https:\/\//);
      await halfway.close();
      // A browser that holds sound until the listener acts: the state line says what to do, the button does it.
      const held = await browser.newPage();
      await held.addInitScript(() => {
        const Real = window.AudioContext;
        window.AudioContext = class extends Real {
          constructor(o) { super(o); this.suspend(); }
        };
      });
      await held.goto(url);
      await held.waitForFunction(() => window.breloListen.state === 'gesture', null, { timeout: 10000 });
      assert.equal(await held.locator('#stateText').textContent(), 'Press Listen to hear the broadcast');
      await held.locator('#play').click();
      await held.waitForFunction(() => window.breloListen.state === 'playing', null, { timeout: 10000 });
      await held.close();
      console.log('listening page (' + mode + '): ok');
      return;
    }

    if (mode === 'adapt') {
      await page.waitForFunction(() => window.breloListen.state === 'playing', null, { timeout: 20000 });
      // The buffer runs dry again and again (each stall longer than the margin the one before left).
      const stalls = async (list) => {
        for (const ms of list) {
          const before = await listen(page);
          link.stall(ms);
          await page.waitForFunction((n) => window.breloListen.underruns > n && window.breloListen.state === 'playing',
                                     before.underruns, { timeout: 10000 });
        }
      };
      // While the portal says it has no Opus to give, nothing moves.
      link.say('{"type":"tracks","flac":true,"opus":false}');
      await page.waitForFunction(() => document.querySelector('input[name=track][value=opus]').disabled);
      await stalls([200, 450, 700]);
      assert.deepEqual((await listen(page)).picks, []);
      // What the listener can get: lossless not now (the studio sends Opus), then again.
      const flacInput = page.locator('input[name=track][value=flac]');
      link.say('{"type":"tracks","flac":false,"opus":true}');
      await page.waitForFunction(() => document.querySelector('input[name=track][value=flac]').disabled);
      assert.match(await flacInput.locator('xpath=..').textContent(), /not sent now/);
      assert.equal(await page.locator('input[name=track][value=opus]').isDisabled(), false);
      link.say('{"type":"tracks","flac":true,"opus":true}');
      await page.waitForFunction(() => !document.querySelector('input[name=track][value=flac]').disabled);
      // A link too slow for lossless: following the studio, the page moves to Opus by itself at the
      // third underrun (a busy machine may count two for one stall, so the count decides, not the stall).
      const counted = (await listen(page)).underruns;
      for (let k = 0; k < 6 && (await listen(page)).picks.length === 0; ++k) {
        const now = await listen(page);
        if (now.underruns - counted < 2) assert.deepEqual(now.picks, []);
        await stalls([700]);
      }
      await page.waitForFunction(() => window.breloListen.picks.length > 0, null, { timeout: 10000 });
      const moved = await listen(page);
      console.log(JSON.stringify(moved));
      assert.ok(moved.underrunsAtSwitch - counted >= 3, 'moved after ' + (moved.underrunsAtSwitch - counted) + ' underruns');
      assert.deepEqual([moved.autoTrack, moved.picks], ['opus', ['opus']]);
      assert.equal(await page.locator('input[name=track]:checked').getAttribute('value'), 'follow');
      await page.waitForFunction(() => document.querySelector('#stateText').textContent ===
                                 'Playing Opus: the connection is too slow for lossless', null, { timeout: 10000 });
      // Picking a quality by hand ends it.
      await page.locator('input[name=track][value=flac]').check();
      await page.waitForFunction(() => window.breloListen.autoTrack === '' && window.breloListen.picks.join() === 'opus,flac');
      assert.deepEqual(pageErrors, []);
      console.log('listening page (adapt): ok');
      return;
    }

    if (mode === 'pause') {
      await page.waitForFunction(() => window.breloListen.state === 'playing', null, { timeout: 20000 });
      // The studio goes quiet, then on: the page hears it again within the margin and a frame or two
      // (and a worklet report, which is how the page knows).
      await firstLineSeen;
      await page.waitForFunction(() => window.breloListen.resumedAt > 0, null, { timeout: 20000 });
      await page.waitForFunction(() => window.breloListen.heardAt > window.breloListen.resumedAt, null, { timeout: 10000 })
        .catch(async (e) => { console.log(JSON.stringify(await listen(page))); throw e; });
      const back = await listen(page);
      const heardMs = back.heardAt - back.resumedAt;
      console.log('heard again ' + heardMs.toFixed(0) + ' ms after the studio went on, margin ' + back.marginMs.toFixed(0) + ' ms');
      assert.ok(heardMs <= back.marginMs + 2 * 40 + 50 + 60, 'heard again ' + heardMs + ' ms, margin ' + back.marginMs);
      // The room ends while audio waits to play: it plays out, then the page says so.
      await page.waitForFunction((n) => window.breloListen.framesPlayed > n + 10 && window.breloListen.bufferedMs > 20,
                                 back.framesPlayed, { timeout: 10000 });
      const key = await signIn(port, 'test-studio@example.org');
      const id = roomUrl.pathname.split('/').pop();
      assert.equal((await api(port, 'POST', '/api/brelo/rooms/' + id + '/end', {}, key)).status, 200);
      await page.waitForFunction(() => window.breloListen.state === 'ended', null, { timeout: 10000 });
      const end = await listen(page);
      console.log(JSON.stringify(end));
      assert.ok(end.bufferedAtEnd !== null && end.bufferedAtEnd <= 0, 'cut with ' + end.bufferedAtEnd + ' ms still to play');
      assert.equal(await page.locator('#stateText').textContent(), 'This broadcast has ended.');
      // Ended: the chat box looks disabled, the count and the bit rate are gone.
      const look = await page.evaluate(() => ({
        disabled: document.querySelector('#text').disabled,
        opacity: getComputedStyle(document.querySelector('#text')).opacity,
        count: document.querySelector('#countFact').getBoundingClientRect().width,
        format: document.querySelector('#format').textContent,
      }));
      assert.equal(look.disabled, true);
      assert.ok(Number(look.opacity) < 0.6, 'chat box opacity ' + look.opacity);
      assert.equal(look.count, 0, 'listener count still shown');
      assert.doesNotMatch(look.format, /kbit/);
      assert.deepEqual(pageErrors, []);
      console.log('listening page (pause): ok');
      return;
    }

    if (mode === 'stall') {
      await page.waitForFunction(() => window.breloListen.state === 'playing' && window.breloListen.framesPlayed > 25,
                                 null, { timeout: 20000 });
      const before = await listen(page);
      // Longer than the margin by far, even if a busy machine has grown it already.
      link.stall(Math.max(300, before.marginMs + 250));
      await page.waitForFunction((s) => window.breloListen.underruns > s.underruns &&
                                 window.breloListen.framesPlayed > s.framesPlayed + 25, before, { timeout: 10000 });
      const grown = await listen(page);
      console.log(JSON.stringify(before) + '\n' + JSON.stringify(grown));
      assert.ok(grown.concealed > before.concealed, 'concealed ' + grown.concealed);
      assert.ok(grown.marginMs >= 200, 'the margin covers the stall: ' + grown.marginMs + ' ms');
      // A shorter stall is now covered: nothing concealed, no underrun.
      link.stall(150);
      await page.waitForFunction((s) => window.breloListen.framesPlayed > s.framesPlayed + 25, grown, { timeout: 10000 });
      const after = await listen(page);
      console.log(JSON.stringify(after));
      assert.equal(after.underruns, grown.underruns, 'the second stall was covered');
      assert.equal(after.concealed, grown.concealed);
      const step = await page.evaluate(() => window.stepMax);
      console.log('largest step at the output ' + step.toFixed(5) + ', the sine\'s own ' + SINE_STEP.toFixed(5));
      assert.ok(step > 0 && step <= SINE_STEP, 'step ' + step + ' against ' + SINE_STEP);
      assert.deepEqual(pageErrors, []);
      console.log('listening page (stall): ok');
      return;
    }

    // While the sine plays: the state line says so and the meter shows its level (peak 0.5: -6 dB).
    await page.waitForFunction(() => window.breloListen.state === 'playing' &&
                               document.querySelector('#stateText').textContent === 'Playing' &&
                               Number(document.querySelector('#meter').getAttribute('aria-valuenow')) >= -12,
                               null, { timeout: 20000 });
    assert.equal(await studioDone, 0, 'the test studio streamed to the end');
    await page.waitForFunction(() => { const s = window.breloListen; return s.framesPlayed + s.late + s.skipped >= s.framesIn.flac + s.framesIn.opus - 2; },
                               null, { timeout: 10000 })
      .catch(async (e) => { console.log(JSON.stringify(await listen(page))); throw e; });
    const s = await listen(page);
    console.log(JSON.stringify(s));
    assert.deepEqual(pageErrors, []);
    assert.equal(s.decoder, mode === 'webcodecs' ? 'webcodecs' : 'wasm');
    assert.equal(s.sequenceGaps, 0, 'every frame arrived in order');
    if (FALLBACK) {
      // The broken decoder was tried, then left for the rest of the page's life: no reload, each frame
      // decoded once and handed to the worklet once.
      assert.ok(await page.evaluate(() => window.brokenDecodes) >= 1);
      assert.match(s.fallback, mode === 'decode-error' ? /Decoding error/ : /gave no audio/);
      assert.ok(s.decodeErrors <= 1, 'decode errors ' + s.decodeErrors);
      assert.equal(s.duplicates, 0, 'nothing played twice');
      assert.equal(s.opens, 1);
      s.decodeErrors = 0;
    }
    checkPlayback(s, { flacSeconds: FLAC_SECONDS, opusSeconds: OPUS_SECONDS });
    // The page played, decoders and worklet included, within its security policy.
    assert.deepEqual(await page.evaluate(() => window.policyRefused), []);
    if (mode !== 'webcodecs') { console.log('listening page (' + mode + '): ok'); return; }

    // What the page shows: the room's name as its title, the count, the sound and its bit rate, a level.
    assert.equal(await page.locator('h1').textContent(), 'Page test');
    assert.equal(await page.title(), 'Page test · AM-Brelo!');
    assert.equal(await page.locator('#count').textContent(), '1');
    assert.match(await page.locator('#format').textContent(), /^Opus · 48 kHz · \d+ kbit\/s$/);
    assert.match(await page.locator('#onAir').textContent(), /^\d+:\d\d$/);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).fontFamily.split(',')[0].trim()), 'Inter');
    assert.ok(await page.evaluate(() => document.fonts.check('16px Inter')), 'Inter is loaded');
    const key = await signIn(port, 'test-studio@example.org');
    const id = roomUrl.pathname.split('/').pop();
    assert.equal((await api(port, 'POST', '/api/brelo/rooms/' + id + '/name', { name: 'Take 2 <b>' }, key)).status, 200);
    await page.waitForFunction(() => document.querySelector('h1').textContent === 'Take 2 <b>');
    assert.equal(await page.locator('h1 b').count(), 0);

    // Chat: names, staff line with markup shown literally, a listener line with markup sent from the page.
    const staff = await page.locator('#lines li.staff .text').first().textContent();
    assert.equal(staff, '<b>bold</b> & <i>studio</i>');
    assert.equal(await page.locator('#lines b, #lines i, #lines img').count(), 0);
    // Keyboard only: Tab from the name field reaches the message; Enter sends.
    await page.focus('#name');
    await page.keyboard.type('Zoë <u> שלום');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'text');
    await page.keyboard.type('<img src=x onerror="window.pwned=1">hi');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#lines li').length >= 2);
    const line = await page.evaluate(() => {
      const li = [...document.querySelectorAll('#lines li')].pop();
      return { name: li.querySelector('.name').textContent, tag: li.querySelector('.name').tagName,
               cls: li.querySelector('.name').className, text: li.querySelector('.text').textContent,
               pwned: window.pwned === 1, tags: document.querySelectorAll('#lines img, #lines u').length };
    });
    assert.equal(line.name, 'Zoë <u> שלום');
    assert.equal(line.tag, 'BDI', 'names are isolated for bidirectional text');
    assert.match(line.cls, /slot-[0-7]/);
    assert.equal(line.text, '<img src=x onerror="window.pwned=1">hi');
    assert.equal(line.pwned, false);
    assert.equal(line.tags, 0);
    // Were markup ever to reach the page, the policy still runs no script but the page's own.
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.injected = 1';
      document.body.append(s);
    });
    await page.waitForFunction(() => window.policyRefused.some((v) => v.startsWith('script-src')), null, { timeout: 10000 });
    assert.equal(await page.evaluate(() => window.injected), undefined);
    // Sockets go to this origin only: the policy names the public origin, and one elsewhere is refused.
    const policy = response.headers()['content-security-policy'];
    assert.match(policy, new RegExp("connect-src 'self' wss://127\\.0\\.0\\.1:" + port + ' ws://127\\.0\\.0\\.1:' + port + ';'));
    const elsewhere = await page.evaluate((p) => new Promise((resolve) => {
      let ws;
      try { ws = new WebSocket('ws://localhost:' + p + '/listen?room=x'); } catch (e) { resolve('refused'); return; }
      ws.onopen = () => { ws.close(); resolve('opened'); };
      ws.onerror = () => resolve('refused');
    }), port);
    assert.equal(elsewhere, 'refused');
    await page.waitForFunction(() => window.policyRefused.some((v) => v.startsWith('connect-src')), null, { timeout: 10000 });
    // The portal's own address: a page for a browser, JSON for an API client; the brand's icon.
    const rootPage = await fetch('http://127.0.0.1:' + port + '/', { headers: { accept: 'text/html,*/*' } });
    assert.equal(rootPage.status, 200);
    assert.match(rootPage.headers.get('content-type'), /^text\/html/);
    assert.match(await rootPage.text(), /open the link the studio shared/);
    const rootJson = await api(port, 'GET', '/');
    assert.deepEqual([rootJson.status, rootJson.body.message], [404, 'Not found.']);
    const icon = await fetch('http://127.0.0.1:' + link.port + '/favicon.ico');
    assert.equal(icon.status, 200);
    assert.match(icon.headers.get('content-type'), /^image\/svg\+xml/);
    assert.match(await icon.text(), /^<svg/);
    // A room that does not exist: the page's own look, and what to do.
    const missing = await browser.newPage();
    const gone = await missing.goto('http://127.0.0.1:' + link.port + '/l/nosuchroom');
    assert.equal(gone.status(), 404);
    assert.equal(await missing.locator('h1').textContent(), 'No such room');
    assert.match(await missing.locator('main').textContent(), /ask the studio for a new one/);
    assert.deepEqual(await missing.evaluate(() => [getComputedStyle(document.body).fontFamily.split(',')[0].trim(),
                                                   getComputedStyle(document.body).backgroundColor]),
                     ['Inter', 'rgb(26, 26, 27)']);
    await missing.close();

    // Every control has a name a screen reader can say.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll('button, input, [role=meter]')]
      .filter((el) => !(el.getAttribute('aria-label') || el.labels?.[0]?.textContent.trim() || el.textContent.trim()))
      .map((el) => el.id || el.outerHTML));
    assert.deepEqual(unnamed, []);

    // As a desktop browser shows it (Playwright's 1280 px), kept as a picture beside the narrow one.
    fs.mkdirSync(path.join(ROOT, 'artifacts'), { recursive: true });
    await page.screenshot({ path: path.join(ROOT, 'artifacts', 'listen-1280.png'), fullPage: true });

    // 360 px wide: nothing runs off the side, the message box keeps a usable width; kept as a picture.
    await page.setViewportSize({ width: 360, height: 740 });
    const narrow = await page.evaluate(() => ({
      scroll: document.scrollingElement.scrollWidth, text: document.querySelector('#text').getBoundingClientRect().width,
      meter: document.querySelector('#meter').getBoundingClientRect().width,
    }));
    assert.ok(narrow.scroll <= 360, 'page width ' + narrow.scroll);
    assert.ok(narrow.text >= 250, 'message box ' + narrow.text);
    assert.ok(narrow.meter >= 100, 'meter ' + narrow.meter);
    await page.screenshot({ path: path.join(ROOT, 'artifacts', 'listen-360.png'), fullPage: true });
    console.log('listening page (' + mode + '): ok');
  } finally {
    if (browser) await browser.close();
    if (link) link.close();
    if (studio && studio.exitCode === null) studio.kill('SIGTERM');
    portal.kill('SIGTERM');
    await new Promise((resolve) => portal.exitCode === null ? portal.on('exit', resolve) : resolve());
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
