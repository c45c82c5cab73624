// Glass to glass: the headless studio (the real processor) plays timing marks into the real service;
// the listening page in Chromium plays them; an analyser after the page's audio graph finds each mark.
// Prints p50/p99 of studio input to page output, underruns and concealed frames per minute, and the
// largest sample step outside the marks against the signal's own, on loopback and over a bad network.
//
// One clock: the studio logs when each mark's block went into processBlock on the system clock (Unix
// µs); the page converts the mark's audio-context time to its output time with getOutputTimestamp()
// and to the same system clock with performance.timeOrigin. Both run on this machine.
//
// usage: node latency.mjs PORTAL_BINARY STUDIO_BINARY SECONDS
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = require(path.join(ROOT, 'node_modules/playwright-core'));

const [portalBin, studioBin, secondsArg] = process.argv.slice(2);
const SECONDS = Number(secondsArg || 60);
// The signal's own largest step outside marks: a 0.1 sine at 440 Hz in 16-bit samples with the studio's
// triangular dither, which puts each sample within 1.5 quantisation steps of the sine.
const SINE_STEP = 2 * 0.1 * Math.sin((Math.PI * 440) / 48000) + 3 / 32768;
const BAD = { delayMs: 40, jitterMs: 20, loss: 0.01, mbit: 20 };
// A link too slow for lossless (550-920 kbit/s of music): the page, following the studio, should move to
// Opus. The studio plays dense music here (denseMusic): the marks' quiet sine, or its own test
// signal at 550 kbit/s, would fit the link.
const SLOW = { delayMs: 20, jitterMs: 5, loss: 0, mbit: 0.6, music: true };

// Ten seconds of 16-bit stereo at 48 kHz, looped by the studio: chords of tones at -12 dBFS over noise
// at about -50 dBFS, which lossless carries at about 750 kbit/s, as dense recorded music does.
function denseMusic(file) {
  const rate = 48000;
  const n = rate * 10;
  const data = Buffer.alloc(n * 4);
  let seed = 12345;
  const noise = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648 - 0.5; };
  const chords = [[220, 277.18, 329.63], [196, 246.94, 293.66], [174.61, 220, 261.63], [196, 246.94, 311.13]];
  for (let i = 0; i < n; i++) {
    const chord = chords[Math.floor(i / (rate * 2.5)) % chords.length];
    for (let c = 0; c < 2; c++) {
      let v = 0;
      for (const hz of chord) v += Math.sin((2 * Math.PI * hz * (1 + c * 0.002) * i) / rate) / 12;
      v += noise() * 0.02;
      data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 4 + c * 2);
    }
  }
  const head = Buffer.alloc(44);
  head.write('RIFF', 0); head.writeUInt32LE(36 + data.length, 4); head.write('WAVE', 8);
  head.write('fmt ', 12); head.writeUInt32LE(16, 16); head.writeUInt16LE(1, 20); head.writeUInt16LE(2, 22);
  head.writeUInt32LE(rate, 24); head.writeUInt32LE(rate * 4, 28); head.writeUInt16LE(4, 32); head.writeUInt16LE(16, 34);
  head.write('data', 36); head.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([head, data]));
}

function lineMatching(child, pattern, ms = 60000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('no line matching ' + pattern)), ms);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error(path.basename(child.spawnfile) + ' exited with ' + code)));
  });
}

// The bad network for kernels without netem: the same namespace, reached through two TUN devices
// whose packets a small forwarder delays, shapes and drops (lossy-link.py). The kernels at both ends
// keep their own TCP, so a lost segment is recovered as on a real path.
function tunNamespace(net) {
  const ns = 'bbl' + (process.pid % 100000);
  const link = spawn('python3', [path.join(ROOT, 'bench/glass/lossy-link.py'), ns, String(net.delayMs),
                                 String(net.jitterMs), String(net.loss), String(net.mbit)],
                     { stdio: ['pipe', 'pipe', 'inherit'] });
  return lineMatching(link, /^ready \S+ (\S+)/, 10000).then((hostAddress) => ({
    ns, hostAddress,
    remove: () => new Promise((resolve) => {
      if (link.exitCode !== null) return resolve();
      link.on('exit', resolve);
      link.stdin.end();
    }),
  }));
}

