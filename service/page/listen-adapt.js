// When the page moves from lossless to Opus by itself, and when it offers lossless again. Pure (no
// page, no clock of its own): the page calls it with every worklet report; node tests it directly.
(function (root) {
  'use strict';

  const ADAPT = Object.freeze({
    // This many underruns on lossless within the window, while following the studio: the link is
    // too slow for it.
    underruns: 3,
    windowMs: 60000,
    // So long without an underrun on Opus: offer lossless again.
    stableMs: 120000,
  });

  class TrackAdapter {
    constructor(policy = ADAPT) {
      this.policy = policy;
      this.seen = 0;      // the worklet's underrun count at the last report
      this.times = [];    // when each recent underrun on lossless was
      this.moved = false; // on Opus by our own choice
      this.since = 0;     // the last underrun (or the move), while moved
      this.offered = false;
    }

    // One report: now (ms), the worklet's underrun count, the track playing, the listener's choice
    // and whether Opus can be had. Returns 'move' (pick Opus), 'offer' (offer lossless) or ''.
    report(now, underruns, track, choice, opusAvailable) {
      if (underruns < this.seen) this.seen = 0; // a new worklet counts from nothing
      const fresh = underruns - this.seen;
      this.seen = underruns;
      if (this.moved) {
        if (fresh > 0) this.since = now;
        else if (!this.offered && now - this.since >= this.policy.stableMs) {
          this.offered = true;
          return 'offer';
        }
        return '';
      }
      if (fresh <= 0 || track !== 'flac' || choice !== 'follow' || !opusAvailable) return '';
      for (let k = 0; k < fresh; k++) this.times.push(now);
      while (this.times.length && now - this.times[0] > this.policy.windowMs) this.times.shift();
      if (this.times.length < this.policy.underruns) return '';
      this.times = [];
      this.moved = true;
      this.since = now;
      this.offered = false;
      return 'move';
    }

    // The listener chose again (took the offer, or picked a quality): follow that.
    release() {
      this.moved = false;
      this.offered = false;
      this.times = [];
    }
  }

  if (typeof module === 'object' && module.exports) module.exports = { TrackAdapter, ADAPT };
  else root.BreloTrackAdapter = TrackAdapter;
})(this);
