/* LED meter ballistics: bar release, segment peak hold and the clip lamp, fed one meter window at a time.
   Loaded as a plain page script (names become globals) or as a CommonJS module (names are exported). */
(function (root) {
  'use strict';

  const SEGMENT_DB = [-46, -40, -36, -33, -30, -28, -26, -24, -22, -20, -18, -16, -14, -12, -10, -8, -6, -4, -2];

  const LEDMETER_SEGMENTS = Object.freeze(
    SEGMENT_DB.map((db) => Object.freeze({ label: String(db), level: db, threshold: db }))
  );
  const LEDMETER_CLIP_DB = -0.5;
  const LEDMETER_CLIP_ATTACK_MS = 0.3;
  const LEDMETER_CLIP_RELEASE_MS = 20;

  const DEFAULTS = Object.freeze({
    releaseDbPerSec: 60,
    holdSecs: 1.0,
    clipHoldSecs: 1.0,
    clipRetrigger: false,
    clipDb: LEDMETER_CLIP_DB,
    clipAttackMs: LEDMETER_CLIP_ATTACK_MS,
    clipReleaseMs: LEDMETER_CLIP_RELEASE_MS,
  });

  const dbToAmp = (db) => Math.pow(10, db / 20);
  const SEGMENT_AMP = LEDMETER_SEGMENTS.map((s) => dbToAmp(s.threshold));

  // Number of segments, from the bottom, that the amplitude reaches; no hysteresis.
  function segOf(a) {
    let n = 0;
    while (n < SEGMENT_AMP.length && a >= SEGMENT_AMP[n]) n++;
    return n;
  }

  // An analogue peak detector: the capacitor charges with the rise time and discharges with the fall time.
  function createLedClipEnvelope(sampleRate, attackMs, releaseMs) {
    const ka = 1 - Math.exp(-1000 / (Math.max(0.001, attackMs) * sampleRate));
    const kr = Math.exp(-1000 / (Math.max(0.01, releaseMs) * sampleRate));
    let env = 0;
    const step = (a) => {
      env = a > env ? env + (a - env) * ka : env * kr;
      return env;
    };

    // At audio rates a steady 1 kHz sine must read its own peak; window values are already peaks.
    let norm = 1;
    if (sampleRate >= 8000) {
      const n = Math.round(0.5 * sampleRate);
      let peak = 0;
      for (let i = 0; i < n; i++) {
        const level = step(Math.abs(Math.sin((2 * Math.PI * 1000 * i) / sampleRate + 0.3)));
        if (i > n / 2 && level > peak) peak = level;
      }
      norm = peak > 0 ? 1 / peak : 1;
      env = 0;
    }

    return {
      next: (a) => step(a) * norm,
      reset: () => {
        env = 0;
      },
    };
  }

  function createLedMeterDetector(sampleRate, opts) {
    const o = Object.assign({}, DEFAULTS, opts || {});
    let g = 0;
    let holdN = 0;
    let clipN = 0;
    let clipAmp = 0;
    let envelopes = [];

    const setRelease = (dbPerSec) => {
      o.releaseDbPerSec = dbPerSec;
      g = Math.pow(10, -dbPerSec / 20 / sampleRate);
    };
    const setHold = (secs) => {
      o.holdSecs = secs;
      holdN = Math.round(secs * sampleRate);
    };
    const setClipHold = (secs) => {
      o.clipHoldSecs = secs;
      clipN = Math.round(secs * sampleRate);
    };
    const setClipDb = (db) => {
      o.clipDb = db;
      clipAmp = dbToAmp(db);
    };
    const rebuildEnvelopes = () => {
      envelopes = [0, 1].map(() => createLedClipEnvelope(sampleRate, o.clipAttackMs, o.clipReleaseMs));
    };
    const setClipAttack = (ms) => {
      o.clipAttackMs = ms;
      rebuildEnvelopes();
    };
    const setClipRelease = (ms) => {
      o.clipReleaseMs = ms;
      rebuildEnvelopes();
    };

    setRelease(o.releaseDbPerSec);
    setHold(o.holdSecs);
    setClipHold(o.clipHoldSecs);
    setClipDb(o.clipDb);
    rebuildEnvelopes();

    const fresh = () => ({ bar: 0, held: 0, timer: 0, clip: 0 });
    let channels = [fresh(), fresh()];

    function feed(ch, env, x, e) {
      const a = Math.abs(x);
      // Never below the momentary value: a steady level must not flicker across a segment threshold.
      // (Written as a comparison so a stray NaN leaves the bar falling instead of poisoning it.)
      const fallen = ch.bar * g;
      ch.bar = a > fallen ? a : fallen;

      if (ch.held > 0 && a >= SEGMENT_AMP[ch.held - 1]) {
        ch.held = Math.max(ch.held, segOf(a));
        ch.timer = 0;
      } else if (ch.held === 0 || ++ch.timer >= holdN) {
        ch.held = segOf(a);
        ch.timer = 0;
      }

      if (ch.clip > 0) ch.clip--;
      const level = e === undefined ? env.next(a) : e;
      if (level >= clipAmp && (ch.clip === 0 || o.clipRetrigger)) ch.clip = clipN;
    }

    function process(L, R, eL, eR) {
      const right = R || L;
      const clipR = eR || eL;
      const n = L.length;
      for (let i = 0; i < n; i++) {
        feed(channels[0], envelopes[0], L[i], eL ? eL[i] : undefined);
        feed(channels[1], envelopes[1], right[i], clipR ? clipR[i] : undefined);
      }
    }

    function levels() {
      return channels.map((ch) => {
        const barSeg = segOf(ch.bar);
        return {
          barDb: ch.bar > 0 ? Math.max(-120, 20 * Math.log10(ch.bar)) : -120,
          barSeg,
          peakSeg: ch.held > barSeg ? ch.held : barSeg,
          clip: ch.clip > 0,
        };
      });
    }

    function reset() {
      channels = [fresh(), fresh()];
      envelopes.forEach((env) => env.reset());
    }

    const detector = {
      process,
      levels,
      reset,
      setRelease,
      setHold,
      setClipHold,
      setClipDb,
      setClipAttack,
      setClipRelease,
    };
    Object.defineProperty(detector, 'sampleRate', { get: () => sampleRate, enumerable: true });
    Object.keys(DEFAULTS).forEach((key) => {
      Object.defineProperty(detector, key, { get: () => o[key], enumerable: true });
    });
    return detector;
  }

  const api = {
    LEDMETER_SEGMENTS,
    LEDMETER_CLIP_DB,
    LEDMETER_CLIP_ATTACK_MS,
    LEDMETER_CLIP_RELEASE_MS,
    createLedClipEnvelope,
    createLedMeterDetector,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else Object.keys(api).forEach((key) => (root[key] = api[key]));
})(this);