// The bad network with the kernel's netem between two namespaces' worth of veth, when it exists:
// the page's browser runs in a namespace of its own; the listener's downlink is shaped.
function netemNamespace(net) {
  const ns = 'brelo-bench-' + process.pid;
  const host = 'bb' + (process.pid % 100000) + 'h';
  const peer = 'bb' + (process.pid % 100000) + 'n';
  const ip = (...a) => execFileSync('ip', a, { stdio: 'pipe' });
  const remove = () => {
    try { ip('link', 'del', host); } catch (e) { /* gone with the namespace */ }
    try { ip('netns', 'del', ns); } catch (e) { /* never made */ }
  };
  try {
    ip('netns', 'add', ns);
    ip('link', 'add', host, 'type', 'veth', 'peer', 'name', peer);
    ip('link', 'set', peer, 'netns', ns);
    ip('addr', 'add', '10.213.0.1/30', 'dev', host);
    ip('link', 'set', host, 'up');
    ip('-n', ns, 'addr', 'add', '10.213.0.2/30', 'dev', peer);
    ip('-n', ns, 'link', 'set', peer, 'up');
    ip('-n', ns, 'link', 'set', 'lo', 'up');
    execFileSync('tc', ['qdisc', 'add', 'dev', host, 'root', 'netem', 'delay', net.delayMs + 'ms', net.jitterMs + 'ms',
                        'loss', net.loss * 100 + '%', 'rate', Math.round(net.mbit * 1000) + 'kbit'], { stdio: 'pipe' });
    return { ns, hostAddress: '10.213.0.1', remove };
  } catch (e) {
    remove();
    return { error: String(e.stderr || e.message).trim().split('\n')[0] };
  }
}

function tapScript() {
  // Runs in the page: a worklet after the player's node finds each mark's rising edge, reads its
  // height (the mark's number), and tracks the largest step outside the marks.
  return () => {
    window.benchMarks = [];
    window.benchStep = 0;
    const source = `
      class BenchTap extends AudioWorkletProcessor {
        constructor() { super(); this.prev = 0; this.guard = 0; this.pending = []; this.edgeAt = -1; this.step = 0; this.sent = 0; }
        process(inputs) {
          const x = inputs[0] && inputs[0][0];
          if (!x) return true;
          for (let i = 0; i < x.length; i++) {
            const v = x[i];
            if (this.guard === 0 && v > 0.2) {
              this.guard = 120; this.edgeAt = 24; this.pending = [];
              this.port.postMessage({ type: 'edge', at: currentTime + i / sampleRate });
            }
            if (this.edgeAt >= 0 && this.edgeAt-- === 0) this.port.postMessage({ type: 'level', v });
            const d = Math.abs(v - this.prev);
            this.prev = v;
            if (this.guard > 0) { this.guard--; continue; }
            this.pending.push(d);
            if (this.pending.length > 3) this.step = Math.max(this.step, this.pending.shift());
          }
          if (this.step !== this.sent) { this.sent = this.step; this.port.postMessage({ type: 'step', step: this.step }); }
          return true;
        }
      }
      registerProcessor('bench-tap', BenchTap);`;
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    window.breloTap = (ctx, node) => {
      ctx.audioWorklet.addModule(url).then(() => {
        const tap = new AudioWorkletNode(ctx, 'bench-tap');
        window.benchContext = ctx;
        node.connect(tap);
        tap.connect(ctx.destination); // silent: it outputs nothing, but a connected node keeps running
        let edge = null;
        tap.port.onmessage = (e) => {
          if (e.data.type === 'step') { window.benchStep = e.data.step; return; }
          if (e.data.type === 'edge') {
            const ts = ctx.getOutputTimestamp();
            edge = performance.timeOrigin + ts.performanceTime + (e.data.at - ts.contextTime) * 1000;
            return;
          }
          if (e.data.type === 'level' && edge !== null) {
            window.benchMarks.push({ id: Math.round((e.data.v - 0.3) / 0.02), outMs: edge });
            edge = null;
          }
        };
      });
    };
  };
}

const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };

