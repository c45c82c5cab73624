// Decodes stream frames and hands whole 40 ms frames, by sequence number, to the jitter-buffer worklet.
// Frame: 1 byte track (2 Opus, 3 FLAC), u32le sequence, u32le sample rate, 1 byte channels, payload.
// Decoding uses WebCodecs where the browser has it and takes the configuration, else WebAssembly
// decoders served beside the page; both give the same frames to the same worklet.
(function () {
  'use strict';

  // "fLaC" + a last-block STREAMINFO header + STREAMINFO for 16-bit stereo blocks of rate / 25 samples.
  function flacDescription(rate) {
    const d = new Uint8Array(4 + 4 + 34);
    d.set([0x66, 0x4c, 0x61, 0x43, 0x80, 0, 0, 34]);
    const s = 8;
    const block = Math.floor(rate / 25);
    d[s] = block >> 8; d[s + 1] = block & 255;
    d[s + 2] = block >> 8; d[s + 3] = block & 255;
    // min/max frame size (unknown: 0) at s+4..s+9
    d[s + 10] = (rate >> 12) & 255;
    d[s + 11] = (rate >> 4) & 255;
    d[s + 12] = ((rate & 15) << 4) | ((2 - 1) << 1) | ((16 - 1) >> 4);
    d[s + 13] = ((16 - 1) & 15) << 4; // total samples unknown: 0
    return d;
  }

  // The stream frame's header as the studio writes it; a test holds these to the studio's own table.
  const WIRE = Object.freeze({
    headerBytes: 10, trackAt: 0, sequenceAt: 1, rateAt: 5, channelsAt: 9,
    trackOpus: 2, trackFlac: 3, channels: 2, opusRate: 48000,
  });

  function parseFrame(buf) {
    if (buf.byteLength < WIRE.headerBytes) return null;
    const v = new DataView(buf);
    return { track: v.getUint8(WIRE.trackAt), seq: v.getUint32(WIRE.sequenceAt, true),
             rate: v.getUint32(WIRE.rateAt, true), ch: v.getUint8(WIRE.channelsAt),
             payload: new Uint8Array(buf, WIRE.headerBytes), bytes: buf.byteLength };
  }

  function opusPackets(p) {
    const out = [];
    let at = 0;
    for (let k = 0; k < 2 && at + 2 <= p.length; k++) {
      const len = p[at] | (p[at + 1] << 8);
      out.push(p.subarray(at + 2, at + 2 + len));
      at += 2 + len;
    }
    return out;
  }

  const US_PER_FRAME = 40000;
  const OPUS_HALF = 960;

  // Collects decoded pieces (an Opus frame comes as two 20 ms packets) into whole frames.
  class Assembler {
    constructor(frameLength, onFrame) {
      this.frameLength = frameLength;
      this.onFrame = onFrame;
      this.parts = new Map(); // seq -> { l, r, filled }
    }

    add(seq, offset, l, r) {
      let p = this.parts.get(seq);
      if (!p) {
        p = { l: new Float32Array(this.frameLength), r: new Float32Array(this.frameLength), filled: 0 };
        this.parts.set(seq, p);
      }
      const n = Math.min(l.length, this.frameLength - offset);
      p.l.set(l.subarray(0, n), offset);
      p.r.set(r.subarray(0, n), offset);
      p.filled += n;
      if (p.filled >= this.frameLength) {
        this.parts.delete(seq);
        this.onFrame(seq, p.l, p.r);
      }
      // A piece lost to a decode error never completes its frame: forget stragglers.
      if (this.parts.size > 8) this.parts.delete(this.parts.keys().next().value);
    }
  }

  // A WebCodecs decoder that has been fed this long without giving any audio back is taken as broken
  // (one engine accepts FLAC's configuration and then never outputs a thing).
  const SILENT_MS = 1000;
  const SILENT_FRAMES = 10;

  // WebCodecs: pieces come back asynchronously, one per chunk and in the order given (their time
  // stamps may be shifted by the decoder's own delay, so the order, not the stamp, names them).
  class WebCodecsDecoder {
    static config(track, rate) {
      return track === WIRE.trackFlac
        ? { codec: 'flac', sampleRate: rate, numberOfChannels: 2, description: flacDescription(rate) }
        : { codec: 'opus', sampleRate: 48000, numberOfChannels: 2 };
    }

    static async supports(track, rate) {
      if (typeof AudioDecoder !== 'function' || typeof AudioDecoder.isConfigSupported !== 'function') return false;
      try {
        return (await AudioDecoder.isConfigSupported(WebCodecsDecoder.config(track, rate))).supported === true;
      } catch (e) {
        return false;
      }
    }

    constructor(track, rate, assembler, onError) {
      this.track = track;
      this.assembler = assembler;
      this.expect = []; // [seq, offset, frame] of every chunk given and not yet come back
      this.fed = 0;     // frames given
      this.fedAt = 0;   // when the first frame was given
      this.outputs = 0; // pieces come back
      this.decoder = new AudioDecoder({
        output: (data) => {
          const n = data.numberOfFrames;
          const l = new Float32Array(n);
          const r = new Float32Array(n);
          data.copyTo(l, { planeIndex: 0, format: 'f32-planar' });
          data.copyTo(r, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
          data.close();
          this.outputs++;
          const piece = this.expect.shift();
          if (piece) this.assembler.add(piece[0], piece[1], l, r);
        },
        error: onError,
      });
      this.decoder.configure(WebCodecsDecoder.config(track, rate));
    }

    decode(f) {
      const t = f.seq * US_PER_FRAME;
      if (!this.fed++) this.fedAt = performance.now();
      // After an error the decoder is closed: keep the frame for whichever decoder takes over.
      const closed = this.decoder.state === 'closed';
      if (this.track === WIRE.trackFlac) {
        this.expect.push([f.seq, 0, f]);
        if (!closed) this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: t, data: f.payload }));
        return;
      }
      opusPackets(f.payload).forEach((p, k) => {
        if (p.length === 0) {
          this.assembler.add(f.seq, k * OPUS_HALF, new Float32Array(OPUS_HALF), new Float32Array(OPUS_HALF));
        } else {
          this.expect.push([f.seq, k * OPUS_HALF, f]);
          if (!closed) this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: t + k * 20000, data: p }));
        }
      });
    }

    // Fed for a while and nothing came back.
    silent(now) { return this.outputs === 0 && this.fed >= SILENT_FRAMES && now - this.fedAt > SILENT_MS; }

    // The frames given whose audio has not (all) come back, once each, in order.
    unreturned() {
      const frames = [];
      for (const [, , f] of this.expect) if (frames[frames.length - 1] !== f) frames.push(f);
      return frames;
    }

    close() { if (this.decoder.state !== 'closed') this.decoder.close(); }

    // Lets every frame already given come out before the decoder goes.
    finish() {
      if (this.decoder.state !== 'configured') return Promise.resolve(this.close());
      return this.decoder.flush().catch(() => {}).then(() => this.close());
    }
  }

  // WebAssembly decoders from the page's folder, loaded on first use.
  const scripts = {};
  function loadScript(name, global) {
    if (window[global]) return Promise.resolve(window[global]);
    if (!scripts[name]) {
      scripts[name] = new Promise((resolve, reject) => {
        const s = document.createElement('script');
        s.src = '/listen/' + name;
        s.charset = 'UTF-8';
        s.onload = () => (window[global] ? resolve(window[global]) : reject(new Error(name + ' did not load')));
        s.onerror = () => { scripts[name] = null; reject(new Error(name + ' could not be fetched')); };
        document.head.append(s);
      });
    }
    return scripts[name];
  }

  class WasmDecoder {
    static async create(track, assembler) {
      const d = new WasmDecoder(track, assembler);
      if (track === WIRE.trackFlac) {
        const lib = await loadScript('flac-decoder.min.js', 'flac-decoder');
        d.decoder = new lib.FLACDecoder();
      } else {
        const lib = await loadScript('opus-decoder.min.js', 'opus-decoder');
        d.decoder = new lib.OpusDecoder({ channels: 2, sampleRate: 48000 });
      }
      await d.decoder.ready;
      return d;
    }

    constructor(track, assembler) {
      this.track = track;
      this.assembler = assembler;
      this.decoder = null;
    }

    // Returns a promise for FLAC (the library's call is asynchronous), nothing for Opus.
    decode(f) {
      if (this.track === WIRE.trackFlac) {
        return this.decoder.decodeFrames([f.payload]).then((out) => {
          if (out.samplesDecoded > 0) this.assembler.add(f.seq, 0, out.channelData[0], out.channelData[1] || out.channelData[0]);
          else throw new Error('FLAC frame ' + f.seq + ' did not decode');
        });
      }
      opusPackets(f.payload).forEach((p, k) => {
        if (p.length === 0) {
          this.assembler.add(f.seq, k * OPUS_HALF, new Float32Array(OPUS_HALF), new Float32Array(OPUS_HALF));
          return;
        }
        const out = this.decoder.decodeFrame(p);
        if (out.samplesDecoded !== OPUS_HALF) throw new Error('Opus packet gave ' + out.samplesDecoded + ' samples');
        this.assembler.add(f.seq, k * OPUS_HALF, out.channelData[0], out.channelData[1] || out.channelData[0]);
      });
      return undefined;
    }

    close() { if (this.decoder) this.decoder.free(); this.decoder = null; }

    finish() { this.close(); return Promise.resolve(); }
  }

  class Player {
    constructor(stats) {
      this.stats = stats;
      this.ctx = null;
      this.node = null;
      this.decoder = null;
      this.key = '';      // track and rate the decoder and context are set up for
      this.lastSeq = -1;
      this.lastSample = null;
      this.pending = [];  // frames waiting while the context or decoder is being set up
      this.loading = null;
      // Once the browser's decoder has failed, the WebAssembly ones decode for the rest of the page's life.
      this.wasmOnly = false;
      this.redo = []; // frames the failed decoder never gave back, decoded again before any newer one
      this.listeners = { report: [] };
    }

    on(what, fn) { this.listeners[what].push(fn); }

    async ensureContext(rate) {
      // Same rate (a track switch at 48 kHz): the worklet keeps its time line; both tracks count
      // the same 40 ms blocks, so the new track's frames follow on where the old one's stop.
      if (this.ctx && this.ctx.sampleRate === rate) return;
      this.closeContext();
      if (typeof AudioWorkletNode !== 'function') throw new Error('no AudioWorklet');
      const ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
      this.ctx = ctx;
      if (!ctx.audioWorklet) throw new Error('no AudioWorklet');
      await ctx.audioWorklet.addModule('/listen/listen-worklet.js');
      this.node = new AudioWorkletNode(ctx, 'brelo-sink', {
        outputChannelCount: [2], processorOptions: { frameLength: Math.floor(rate / 25) },
      });
      this.node.port.onmessage = (e) => this.fromWorklet(e.data);
      this.node.connect(ctx.destination);
      // A measurement may listen to exactly what plays (the latency benchmark's analyser).
      if (typeof window.breloTap === 'function') window.breloTap(ctx, this.node);
      this.stats.contextRate = rate;
      this.stats.contextState = ctx.state;
      ctx.onstatechange = () => { this.stats.contextState = ctx.state; };
    }

    fromWorklet(m) {
      if (m.type === 'started') {
        const now = performance.now();
        if (!this.stats.playStartAt) this.stats.playStartAt = now;
        this.stats.lastStartAt = now;
        return;
      }
      if (m.type !== 'report') return;
      const s = this.stats;
      s.played = m.played * (this.ctx ? Math.floor(this.ctx.sampleRate / 25) : 0);
      s.framesPlayed = m.played;
      s.underruns = m.underruns;
      s.concealed = m.concealed;
      s.gaps = m.gaps;
      s.late = m.late;
      s.resyncs = m.resyncs;
      s.trims = m.trims;
      s.skipped = m.skipped;
      s.duplicates = m.duplicates;
      s.bufferedMs = m.levelMs;
      s.marginMs = m.marginMs;
      s.ratePpm = m.ratePpm;
      s.peak = m.peak;
      this.listeners.report.forEach((fn) => fn(m));
    }

    closeContext() {
      if (this.ctx) this.ctx.close().catch(() => {});
      this.ctx = null;
      this.node = null;
    }

    resume() { return this.ctx ? this.ctx.resume() : Promise.resolve(); }
    suspended() { return !this.ctx || this.ctx.state !== 'running'; }
    // The context exists and the browser holds it until the listener acts.
    waitingForGesture() { return !!this.ctx && this.ctx.state === 'suspended'; }

    // What has arrived plays out: the decoder gives back what it holds, then the worklet's buffer
    // runs down (bounded: at most the largest margin and a little). Then done() is called.
    playOut(done) {
      const drained = this.loading || Promise.resolve();
      drained.then(() => {
        const d = this.decoder;
        this.decoder = null;
        return d ? d.finish() : undefined;
      }).then(() => {
        if (!this.node || this.suspended()) return done();
        const until = performance.now() + (this.stats.marginMs || 0) + 500;
        const check = () => {
          if (this.stats.bufferedMs <= 0 || performance.now() > until) done();
          else setTimeout(check, 50);
        };
        // The worklet's reports carry the level; the first after the last frame went over counts.
        setTimeout(check, 100);
      });
    }

    async makeDecoder(track, rate) {
      const old = this.decoder;
      this.decoder = null;
      if (old) await old.finish();
      const frameLength = track === WIRE.trackFlac ? Math.floor(rate / 25) : 2 * OPUS_HALF;
      const name = track === WIRE.trackFlac ? 'flac' : 'opus';
      const assembler = new Assembler(frameLength, (seq, l, r) => this.output(seq, l, r, name));
      if (!this.wasmOnly && await WebCodecsDecoder.supports(track, rate)) {
        const d = new WebCodecsDecoder(track, rate, assembler, (e) => this.fallBack(d, e));
        this.decoder = d;
        this.stats.decoder = 'webcodecs';
      } else {
        this.decoder = await WasmDecoder.create(track, assembler);
        this.stats.decoder = 'wasm';
      }
    }

    decodeError(e) {
      this.stats.decodeErrors++;
      this.stats.lastError = String(e);
      this.key = ''; // set up afresh with the next frame
    }

    // The browser's decoder failed (an error, or no audio at all): the WebAssembly decoders take over,
    // first with the frames it never gave back. Its own output can no longer come (it is closed), and
    // the worklet takes each place once, so nothing plays twice.
    fallBack(d, e) {
      if (d !== this.decoder || this.wasmOnly) return;
      this.decodeError(e);
      this.wasmOnly = true;
      this.stats.fallback = String(e);
      this.redo = d.unreturned();
      d.close();
      this.decoder = null;
      this.pending.unshift({ redo: true });
      if (!this.loading) this.loading = this.drain().finally(() => { this.loading = null; });
    }

    // Runs frames in order even while a new context or decoder is being set up.
    feed(buf) {
      this.pending.push(buf);
      if (!this.loading) this.loading = this.drain().finally(() => { this.loading = null; });
    }

    // Sets up the context and decoder the hello announces before the first frame comes, so audio
    // starts with the first frame rather than after the set-up.
    prepare(track, rate) {
      if (!(rate > 0 && rate % 25 === 0)) return;
      this.pending.push({ track: track === 'opus' ? WIRE.trackOpus : WIRE.trackFlac, rate: track === 'opus' ? WIRE.opusRate : rate });
      if (!this.loading) this.loading = this.drain().finally(() => { this.loading = null; });
    }

    async setUp(track, rate) {
      const key = track + ':' + rate;
      // (No decoder with the key set: the browser's failed while this one was being made.)
      if (key === this.key && this.decoder) return;
      this.key = key;
      this.lastSeq = -1;
      this.lastSample = null;
      await this.ensureContext(track === WIRE.trackFlac ? rate : 48000);
      await this.makeDecoder(track, rate);
      this.stats.track = track === WIRE.trackFlac ? 'flac' : 'opus';
      this.stats.rate = rate;
    }

    // Set up, and again should the browser's decoder have failed in between (its error comes as a
    // task of its own): the WebAssembly one that replaces it cannot fail that way.
    async ready(track, rate) {
      await this.setUp(track, rate);
      if (!this.decoder) await this.setUp(track, rate);
    }

    // The failed decoder's frames, in order, before any newer frame.
    async decodeAgain() {
      while (this.redo.length) {
        const g = this.redo.shift();
        await this.ready(g.track, g.rate);
        const done = this.decoder.decode(g);
        if (done) await done;
      }
    }

    async drain() {
      while (this.pending.length) {
        const item = this.pending.shift();
        if (item.redo) {
          try { await this.decodeAgain(); } catch (e) { this.setUpFailed(e); if (this.stats.noWorklet) return; }
          continue;
        }
        if (!(item instanceof ArrayBuffer)) {
          try { await this.setUp(item.track, item.rate); } catch (e) { this.setUpFailed(e); if (this.stats.noWorklet) return; }
          continue;
        }
        const f = parseFrame(item);
        if (!f || (f.track !== WIRE.trackOpus && f.track !== WIRE.trackFlac) || f.ch !== WIRE.channels || (f.track === WIRE.trackFlac && f.rate % 25 !== 0)) {
          this.stats.badFrames++;
          continue;
        }
        const name = f.track === WIRE.trackFlac ? 'flac' : 'opus';
        this.stats.framesIn[name]++;
        this.stats.bytesIn += f.bytes;
        try {
          await this.decodeAgain();
          await this.ready(f.track, f.rate);
          // The browser's decoder failed just now: its frames still go first (once: the next cannot fail so).
          if (this.redo.length) {
            await this.decodeAgain();
            await this.ready(f.track, f.rate);
          }
          if (this.lastSeq >= 0 && f.seq !== ((this.lastSeq + 1) >>> 0)) this.stats.sequenceGaps++;
          this.lastSeq = f.seq;
          if (!this.stats.firstFrameAt) this.stats.firstFrameAt = performance.now();
          const d = this.decoder;
          const done = d.decode(f);
          if (done) await done;
          if (d.silent && d.silent(performance.now())) this.fallBack(d, new Error('the browser\'s decoder gave no audio'));
        } catch (e) {
          this.setUpFailed(e);
          if (this.stats.noWorklet) return;
        }
      }
    }

    setUpFailed(e) {
      if (String(e).includes('AudioWorklet')) {
        this.stats.noWorklet = true;
        this.pending = [];
        this.key = '';
        return;
      }
      this.decodeError(e);
    }

    // One whole decoded frame: counters for the tests, then to the worklet.
    output(seq, l, r, name) {
      const n = l.length;
      const s = this.stats.decoded[name];
      s.chunks++;
      s.samples += n;
      // Continuity: the step across a frame boundary against the largest step inside frames.
      if (this.lastSample !== null) s.boundaryJumpMax = Math.max(s.boundaryJumpMax, Math.abs(l[0] - this.lastSample));
      this.stats.decodedChunks++;
      let e = 0;
      for (let i = 0; i < n; i++) {
        if (i > 0) {
          const d = Math.abs(l[i] - l[i - 1]);
          if (d > s.innerJumpMax) s.innerJumpMax = d;
        }
        e += l[i] * l[i];
      }
      s.energy += e;
      this.lastSample = l[n - 1];
      if (this.node) this.node.port.postMessage({ type: 'frame', seq, l, r }, [l.buffer, r.buffer]);
    }

    // A new connection: whatever was waiting belongs to the old one.
    // A new decoder too, so nothing the old one still holds can reach the worklet.
    restart() {
      this.pending = [];
      this.lastSeq = -1;
      this.lastSample = null;
      if (this.decoder) this.decoder.close();
      this.decoder = null;
      this.key = '';
      if (this.node) this.node.port.postMessage({ type: 'reset' });
    }

    stop() {
      if (this.decoder) this.decoder.close();
      this.decoder = null;
      this.key = '';
      this.pending = [];
      this.closeContext();
    }
  }

  window.BreloPlayer = Player;
  window.breloWire = WIRE;
  window.breloFlacDescription = flacDescription;
})();
