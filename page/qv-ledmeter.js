/* LED meter drawing: a stereo bar meter on dark glass in a brushed aluminium frame, drawn on a 2-D canvas,
   and the feed that turns `meter` batches (and their absence) into detector input.
   Loaded as a plain page script (names become globals) or as a CommonJS module (names are exported). */
(function (root) {
  'use strict';

  const LEDMETER_ASPECT = 676 / 1144;
  const LEDMETER_LABELS = Object.freeze([
    '0', '-2', '-4', '-6', '-8', '-10', '-12', '-14', '-16', '-18',
    '-20', '-22', '-24', '-26', '-28', '-30', '-33', '-36', '-40', '-46',
  ]);
  const LEDMETER_FX0 = Object.freeze({
    green: '#64d129',
    red: '#ff4a60',
    core: 0,
    coreBlur: 0.2,
    coreColor: '#c0ff85',
    redHot: 1,
    hotSize: 0.6,
    hotBlur: 1,
    hotWide: 0.36,
    hotColor: '#ffa3ad',
    redGlow: 2.6,
    redGlowRadius: 2.1,
    offGreen: '#52544e',
    offRed: '#33261f',
    bg: '#0c140a',
    bgGlow: 0.12,
    glow: 1.27,
    glowRadius: 1.29,
    bleed: 0.08,
    segH: 0.53,
    segR: 0.04,
    segW: 0.127,
    label: '#686b63',
    lrSize: 1.71,
    plate: true,
    brush: 0.6,
    p3: true,
    plateM: 0.06,
  });

  const ROWS = 20;
  const BAR_SEGMENTS = 19;
  const LABEL_FONT = '"Helvetica Neue", Helvetica, Arial, sans-serif';

  // ---- colours -------------------------------------------------------------------------------------------

  function hexBytes(hex) {
    const h = hex.charAt(0) === '#' ? hex.slice(1) : hex;
    const full = h.length === 3 ? h.replace(/./g, (c) => c + c) : h;
    const v = parseInt(full, 16);
    return [(v >> 16) & 255, (v >> 8) & 255, v & 255];
  }

  function toHex(bytes) {
    return '#' + bytes.map((c) => (c < 16 ? '0' : '') + c.toString(16)).join('');
  }

  // Mixes a colour towards white: each byte c becomes round(c + (255 - c) * k).
  function ledMeterMixWhite(hex, k) {
    return toHex(hexBytes(hex).map((c) => Math.round(c + (255 - c) * k)));
  }

  // Writes a hex colour for the canvas; in Display P3 the same bytes name a more saturated colour.
  function ledMeterColor(hex, alpha, p3) {
    const b = hexBytes(hex);
    const a = alpha === undefined ? 1 : alpha;
    if (p3) {
      const parts = b.map((c) => (c / 255).toFixed(4)).join(' ');
      return a === 1 ? 'color(display-p3 ' + parts + ')' : 'color(display-p3 ' + parts + ' / ' + a + ')';
    }
    return a === 1 ? toHex(b) : 'rgba(' + b.join(',') + ',' + a + ')';
  }

  // ---- brushed frame texture -----------------------------------------------------------------------------

  const BRUSH_SEED = 20261028;

  // The texture as a list of 1-pixel-high rectangles; a fixed-seed generator makes it the same on every run.
  function ledMeterBrushOps(pw, ph, amount) {
    let seed = BRUSH_SEED;
    const draw = () => {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      return seed / 4294967296;
    };
    const ops = [];
    for (let y = 0; y < ph; y++) {
      const rowWhite = draw() < 0.5;
      ops.push({
        x: 0,
        y,
        w: pw,
        color: rowWhite ? 'rgba(255,255,255,' : 'rgba(0,0,0,',
        alpha: (0.05 * amount * draw()).toFixed(4),
      });
      for (let s = 0; s < 3; s++) {
        const length = pw * (0.08 + 0.4 * draw());
        const start = draw() * pw - length / 2;
        const white = draw() < 0.55;
        const alpha = (0.09 * amount * draw()).toFixed(4);
        ops.push({ x: start, y, w: length, color: white ? 'rgba(255,255,255,' : 'rgba(0,0,0,', alpha });
      }
    }
    return ops;
  }

  function makeCanvas(w, h) {
    if (typeof document !== 'undefined') {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      return c;
    }
    return new OffscreenCanvas(w, h);
  }

  // One texture is kept: the meter is drawn at one size until the zoom or the screen changes.
  const brushCache = { key: '', canvas: null };

  function ledMeterBrush(w, h, dpr, amount) {
    const pw = Math.max(1, Math.round(w * dpr));
    const ph = Math.max(1, Math.round(h * dpr));
    const key = pw + 'x' + ph + '@' + amount;
    if (brushCache.key === key) return brushCache.canvas;
    const canvas = makeCanvas(pw, ph);
    const ctx = canvas.getContext('2d');
    ledMeterBrushOps(pw, ph, amount).forEach((op) => {
      ctx.fillStyle = op.color + op.alpha + ')';
      ctx.fillRect(op.x, op.y, op.w, 1);
    });
    brushCache.key = key;
    brushCache.canvas = canvas;
    return canvas;
  }

  // ---- one frame -----------------------------------------------------------------------------------------

  function roundRectPath(ctx, x, y, w, h, r) {
    const rr = Math.max(0, Math.min(r, w / 2, h / 2));
    ctx.beginPath();
    ctx.moveTo(x + rr, y);
    ctx.arcTo(x + w, y, x + w, y + h, rr);
    ctx.arcTo(x + w, y + h, x, y + h, rr);
    ctx.arcTo(x, y + h, x, y, rr);
    ctx.arcTo(x, y, x + w, y, rr);
    ctx.closePath();
  }

  // Row k (0 = clip lamp at the top, 1..19 = -2 down to -46 dBFS) lit for one channel's levels.
  function rowLit(ch, k) {
    if (k === 0) return !!ch.clip;
    const seg = ROWS - k;
    return seg <= ch.barSeg || seg === ch.peakSeg;
  }

  function ledMeterRowsLit(level) {
    const lit = [];
    for (let k = 0; k < ROWS; k++) lit.push(rowLit(level, k));
    return lit;
  }

  function drawLedMeter(ctx, W, H, dpr, levels, fx) {
    const f = fx || LEDMETER_FX0;
    const p3 =
      !!f.p3 &&
      typeof ctx.getContextAttributes === 'function' &&
      (ctx.getContextAttributes() || {}).colorSpace === 'display-p3';
    const col = (hex, alpha) => ledMeterColor(hex, alpha, p3);

    const m = f.plate ? Math.round(H * f.plateM) : 0;
    const fullW = W + 2 * m;
    const fullH = H + 2 * m;

    ctx.save();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, fullW, fullH);

    if (f.plate) {
      const frame = ctx.createLinearGradient(0, 0, fullW, fullH);
      frame.addColorStop(0, col('#b9bab6'));
      frame.addColorStop(0.5, col('#a3a49f'));
      frame.addColorStop(1, col('#8f908b'));
      ctx.fillStyle = frame;
      ctx.fillRect(0, 0, fullW, fullH);
      if (f.brush > 0) ctx.drawImage(ledMeterBrush(fullW, fullH, dpr, f.brush), 0, 0, fullW, fullH);
    }

    ctx.translate(m, m);
    roundRectPath(ctx, 0, 0, W, H, 0.025 * W);
    ctx.fillStyle = col(f.bg);
    ctx.fill();
    ctx.clip();

    const chans = [levels[0], levels[1] || levels[0]];
    if (f.bgGlow > 0) {
      const any = Math.max(chans[0].barSeg, chans[1].barSeg) / BAR_SEGMENTS;
      const sheen = ctx.createRadialGradient(W / 2, 0.7 * H, 0, W / 2, 0.6 * H, 0.7 * H);
      sheen.addColorStop(0, col(f.green, 0.16 * f.bgGlow * (0.3 + any)));
      sheen.addColorStop(1, col(f.green, 0));
      ctx.fillStyle = sheen;
      ctx.fillRect(0, 0, W, H);
    }

    const pitch = 0.03956 * H;
    const y0 = 0.1212 * H;
    const sw = f.segW * W;
    const sh = f.segH * pitch;
    const radius = f.segR * sh;
    const columns = [0.2544 * W, 0.7204 * W];
    const lit = chans.map(ledMeterRowsLit);
    const litHex = (k) => (k === 0 ? f.red : f.green);
    const segX = (c) => columns[c] - sw / 2;
    const segY = (k) => y0 + k * pitch - sh / 2;
    const segPath = (c, k) => roundRectPath(ctx, segX(c), segY(k), sw, sh, radius);

    // Unlit segments first, with a faint leak of light from lit neighbours.
    for (let c = 0; c < 2; c++) {
      for (let k = 0; k < ROWS; k++) {
        if (lit[c][k]) continue;
        segPath(c, k);
        ctx.fillStyle = col(k === 0 ? f.offRed : f.offGreen);
        ctx.fill();
        for (const n of [k - 1, k + 1]) {
          if (n < 0 || n >= ROWS || !lit[c][n] || !(f.bleed > 0)) continue;
          ctx.globalAlpha = f.bleed;
          ctx.fillStyle = col(litHex(n));
          ctx.fill();
          ctx.globalAlpha = 1;
        }
      }
    }

    // Lit segments after, so their glow spills over the unlit neighbours.
    for (let c = 0; c < 2; c++) {
      for (let k = 0; k < ROWS; k++) {
        if (!lit[c][k]) continue;
        const colour = col(litHex(k));
        const gl = k === 0 ? f.redGlow : f.glow;
        const gr = k === 0 ? f.redGlowRadius : f.glowRadius;
        const passes = Math.max(1, Math.ceil(gl));
        segPath(c, k);
        ctx.fillStyle = colour;
        ctx.shadowColor = colour;
        for (let p = 0; p < passes; p++) {
          ctx.globalAlpha = gl ? Math.min(1, Math.max(0, gl - p)) : 1;
          ctx.shadowBlur = gl ? (sh * gr * (1 + 0.6 * p) * dpr) / 2 : 0;
          ctx.fill();
        }
        ctx.shadowBlur = 0;
        ctx.shadowColor = 'rgba(0,0,0,0)';
        ctx.globalAlpha = 1;

        drawCore(ctx, f, col, segX(c), segY(k), sw, sh, radius, k === 0);
        if (k === 0 && f.redHot > 0) drawHotCentre(ctx, f, col, segX(c), segY(k), sw, sh, radius);
      }
    }

    ctx.fillStyle = col(f.label);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.font = '400 ' + 0.8 * pitch + 'px ' + LABEL_FONT;
    for (let k = 0; k < ROWS; k++) ctx.fillText(LEDMETER_LABELS[k], 0.487 * W, y0 + k * pitch);
    ctx.font = '300 ' + f.lrSize * pitch + 'px ' + LABEL_FONT;
    ctx.fillText('L', columns[0], 0.945 * H);
    ctx.fillText('R', columns[1], 0.945 * H);

    ctx.restore();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
  }

  // A bright core inside a lit segment; above a small softness it becomes a ramp of eight faint layers.
  function drawCore(ctx, f, col, x, y, sw, sh, radius, lamp) {
    const ins = 0.14 * sh;
    const b = f.coreBlur * 0.3 * sh;
    const r0 = 0.83 * radius;
    ctx.fillStyle = lamp ? col(ledMeterMixWhite(f.red, f.core)) : col(f.coreColor);
    if (b <= 0.2) {
      roundRectPath(ctx, x + ins, y + ins, sw - 2 * ins, sh - 2 * ins, r0);
      ctx.fill();
      return;
    }
    ctx.globalAlpha = 0.31;
    for (let i = 0; i < 8; i++) {
      const e = ins - b + (2 * b * i) / 7;
      if (sw - 2 * e <= 0 || sh - 2 * e <= 0) break;
      roundRectPath(ctx, x + e, y + e, sw - 2 * e, sh - 2 * e, r0 + b - (2 * b * i) / 7);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
  }

  // The clip lamp's hot centre: a gaussian-like spot, stretched along the segment by hotWide.
  function drawHotCentre(ctx, f, col, x, y, sw, sh, radius) {
    ctx.save();
    roundRectPath(ctx, x, y, sw, sh, radius);
    ctx.clip();
    ctx.translate(x + sw / 2, y + sh / 2);
    ctx.scale(sh / 2 + ((sw - sh) / 2) * f.hotWide, sh / 2);
    const reach = Math.min(2, f.hotSize * 2 * (1 + f.hotBlur));
    const s = 0.3 + 0.2 * f.hotBlur;
    const strength = Math.min(1, f.redHot);
    const hex = f.hotColor || ledMeterMixWhite(f.red, f.redHot);
    const spot = ctx.createRadialGradient(0, 0, 0, 0, 0, reach);
    for (let q = 0; q <= 8; q++) {
      const t = q / 8;
      spot.addColorStop(t, col(hex, Math.exp(-(t * t) / (2 * s * s)) * (1 - t) * strength));
    }
    ctx.fillStyle = spot;
    ctx.fillRect(-reach, -reach, 2 * reach, 2 * reach);
    ctx.restore();
  }

  // ---- feeding ------------------------------------------------------------------------------------------

  const METER_HEIGHT = 181; // the whole meter, frame included, in plate pixels
  const PAGE_RATE = 200; // meter windows per second until a batch says otherwise
  const SILENCE_AFTER_MS = 100;

  // Glass window and frame of the page's meter, in CSS pixels of the plate.
  function ledMeterGeometry(plateM) {
    const H = METER_HEIGHT / (1 + 2 * plateM);
    const W = H * LEDMETER_ASPECT;
    const M = Math.round(H * plateM);
    return { W, H, M };
  }

  // Turns `meter` batches into detector input and, when batches stop, feeds silence in step with the clock
  // so the bar falls in real time instead of freezing; at most one second of values per call.
  function createLedMeterFeed(createDetector, nowMs) {
    let detector = createDetector(PAGE_RATE);
    let lastBatch = nowMs;
    let lastSilence = nowMs;
    const single = (values) => (values ? Float32Array.from(values, Number) : undefined);

    return {
      get detector() {
        return detector;
      },
      onMeter(msg, now) {
        if (!msg || !msg.l) return;
        const rate = Number(msg.rate);
        if (rate && Math.abs(rate - detector.sampleRate) > 0.01) detector = createDetector(rate);
        detector.process(single(msg.l), single(msg.r), single(msg.cl), single(msg.cr));
        lastBatch = now;
      },
      feedSilence(now) {
        if (now - lastBatch <= SILENCE_AFTER_MS) {
          lastSilence = now;
          return 0;
        }
        const rate = detector.sampleRate;
        const from = Math.max(lastBatch, lastSilence);
        const due = Math.round(((now - from) / 1000) * rate);
        const n = Math.min(Math.round(rate), due);
        if (n > 0) {
          detector.process(new Float32Array(n));
          // Carry the rounding remainder, or frames of 16.7 ms (3.33 values) would slow the fall by a tenth.
          lastSilence = n < due ? now : from + (n * 1000) / rate;
        }
        return n;
      },
    };
  }

  // The page's meter on one canvas: feed it batches, and call frame() on every animation frame while shown.
  function attachLedMeter(canvas, createDetector, fx, nowMs) {
    const look = Object.assign({}, LEDMETER_FX0, fx || {});
    const ctx = canvas.getContext('2d', { colorSpace: 'display-p3' }) || canvas.getContext('2d');
    const feed = createLedMeterFeed(createDetector, nowMs);
    const geo = ledMeterGeometry(look.plateM);
    return {
      feed,
      onMeter: (msg, now) => feed.onMeter(msg, now),
      frame(now, dpr) {
        feed.feedSilence(now);
        const pw = Math.round((geo.W + 2 * geo.M) * dpr);
        const ph = Math.round((geo.H + 2 * geo.M) * dpr);
        if (canvas.width !== pw) canvas.width = pw;
        if (canvas.height !== ph) canvas.height = ph;
        drawLedMeter(ctx, geo.W, geo.H, dpr, feed.detector.levels(), look);
      },
    };
  }

  const api = {
    LEDMETER_ASPECT,
    LEDMETER_LABELS,
    LEDMETER_FX0,
    drawLedMeter,
    ledMeterBrush,
    ledMeterBrushOps,
    ledMeterColor,
    ledMeterMixWhite,
    ledMeterRowsLit,
    ledMeterGeometry,
    createLedMeterFeed,
    attachLedMeter,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else Object.keys(api).forEach((key) => (root[key] = api[key]));
})(this);
