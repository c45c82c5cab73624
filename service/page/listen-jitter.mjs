// The listener's play-out policy: where each decoded 40 ms frame goes on the time line, how much audio
// waits ahead of the speaker, and how fast the speaker side reads it. Pure (no audio API), so the
// worklet runs it and node tests it with a simulated clock.
//
// Time line: frame n starts (n - first) × frameLength samples after the first frame heard. `pos` is the
// play-out point on that line; it moves by `ratio` samples per output sample (linear interpolation).
// A frame is played only at its own place: one that arrives after its place has passed is dropped. A
// place with no frame fades to silence; it counts as a gap the studio left when the next frame to come
// belongs further on (the socket keeps order, so the skipped ones never come), and as an underrun,
// concealed, when the next frame to come belonged to a place already passed.

export const POLICY = Object.freeze({
  // Playing starts the moment the first frame is in, this far behind it: frames come every 40 ms in
  // one piece, so the margin is what covers the network's wobble around that beat.
  startMarginMs: 30,
  // An underrun shows the wobble exceeds the margin by as much as the late frame was late: add that
  // and this much more at once, inserted as silence while the missing audio is concealed anyway, so
  // the growth itself is never heard. Growing a step at a time would conceal every stall again until
  // the steps add up (on a lossy path a held-back segment stalls the stream for 50-250 ms).
  growMs: 20,
  // Past this the listener waits too long to talk to the studio; conceal rather than grow further.
  maxMarginMs: 400,
  // A minute without an underrun: take a step of margin back, never below the start margin: a quarter
  // of what lies above it, at least shrinkMs, so one freak stall is not paid for over half an hour.
  // The rate correction below then plays the excess out over a minute or two.
  stableMs: 60000,
  shrinkMs: 10,
  shrinkShare: 0.25,
  // Clock drift: reading speed = 1 + gain × (smoothed level − target level in seconds), within
  // ± maxPpm. 500 ppm covers two clocks 0.03 % apart with room to spare and is an inaudible
  // pitch change (a semitone is 59 000 ppm).
  maxPpm: 500,
  gainPerSecond: 0.02,
  // The level swings by a whole frame at every arrival; the controller follows its average.
  levelSmoothingMs: 4000,
  // Fades at the edges of concealment and of the studio's silent gaps: short enough to keep the
  // audio, long enough to turn a cut into a ramp.
  fadeMs: 4,
  // More audio waiting than the margin, two frames (frames may come in pairs) and this means a
  // backlog (the page was busy) or a jump ahead in the studio's time line: skip down to the target
  // level rather than stay late for minutes (the rate correction alone takes a minute per 30 ms).
  resyncMs: 60,
  // Audio that never runs down to within this much of the margin over a whole window is delay nobody
  // needs: frames handed over in a bunch as playing began, or a page busy for a moment. Skip the
  // excess (faded) instead of carrying it for minutes. Jitter only lowers that floor; the drift
  // correction settles at most 25 ms above the target, below this.
  trimMs: 30,
  floorWindowMs: 3000,
  // A frame this far behind is not late but from a new time line (the studio prepared again and
  // counts from 1): start again from it. As far ahead, it cannot be waited for either.
  restartBehindMs: 10000,
  // Frames later than the margin may ever grow, this many in a row with none in time between: the
  // stream is consistently late (the studio paused and went on counting where it stopped, or the
  // audio clock stood still and then ran ahead). Growing cannot catch it up: start again.
  lateRunFrames: 2,
});

export class JitterBuffer {
  // rate: output samples per second (the audio context's rate); frameLength: samples per frame.
  constructor(rate, frameLength, policy = POLICY) {
    this.rate = rate;
    this.frameLength = frameLength;
    this.policy = policy;
    this.fadeStep = 1 / Math.max(1, Math.round((policy.fadeMs * rate) / 1000));
    this.maxStep = policy.maxPpm * 1e-6;
    this.stats = { frames: 0, played: 0, late: 0, underruns: 0, concealed: 0, gaps: 0, resyncs: 0, trims: 0, skipped: 0, duplicates: 0 };
    this.reset();
  }

  ms(ms) { return (ms * this.rate) / 1000; }

  // Forgets every frame: the next one starts a new time line.
  reset() {
    this.frames = new Map(); // place (frames since base) -> { l, r }
    this.base = null;        // sequence number at place 0
    this.pos = 0;
    this.newestEnd = 0;      // end of the newest frame's place, in samples
    this.margin = this.ms(this.policy.startMarginMs);
    this.levelAvg = null;
    this.ratio = 1;
    this.hold = 0;           // samples of silence still to insert before pos moves on (growth)
    this.stable = 0;         // samples played since the last underrun or shrink
    this.gain = 0;           // how far a fade has gone, 0..1 (shaped on output)
    this.last = [0, 0];      // last output sample before a fade-out, held while it decays
    this.missingPlace = null;
    this.dry = 0;            // places met with no frame and nothing newer in, not yet explained
    this.present = false;    // whether the last sample put out came from a frame
    this.draining = false;   // a fade-out has begun and not yet reached silence
    this.skipTo = null;      // where the play-out point goes once faded out (a skip is pending)
    this.floor = Infinity;   // least audio waiting as a frame came in, over the current window
    this.floorAge = 0;       // samples played in the current window
    this.lateRun = 0;        // frames in a row later than the largest margin
  }