// Music over the slow link for SECONDS: when the page moved to Opus, and the underruns per minute
// on lossless before and after.
async function slowLink(name, page) {
  await page.waitForFunction(() => window.breloListen.framesPlayed > 0, null, { timeout: 60000 });
  const t0 = await page.evaluate(() => performance.now());
  await page.waitForFunction((end) => performance.now() > end, t0 + SECONDS * 1000,
                             { timeout: (SECONDS + 60) * 1000, polling: 1000 });
  const { s, now } = await page.evaluate(() => ({ s: JSON.parse(JSON.stringify(window.breloListen)), now: performance.now() }));
  const lossless = `frames received: ${s.framesIn.flac} lossless, ${s.framesIn.opus} Opus; underruns ${s.underruns}; ` +
                   `last bit rate ${Math.round(s.bitrate / 1000)} kbit/s`;
  if (!s.autoTrackAt) {
    console.log(`${name}: did not move to Opus in ${SECONDS} s (${lossless})`);
    return {};
  }
  const result = {
    switchedAfterS: (s.autoTrackAt - s.openedAt) / 1000,
    underrunsBefore: s.underrunsAtSwitch / Math.max(1 / 60, (s.autoTrackAt - s.openedAt) / 60000),
    underrunsAfter: (s.underruns - s.underrunsAtSwitch) / Math.max(1 / 60, (now - s.autoTrackAt) / 60000),
  };
  console.log(`${name}: moved to Opus by itself ${result.switchedAfterS.toFixed(1)} s after opening; underruns ` +
              `${result.underrunsBefore.toFixed(2)}/min on lossless before, ${result.underrunsAfter.toFixed(2)}/min after (${lossless})`);
  return result;
}

