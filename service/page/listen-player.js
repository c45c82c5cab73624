// Decodes stream frames with WebCodecs and hands the audio to the jitter-buffer worklet.
// Frame: 1 byte track (2 Opus, 3 FLAC), u32le sequence, u32le sample rate, 1 byte channels, payload.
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

  function parseFrame(buf) {
    if (buf.byteLength < 10) return null;
    const v = new DataView(buf);
    return { track: v.getUint8(0), seq: v.getUint32(1, true), rate: v.getUint32(5, true), ch: v.getUint8(9),
             payload: new Uint8Array(buf, 10) };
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

  class Player {
    constructor(stats) {
      this.stats = stats;
      this.ctx = null;
      this.node = null;
      this.decoder = null;
      this.key = '';      // track and rate the decoder and context are set up for
      this.lastSeq = -1;
      this.lastSample = null;
      this.pending = [];  // frames waiting while the worklet loads
      this.loading = null;
    }

    async ensureContext(rate) {
      if (this.ctx && this.ctx.sampleRate === rate) return;
      if (this.ctx) { try { await this.ctx.close(); } catch (e) { /* already closed */ } }
      this.ctx = new AudioContext({ sampleRate: rate, latencyHint: 'interactive' });
      await this.ctx.audioWorklet.addModule('/listen/listen-worklet.js');
      this.node = new AudioWorkletNode(this.ctx, 'brelo-sink', { outputChannelCount: [2] });
      this.node.port.onmessage = (e) => {
        if (e.data.started !== undefined && !this.stats.playStartAt) this.stats.playStartAt = performance.now();
        if (e.data.played !== undefined) {
          this.stats.played = e.data.played;
          this.stats.underruns = e.data.underruns;
          this.stats.buffered = e.data.buffered;
        }
      };
      this.node.connect(this.ctx.destination);
      this.stats.contextRate = rate;
      this.stats.contextState = this.ctx.state;
      this.ctx.onstatechange = () => { this.stats.contextState = this.ctx ? this.ctx.state : 'closed'; };
    }

    resume() { return this.ctx ? this.ctx.resume() : Promise.resolve(); }
    suspended() { return !this.ctx || this.ctx.state !== 'running'; }

    makeDecoder(track, rate) {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
      this.decoder = new AudioDecoder({
        output: (data) => this.output(data, track === 3 ? 'flac' : 'opus'),
        error: (e) => { this.stats.decodeErrors++; this.stats.lastError = String(e); this.key = ''; },
      });
      if (track === 3) {
        this.decoder.configure({ codec: 'flac', sampleRate: rate, numberOfChannels: 2,
                                 description: flacDescription(rate) });
      } else {
        this.decoder.configure({ codec: 'opus', sampleRate: 48000, numberOfChannels: 2 });
      }
    }

    // Runs frames in order even while a new context or decoder is being set up.
    feed(buf) {
      this.pending.push(buf);
      if (!this.loading) this.loading = this.drain().finally(() => { this.loading = null; });
    }

    async drain() {
      while (this.pending.length) {
        const f = parseFrame(this.pending.shift());
        if (!f || (f.track !== 2 && f.track !== 3) || f.ch !== 2) { this.stats.badFrames++; continue; }
        const name = f.track === 3 ? 'flac' : 'opus';
        this.stats.framesIn[name]++;
        const key = f.track + ':' + f.rate;
        if (key !== this.key) {
          this.key = key;
          this.lastSeq = -1;
          this.lastSample = null;
          await this.ensureContext(f.track === 3 ? f.rate : 48000);
          this.makeDecoder(f.track, f.rate);
          this.stats.track = name;
          this.stats.rate = f.rate;
        }
        if (this.lastSeq >= 0 && f.seq !== ((this.lastSeq + 1) >>> 0)) this.stats.sequenceGaps++;
        this.lastSeq = f.seq;
        if (!this.stats.firstFrameAt) this.stats.firstFrameAt = performance.now();
        const t = f.seq * 40000;
        if (f.track === 3) {
          this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: t, data: f.payload }));
        } else {
          opusPackets(f.payload).forEach((p, k) => {
            if (p.length === 0) { this.silence(960); return; }
            this.decoder.decode(new EncodedAudioChunk({ type: 'key', timestamp: t + k * 20000, data: p }));
          });
        }
      }
    }

    silence(frames) {
      if (this.node) this.node.port.postMessage({ l: new Float32Array(frames), r: new Float32Array(frames) });
    }

    output(data, name) {
      const n = data.numberOfFrames;
      const l = new Float32Array(n);
      const r = new Float32Array(n);
      data.copyTo(l, { planeIndex: 0, format: 'f32-planar' });
      data.copyTo(r, { planeIndex: data.numberOfChannels > 1 ? 1 : 0, format: 'f32-planar' });
      data.close();
      const s = this.stats.decoded[name];
      s.chunks++;
      s.samples += n;
      // Continuity: the step across a chunk boundary against the largest step inside chunks.
      if (this.lastSample !== null) s.boundaryJumpMax = Math.max(s.boundaryJumpMax, Math.abs(l[0] - this.lastSample));
      this.stats.decodedChunks++;
      for (let i = 1; i < n; i++) {
        const d = Math.abs(l[i] - l[i - 1]);
        if (d > s.innerJumpMax) s.innerJumpMax = d;
      }
      let e = 0;
      for (let i = 0; i < n; i++) e += l[i] * l[i];
      s.energy += e;
      this.lastSample = l[n - 1];
      if (this.node) this.node.port.postMessage({ l, r }, [l.buffer, r.buffer]);
    }

    stop() {
      if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
      this.decoder = null;
      this.key = '';
      if (this.ctx) this.ctx.close().catch(() => {});
      this.ctx = null;
    }
  }

  window.BreloPlayer = Player;
  window.breloFlacDescription = flacDescription;
})();