  get playing() { return this.base !== null; }
  // Audio waiting ahead of the play-out point, in samples.
  get level() { return this.base === null ? 0 : this.newestEnd - this.pos; }
  get targetLevel() { return this.margin + this.frameLength / 2; }

  start(seq) {
    this.stats.skipped += this.frames.size;
    this.frames.clear();
    this.base = seq >>> 0;
    this.pos = -this.margin;
    this.hold = 0; // the lead-in is the margin already
    this.newestEnd = 0;
    this.levelAvg = null;
    this.missingPlace = null;
    this.dry = 0;
    this.skipTo = null;
    this.floor = Infinity;
    this.floorAge = 0;
    this.lateRun = 0;
  }

  // A decoded frame: its sequence number and one Float32Array per channel of frameLength samples.
  // Returns what became of it: 'start', 'ok', 'skip', 'late', 'duplicate' or 'resync'.
  push(seq, l, r) {
    this.stats.frames++;
    if (this.base === null) {
      this.start(seq);
      this.put(0, l, r);
      return 'start';
    }
    const place = (seq - this.base) | 0; // wraps with the 32-bit counter
    const start = place * this.frameLength;
    const far = this.ms(this.policy.restartBehindMs);
    if (start + this.frameLength + far < this.pos || start > this.pos + far) {
      this.stats.resyncs++;
      this.start(seq);
      this.put(0, l, r);
      return 'resync';
    }
    // Still in the lead-in, nothing heard yet, and a newer frame is in ahead of its beat: frames handed
    // over in a bunch (a decoder or context slow to start). Start from the newest, so the bunch costs
    // no delay at all rather than delay until the trim below notices it. (A frame on its beat during a
    // lead-in longer than a frame, after the margin has grown, is no bunch.)
    if (this.pos < 0 && place > 0 && start - this.pos > this.margin + this.frameLength / 2) {
      this.stats.resyncs++;
      this.start(seq);
      this.put(0, l, r);
      return 'skip';
    }
    this.settleDry(start);
    if (start + this.frameLength <= this.pos) {
      this.stats.late++;
      if (this.pos - start <= this.ms(this.policy.maxMarginMs)) return 'late';
      if (++this.lateRun < this.policy.lateRunFrames) return 'late';
      this.stats.resyncs++;
      this.start(seq);
      this.put(0, l, r);
      return 'resync';
    }
    this.lateRun = 0;
    if (this.frames.has(place)) {
      this.stats.duplicates++;
      return 'duplicate';
    }
    // In order, the audio waiting as a frame comes in is the headroom it arrived with; during the
    // lead-in the margin is still being built, and frames then are early by design.
    if (start === this.newestEnd && this.pos >= 0) this.floor = Math.min(this.floor, this.level);
    this.put(place, l, r);
    // Far more waiting than any margin: a backlog, or the time line jumped ahead. Skip to the
    // target level behind the newest frame (faded out and in) rather than play old audio late.
    if (this.level > this.margin + 2 * this.frameLength + this.ms(this.policy.resyncMs)) {
      this.skipTo = this.newestEnd - this.targetLevel;
      this.stats.resyncs++;
      return 'skip';
    }
    return 'ok';
  }

  // Jumps the play-out point on, once the fade-out has reached silence. Walks the frames held (a
  // bounded few: every one lies within the restart bounds), never the places between.
  skip() {
    const to = Math.floor(Math.floor(this.skipTo) / this.frameLength);
    for (const place of this.frames.keys()) {
      if (place < to) {
        this.frames.delete(place);
        this.stats.skipped++;
      }
    }
    this.pos = this.skipTo;
    this.skipTo = null;
    this.missingPlace = null;
    this.dry = 0;
    this.levelAvg = null;
    this.floor = Infinity;
    this.floorAge = 0;
  }

  put(place, l, r) {
    this.frames.set(place, { l, r });
    this.newestEnd = Math.max(this.newestEnd, (place + 1) * this.frameLength);
  }

