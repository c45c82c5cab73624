// The audio thread's side: decoded frames go into the jitter buffer by sequence number; every render
// quantum pulls from it. Reports counters and the output's peak level to the page a few times a second.
import { JitterBuffer } from './listen-jitter.mjs';

const REPORT_SECONDS = 0.05;

class BreloSink extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const frameLength = options.processorOptions.frameLength;
    this.buffer = new JitterBuffer(sampleRate, frameLength);
    this.frameLength = frameLength;
    this.started = false;
    this.peak = 0;
    this.renders = 0;
    this.lastReport = 0;
    this.wrongLength = 0;
    this.port.onmessage = (e) => {
      const m = e.data;
      if (m.type === 'frame') {
        if (m.l.length !== frameLength || m.r.length !== frameLength) { this.wrongLength++; return; }
        this.buffer.push(m.seq, m.l, m.r);
      } else if (m.type === 'reset') {
        this.buffer.reset();
        this.started = false;
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || new Float32Array(left.length);
    this.buffer.pull(left, right);
    this.renders++;
    for (let i = 0; i < left.length; i++) {
      const a = Math.abs(left[i]);
      const b = Math.abs(right[i]);
      if (a > this.peak) this.peak = a;
      if (b > this.peak) this.peak = b;
    }
    if (!this.started && this.buffer.playing) {
      this.started = true;
      this.port.postMessage({ type: 'started', at: currentTime });
    }
    if (currentTime - this.lastReport >= REPORT_SECONDS) {
      this.lastReport = currentTime;
      const b = this.buffer;
      const toMs = (s) => (s * 1000) / sampleRate;
      this.port.postMessage({
        type: 'report',
        ...b.stats,
        wrongLength: this.wrongLength,
        rendered: this.renders * left.length,
        levelMs: toMs(b.level),
        marginMs: toMs(b.margin),
        ratePpm: (b.ratio - 1) * 1e6,
        peak: this.peak,
        audible: b.present,
      });
      this.peak = 0;
    }
    return true;
  }
}
registerProcessor('brelo-sink', BreloSink);
