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

  // Everything of a frame that does not depend on the levels, in CSS pixels of the meter.
  function meterGeometry(W, H, f) {
    const m = f.plate ? Math.round(H * f.plateM) : 0;
    const pitch = 0.03956 * H;
    const sw = f.segW * W;
    const sh = f.segH * pitch;
    return {
      m,
      fullW: W + 2 * m,
      fullH: H + 2 * m,
      pitch,
      y0: 0.1212 * H,
      sw,
      sh,
      radius: f.segR * sh,
      columns: [0.2544 * W, 0.7204 * W],
    };
  }

  function contextColorSpace(ctx) {
    return typeof ctx.getContextAttributes === 'function' ? (ctx.getContextAttributes() || {}).colorSpace : undefined;
  }

  function layerCanvas(w, h, colorSpace) {
    const canvas = makeCanvas(Math.max(1, w), Math.max(1, h));
    const ctx = (colorSpace && canvas.getContext('2d', { colorSpace })) || canvas.getContext('2d');
    return { canvas, ctx };
  }

  // Frame, brushed texture and glass: steps that depend only on the size and the look.
  function paintBackground(ctx, g, W, H, dpr, f, col) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    if (f.plate) {
      const frame = ctx.createLinearGradient(0, 0, g.fullW, g.fullH);
      frame.addColorStop(0, col('#b9bab6'));
      frame.addColorStop(0.5, col('#a3a49f'));
      frame.addColorStop(1, col('#8f908b'));
      ctx.fillStyle = frame;
      ctx.fillRect(0, 0, g.fullW, g.fullH);
      if (f.brush > 0) ctx.drawImage(ledMeterBrush(g.fullW, g.fullH, dpr, f.brush), 0, 0, g.fullW, g.fullH);
    }
    ctx.translate(g.m, g.m);
    roundRectPath(ctx, 0, 0, W, H, 0.025 * W);
    ctx.fillStyle = col(f.bg);
    ctx.fill();
  }

  // The green sheen in the glass, stronger the more segments are lit.
  function paintSheen(ctx, g, W, H, dpr, f, col, litSegments) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.translate(g.m, g.m);
    roundRectPath(ctx, 0, 0, W, H, 0.025 * W);
    ctx.clip();
    const any = litSegments / BAR_SEGMENTS;
    const sheen = ctx.createRadialGradient(W / 2, 0.7 * H, 0, W / 2, 0.6 * H, 0.7 * H);
    sheen.addColorStop(0, col(f.green, 0.16 * f.bgGlow * (0.3 + any)));
    sheen.addColorStop(1, col(f.green, 0));
    ctx.fillStyle = sheen;
    ctx.fillRect(0, 0, W, H);
  }

  function paintScale(ctx, g, W, H, dpr, f, col) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.translate(g.m, g.m);
    roundRectPath(ctx, 0, 0, W, H, 0.025 * W);
    ctx.clip();
    ctx.fillStyle = col(f.label);
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.font = '400 ' + 0.8 * g.pitch + 'px ' + LABEL_FONT;
    for (let k = 0; k < ROWS; k++) ctx.fillText(LEDMETER_LABELS[k], 0.487 * W, g.y0 + k * g.pitch);
    ctx.font = '300 ' + f.lrSize * g.pitch + 'px ' + LABEL_FONT;
    ctx.fillText('L', g.columns[0], 0.945 * H);
    ctx.fillText('R', g.columns[1], 0.945 * H);
  }

  // One lit segment with its glow passes, core and (for the lamp) hot centre, on a transparent layer placed
  // on whole device pixels, so that copying it onto the frame equals drawing it there.
  function litSprite(g, c, k, dpr, f, col, colorSpace) {
    const lamp = k === 0;
    const gl = lamp ? f.redGlow : f.glow;
    const gr = lamp ? f.redGlowRadius : f.glowRadius;
    const passes = Math.max(1, Math.ceil(gl));
    const widestBlur = gl ? (g.sh * gr * (1 + 0.6 * (passes - 1)) * dpr) / 2 : 0;
    const pad = Math.ceil(1.5 * widestBlur) + 2;
    const x = g.columns[c] - g.sw / 2;
    const y = g.y0 + k * g.pitch - g.sh / 2;
    const ox = Math.floor((g.m + x) * dpr) - pad;
    const oy = Math.floor((g.m + y) * dpr) - pad;
    const layer = layerCanvas(Math.ceil(g.sw * dpr) + 2 * pad + 2, Math.ceil(g.sh * dpr) + 2 * pad + 2, colorSpace);
    const ctx = layer.ctx;
    ctx.setTransform(dpr, 0, 0, dpr, g.m * dpr - ox, g.m * dpr - oy);

    const colour = col(lamp ? f.red : f.green);
    roundRectPath(ctx, x, y, g.sw, g.sh, g.radius);
    ctx.fillStyle = colour;
    ctx.shadowColor = colour;
    for (let p = 0; p < passes; p++) {
      ctx.globalAlpha = gl ? Math.min(1, Math.max(0, gl - p)) : 1;
      ctx.shadowBlur = gl ? (g.sh * gr * (1 + 0.6 * p) * dpr) / 2 : 0;
      ctx.fill();
    }
    ctx.shadowBlur = 0;
    ctx.shadowColor = 'rgba(0,0,0,0)';
    ctx.globalAlpha = 1;
    drawCore(ctx, f, col, x, y, g.sw, g.sh, g.radius, lamp);
    if (lamp && f.redHot > 0) drawHotCentre(ctx, f, col, x, y, g.sw, g.sh, g.radius);
    return { canvas: layer.canvas, x: ox, y: oy, w: layer.canvas.width, h: layer.canvas.height };
  }

  // The lit bar of a column, n segments from the bottom, as one layer: the segments' own layers copied in
  // drawing order, so one copy per frame replaces n overlapping ones.
  function barLayer(layers, c, n) {
    const column = layers.bars[c];
    if (!column[n]) {
      const sprites = layers.sprites[c];
      const top = sprites[ROWS - n];
      const bottom = sprites[ROWS - 1];
      const layer = layerCanvas(top.w, bottom.y + bottom.h - top.y, layers.colorSpace);
      for (let k = ROWS - n; k < ROWS; k++) layer.ctx.drawImage(sprites[k].canvas, sprites[k].x - top.x, sprites[k].y - top.y);
      column[n] = { canvas: layer.canvas, x: top.x, y: top.y };
    }
    return column[n];
  }

  // The parts of a frame that do not change with the levels are drawn once per size and look, per canvas:
  // the background with the sheen for each count of lit segments (20 at most, kept as pixels so a frame
  // starts with a plain copy), the scale, and every lit segment with its glow.
  const layerCache = new WeakMap();

  function layersFor(ctx, W, H, dpr, f, p3, g, col) {
    const key = [W, H, dpr, p3, JSON.stringify(f)].join('|');
    const held = layerCache.get(ctx);
    if (held && held.key === key) return held;
    const colorSpace = contextColorSpace(ctx);
    const pw = Math.ceil(g.fullW * dpr);
    const ph = Math.ceil(g.fullH * dpr);
    const background = layerCanvas(pw, ph, colorSpace);
    paintBackground(background.ctx, g, W, H, dpr, f, col);
    const scale = layerCanvas(pw, ph, colorSpace);
    paintScale(scale.ctx, g, W, H, dpr, f, col);
    const sprites = [0, 1].map((c) => {
      const column = [];
      for (let k = 0; k < ROWS; k++) column.push(litSprite(g, c, k, dpr, f, col, colorSpace));
      return column;
    });
    const layers = {
      key,
      size: [pw, ph],
      colorSpace,
      background,
      backdrops: [],
      scale: scale.canvas,
      scaleRects: scaleRects(scale.ctx, g, W, H, dpr, f),
      sprites,
      bars: [[], []],
    };
    layerCache.set(ctx, layers);
    return layers;
  }

  function backdrop(layers, g, W, H, dpr, f, col, litSegments) {
    const level = f.bgGlow > 0 ? litSegments : 0;
    if (!layers.backdrops[level]) {
      const [pw, ph] = layers.size;
      const work = layerCanvas(pw, ph, layers.colorSpace);
      work.ctx.drawImage(layers.background.canvas, 0, 0);
      if (f.bgGlow > 0) paintSheen(work.ctx, g, W, H, dpr, f, col, level);
      layers.backdrops[level] = layers.colorSpace
        ? work.ctx.getImageData(0, 0, pw, ph, { colorSpace: layers.colorSpace })
        : work.ctx.getImageData(0, 0, pw, ph);
    }
    return layers.backdrops[level];
  }

  // Device-pixel rectangles that hold the scale's text, so only they are copied onto each frame.
  function scaleRects(ctx, g, W, H, dpr, f) {
    ctx.font = '400 ' + 0.8 * g.pitch + 'px ' + LABEL_FONT;
    let widest = 0;
    for (let k = 0; k < ROWS; k++) widest = Math.max(widest, ctx.measureText(LEDMETER_LABELS[k]).width);
    ctx.font = '300 ' + f.lrSize * g.pitch + 'px ' + LABEL_FONT;
    const lr = Math.max(ctx.measureText('L').width, ctx.measureText('R').width);
    const lrH = f.lrSize * g.pitch;
    const rects = [
      [0.487 * W - widest / 2, g.y0 - g.pitch, widest, (ROWS + 1) * g.pitch],
      [g.columns[0] - lr / 2, 0.945 * H - lrH, lr, 2 * lrH],
      [g.columns[1] - lr / 2, 0.945 * H - lrH, lr, 2 * lrH],
    ];
    return rects.map(([x, y, w, h]) => {
      const x0 = Math.max(0, Math.floor((g.m + x) * dpr) - 2);
      const y0 = Math.max(0, Math.floor((g.m + y) * dpr) - 2);
      const x1 = Math.min(Math.ceil(g.fullW * dpr), Math.ceil((g.m + x + w) * dpr) + 2);
      const y1 = Math.min(Math.ceil(g.fullH * dpr), Math.ceil((g.m + y + h) * dpr) + 2);
      return [x0, y0, Math.max(1, x1 - x0), Math.max(1, y1 - y0)];
    });
  }

  function drawLedMeter(ctx, W, H, dpr, levels, fx) {
    const f = fx || LEDMETER_FX0;
    const p3 = !!f.p3 && contextColorSpace(ctx) === 'display-p3';
    const col = (hex, alpha) => ledMeterColor(hex, alpha, p3);
    const g = meterGeometry(W, H, f);
    const layers = layersFor(ctx, W, H, dpr, f, p3, g, col);
    const chans = [levels[0], levels[1] || levels[0]];

    ctx.save();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, g.fullW, g.fullH);
    ctx.putImageData(backdrop(layers, g, W, H, dpr, f, col, Math.max(chans[0].barSeg, chans[1].barSeg)), 0, 0);

    ctx.translate(g.m, g.m);
    roundRectPath(ctx, 0, 0, W, H, 0.025 * W);
    ctx.clip();

    const lit = chans.map(ledMeterRowsLit);
    const litHex = (k) => (k === 0 ? f.red : f.green);

    // Unlit segments first, with a faint leak of light from lit neighbours.
    for (let c = 0; c < 2; c++) {
      for (let k = 0; k < ROWS; k++) {
        if (lit[c][k]) continue;
        roundRectPath(ctx, g.columns[c] - g.sw / 2, g.y0 + k * g.pitch - g.sh / 2, g.sw, g.sh, g.radius);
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

    // Lit segments after, so their glow spills over the unlit neighbours; the scale goes on top.
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    for (let c = 0; c < 2; c++) {
      const barSeg = Math.max(0, Math.min(BAR_SEGMENTS, chans[c].barSeg | 0));
      for (let k = 0; k < ROWS - barSeg; k++) {
        if (!lit[c][k]) continue;
        const sprite = layers.sprites[c][k];
        ctx.drawImage(sprite.canvas, sprite.x, sprite.y);
      }
      if (barSeg > 0) {
        const bar = barLayer(layers, c, barSeg);
        ctx.drawImage(bar.canvas, bar.x, bar.y);
      }
    }
    for (const [x, y, w, h] of layers.scaleRects) ctx.drawImage(layers.scale, x, y, w, h, x, y, w, h);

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
  // Window rates a host can produce (its sample rate over about 5 ms windows) lie near 200. Anything
  // outside this range is refused: a negative rate makes the release factor grow and keeps the bar lit,
  // a huge one makes every silence feed allocate a huge array.
  const MIN_RATE = 1;
  const MAX_RATE = 1000;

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
        const usable = rate >= MIN_RATE && rate <= MAX_RATE;
        if (usable && Math.abs(rate - detector.sampleRate) > 0.01) detector = createDetector(rate);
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
