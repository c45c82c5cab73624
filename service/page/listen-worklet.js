// Plays decoded stereo chunks through a small jitter buffer: it starts once a little audio is waiting,
// goes back to buffering on an underrun, and drops the oldest audio when far behind.
class BreloSink extends AudioWorkletProcessor {
  constructor() {
    super();
    this.chunks = [];
    this.offset = 0;
    this.buffered = 0;
    this.playing = false;
    this.underruns = 0;
    this.played = 0;
    this.startFrames = Math.round(sampleRate * 0.12);
    this.maxFrames = Math.round(sampleRate * 1.0);
    this.lastReport = 0;
    this.port.onmessage = (e) => {
      this.chunks.push(e.data);
      this.buffered += e.data.l.length;
      while (this.buffered - this.offset > this.maxFrames && this.chunks.length > 1) {
        const old = this.chunks.shift();
        this.buffered -= old.l.length;
      }
    };
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out[1] || out[0];
    const frames = left.length;
    if (!this.playing && this.buffered - this.offset >= this.startFrames) {
      this.playing = true;
      this.port.postMessage({ started: currentTime });
    }
    let i = 0;
    if (this.playing) {
      while (i < frames && this.chunks.length) {
        const c = this.chunks[0];
        const n = Math.min(frames - i, c.l.length - this.offset);
        left.set(c.l.subarray(this.offset, this.offset + n), i);
        right.set(c.r.subarray(this.offset, this.offset + n), i);
        i += n;
        this.offset += n;
        if (this.offset >= c.l.length) {
          this.chunks.shift();
          this.buffered -= c.l.length;
          this.offset = 0;
        }
      }
      this.played += i;
      if (i < frames) {
        this.playing = false;
        this.underruns++;
      }
    }
    for (; i < frames; i++) { left[i] = 0; right[i] = 0; }
    if (currentTime - this.lastReport > 0.25) {
      this.lastReport = currentTime;
      this.port.postMessage({ played: this.played, underruns: this.underruns, buffered: this.buffered - this.offset });
    }
    return true;
  }
}
registerProcessor('brelo-sink', BreloSink);