async function run(name, net) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelo-glass-'));
  const children = [];
  let browser = null;
  let netns = null;
  try {
    if (net) {
      netns = netemNamespace(net);
      if (netns.error) {
        console.log(`  (tc netem is not available here: ${netns.error}; packets cross a user-space link instead, ` +
                    'with the kernel\'s TCP at both ends)');
        netns = await tunNamespace(net);
      }
    }
    const bind = netns ? '0.0.0.0' : '127.0.0.1';
    const portal = spawn(portalBin, ['--port', '0', '--bind', bind, '--db', path.join(dir, 'portal.db'), '--dev'],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(portal);
    const origin = await lineMatching(portal, /listening on (\S+)/);
    const port = Number(origin.slice(origin.lastIndexOf(':') + 1));
    const marksLog = path.join(dir, 'marks.log');
    let signal = ['--marks', marksLog];
    if (net && net.music) {
      denseMusic(path.join(dir, 'music.wav'));
      signal = ['--input', path.join(dir, 'music.wav')];
    }
    const studio = spawn(studioBin, ['--base', 'http://127.0.0.1:' + port, '--email', 'bench@example.org',
                                     '--name', 'Latency bench', ...signal, '--seconds', String(SECONDS + 60)],
                         { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(studio);
    const link = new URL(await lineMatching(studio, /listening link[^:]*: (\S+)/));
    const pageHost = (netns ? netns.hostAddress : '127.0.0.1') + ':' + port;
    let executablePath = '/usr/bin/chromium';
    if (netns) {
      executablePath = path.join(dir, 'chromium-in-netns');
      fs.writeFileSync(executablePath, `#!/bin/sh\nexec ip netns exec ${netns.ns} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
    }
    // AudioWorklet and WebCodecs need a secure context: a real portal serves the page over TLS; the
    // bench's plain http on the link's address stands in for it.
    const secure = netns ? ['--unsafely-treat-insecure-origin-as-secure=http://' + pageHost] : [];
    browser = await chromium.launchPersistentContext(path.join(dir, 'chromium'), {
      executablePath, headless: true,
      args: [...secure, '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
      // The analyser is a worklet from a blob, which the page's own security policy refuses.
      bypassCSP: true,
    });
    await browser.addInitScript(tapScript());
    const page = browser.pages()[0] || await browser.newPage();
    await page.goto('http://' + pageHost + link.pathname);
    if (net && net.music) return await slowLink(name, page);
    await page.waitForFunction(() => window.benchMarks.length > 0, null, { timeout: 60000 });
    const startStats = await page.evaluate(() => JSON.parse(JSON.stringify(window.breloListen)));
    const startMarks = await page.evaluate(() => window.benchMarks.length);
    await page.waitForFunction((n) => window.benchMarks.length >= n, startMarks + SECONDS / 2,
                               { timeout: (SECONDS + 60) * 1000, polling: 500 });
    const out = await page.evaluate(() => {
      const ctx = window.benchContext;
      const ts = ctx.getOutputTimestamp();
      return { now: performance.now(), marks: window.benchMarks, step: window.benchStep, s: JSON.parse(JSON.stringify(window.breloListen)),
               // Where the page's own output path stands: the context's latencies and how far the
               // sample now rendered is ahead of the sample now leaving the output.
               path: { base: ctx.baseLatency * 1000, output: (ctx.outputLatency || 0) * 1000,
                       ahead: (ctx.currentTime - ts.contextTime) * 1000 } };
    });
    const inputs = fs.readFileSync(marksLog, 'utf8').trim().split('\n').map((l) => l.split(' ').map(Number));
    const latencies = [];
    for (const m of out.marks.slice(startMarks - 1)) {
      // The newest studio mark of the same name that went in before this one came out.
      const candidates = inputs.filter(([n, us]) => n % 32 === m.id && us / 1000 < m.outMs);
      if (!candidates.length) continue;
      latencies.push(m.outMs - candidates[candidates.length - 1][1] / 1000);
    }
    const minutes = SECONDS / 60;
    const s = out.s;
    const concealed = s.concealed - startStats.concealed;
    const played = s.framesPlayed - startStats.framesPlayed;
    const result = {
      marks: latencies.length,
      p50: pct(latencies, 0.5), p99: pct(latencies, 0.99),
      underrunsPerMin: (s.underruns - startStats.underruns) / minutes,
      concealedPerMin: concealed / minutes,
      concealedPct: (100 * concealed) / Math.max(1, played + concealed),
      step: out.step, marginMs: s.marginMs, decoder: s.decoder,
    };
    console.log(`${name}: ${result.marks} marks over ${SECONDS} s; studio input to page output ` +
                `p50 ${result.p50.toFixed(1)} ms, p99 ${result.p99.toFixed(1)} ms; ` +
                `underruns ${result.underrunsPerMin.toFixed(2)}/min; concealed ${result.concealedPerMin.toFixed(2)} frames/min ` +
                `(${result.concealedPct.toFixed(2)} %); delay trimmed ${s.trims - startStats.trims} times; margin now ${result.marginMs.toFixed(0)} ms; ` +
                `largest step outside marks ${result.step.toFixed(5)} (signal's own ${SINE_STEP.toFixed(5)}); decoder ${result.decoder}; ` +
                `page buffer ${s.bufferedMs.toFixed(0)} ms, context base/output latency ${out.path.base.toFixed(0)}/${out.path.output.toFixed(0)} ms, ` +
                `rendered ahead of output ${out.path.ahead.toFixed(0)} ms`);
    return result;
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const c of children.reverse()) {
      if (c.exitCode === null) {
        c.kill('SIGTERM');
        await new Promise((resolve) => c.exitCode === null ? c.on('exit', resolve) : resolve());
      }
    }
    if (netns) await netns.remove();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const loop = await run('loopback', null);
// The bad network needs network namespaces, so root (CAP_NET_ADMIN): without them it is not measured.
const badName = `bad network (${BAD.delayMs} ms ± ${BAD.jitterMs} ms, ${BAD.loss * 100} % loss, ${BAD.mbit} Mbit/s)`;
const bad = await run(badName, BAD).catch((e) => {
  console.log(`${badName}: NOT MEASURED: ${e.message}` + (process.getuid() === 0 ? '' : ' (it needs root for a network namespace)'));
  return { p99: Infinity, concealedPct: Infinity, step: Infinity };
});
const slowName = `slow link (${SLOW.mbit * 1000} kbit/s, ${SLOW.delayMs} ms ± ${SLOW.jitterMs} ms)`;
const slow = await run(slowName, SLOW).catch((e) => {
  console.log(`${slowName}: NOT MEASURED: ${e.message}` + (process.getuid() === 0 ? '' : ' (it needs root for a network namespace)'));
  return {};
});
const verdict = (ok) => (ok ? 'met' : 'MISSED');
console.log(`targets: loopback p99 <= 150 ms and no underrun: ${verdict(loop.p99 <= 150 && loop.underrunsPerMin === 0)}; ` +
            `bad network p99 <= 400 ms, <= 1 % concealed, no step above the signal's own: ` +
            `${verdict(bad.p99 <= 400 && bad.concealedPct <= 1 && bad.step <= SINE_STEP)}`);
console.log(`slow link: moves to Opus and underruns fewer after: ${verdict(slow.switchedAfterS !== undefined && slow.underrunsAfter < slow.underrunsBefore)}`);
console.log('anchors: peer-to-peer apps 20-50 ms; WebRTC calls 150-300 ms; internet radio 5-30 s');