  // Fills the output (one Float32Array per channel) and moves the play-out point on.
  pull(outL, outR) {
    const n = outL.length;
    if (this.base === null) {
      outL.fill(0);
      outR.fill(0);
      return;
    }
    this.steer(n);
    const F = this.frameLength;
    let cachedPlace = NaN;
    let cur;
    let nxt;
    for (let i = 0; i < n; i++) {
      if (this.skipTo !== null && this.gain === 0) {
        this.skip();
        cachedPlace = NaN;
      }
      const whole = Math.floor(this.pos);
      const place = Math.floor(whole / F);
      if (place !== cachedPlace) {
        cachedPlace = place;
        cur = this.frames.get(place);
        nxt = this.frames.get(place + 1);
      }
      let l = 0;
      let r = 0;
      let present = false;
      if (cur && this.skipTo === null) {
        // A fade-out under way runs down to silence before audio comes back, and growth is silence:
        // a frame turning up mid-fade would otherwise jump in from the held sample.
        present = this.hold === 0 && !this.draining;
      } else if (whole >= 0 && this.skipTo === null) {
        this.missing(place); // before place 0 is the lead-in: silence by design, faded to like a gap
      }
      if (present) {
        const at = whole - place * F;
        const t = this.pos - whole;
        const a0 = cur.l[at];
        const a1 = cur.r[at];
        const b0 = at + 1 < F ? cur.l[at + 1] : nxt ? nxt.l[0] : a0;
        const b1 = at + 1 < F ? cur.r[at + 1] : nxt ? nxt.r[0] : a1;
        l = a0 + (b0 - a0) * t;
        r = a1 + (b1 - a1) * t;
        this.gain = Math.min(1, this.gain + this.fadeStep);
        this.last[0] = l;
        this.last[1] = r;
      } else {
        // Missing: the last sample heard decays to nothing instead of stopping dead.
        this.gain = Math.max(0, this.gain - this.fadeStep);
        this.draining = this.gain > 0;
        l = this.last[0];
        r = this.last[1];
      }
      this.present = present;
      // Raised-cosine fades: the gain's slope goes to nothing at both ends, so a fade adds no step
      // larger than a sine's own (a straight ramp does, by a little, as it meets full level).
      const g = 0.5 - 0.5 * Math.cos(Math.PI * this.gain);
      outL[i] = l * g;
      outR[i] = r * g;
      if (this.hold > 0) {
        this.hold--;
        continue;
      }
      this.pos += this.ratio;
      if (Math.floor(Math.floor(this.pos) / F) !== place) {
        if (this.frames.delete(place)) this.stats.played++;
      }
    }
    this.trim(n);
    this.stable += n;
    if (this.stable >= this.ms(this.policy.stableMs)) {
      this.stable = 0;
      const floor = this.ms(this.policy.startMarginMs);
      const step = Math.max(this.ms(this.policy.shrinkMs), (this.margin - floor) * this.policy.shrinkShare);
      this.margin = Math.max(floor, this.margin - step);
    }
  }

  // A place with no frame, met for the first time. With a newer frame already in, it is a gap the
  // studio left. Otherwise it is dry for now: the next arrival tells whether the network was late
  // (the frame's place has passed) or the studio had simply stopped sending for a while.
  missing(place) {
    if (this.missingPlace === place) return;
    this.missingPlace = place;
    if (this.newestEnd > (place + 1) * this.frameLength) this.stats.gaps++;
    else this.dry++;
  }

  // The first frame after a dry spell: was the spell the network's or the studio's?
  settleDry(start) {
    if (this.dry === 0) return;
    if (start < this.pos) {
      this.stats.underruns++;
      this.stats.concealed += this.dry;
      this.stable = 0;
      // Still in concealment (this frame's place has begun): grow the margin here, unheard, by what
      // would have kept this frame in time.
      const lateness = this.pos - start;
      const grown = Math.min(this.ms(this.policy.maxMarginMs), this.margin + lateness + this.ms(this.policy.growMs));
      this.hold += Math.round(grown - this.margin);
      this.margin = grown;
    } else {
      this.stats.gaps += this.dry;
    }
    this.dry = 0;
  }

  // At the end of each window: skip what the floor shows is waiting beyond the margin for nothing.
  trim(n) {
    this.floorAge += n;
    if (this.floorAge < this.ms(this.policy.floorWindowMs)) return;
    // A window with no frame in it (a pause, a stall) shows nothing about the headroom.
    const excess = this.floor === Infinity ? 0 : this.floor - this.margin;
    if (excess > this.ms(this.policy.trimMs) && this.skipTo === null && this.hold === 0) {
      this.skipTo = this.pos + excess;
      this.stats.trims++;
    }
    this.floor = Infinity;
    this.floorAge = 0;
  }

  // Rate correction from the smoothed level: a little faster when too much waits, slower when too little.
  steer(n) {
    const level = this.level;
    if (this.levelAvg === null) this.levelAvg = this.targetLevel;
    const k = Math.min(1, n / this.ms(this.policy.levelSmoothingMs));
    this.levelAvg += (level - this.levelAvg) * k;
    const error = (this.levelAvg - this.targetLevel) / this.rate;
    this.ratio = 1 + Math.max(-this.maxStep, Math.min(this.maxStep, this.policy.gainPerSecond * error));
  }
}
