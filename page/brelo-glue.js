// Page glue: keeps the state the editor sends, draws the plate from it and turns input into controls.
// Kept to ECMAScript 2018 so the oldest supported system web view runs it.
(function () {
  'use strict';

  var BASE_W = 343;
  var BASE_H = 451;
  var CHAT_MAX = 200;
  var PALETTE = ['#5aaef0', '#5ccf86', '#a88cf5', '#46c8d4', '#f07fc6', '#a2d35a',
                 '#7f8ff7', '#5fd6b4', '#d48cf0', '#9fd0f7', '#cdbdf9', '#f6b8de'];
  var NAME_DEBOUNCE_MS = 600;
  var VIEW_GUARD_MS = 400;
  var COPIED_MS = 3000;
  var CHAT_PAUSE_MS = 1000;
  var FOLLOW_PX = 24;
  var SCROLL_FADE_MS = 900;
  var CLOSED_NOTE = 'This broadcast has ended. Chat stays readable for an hour.';

  var S = {
    phase: 'loading', busy: 0, email: '', account: '', notice: '', noticeErr: 0, name: '',
    streaming: 0, net: 'Disconnected', listeners: 0, format: 'lossless', room: 0, chatOpen: 0,
    view: 'broadcast', unread: 0
  };
  var needName = false;
  var viewPending = 0;
  var copiedUntil = 0;
  var wasConnected = false;
  var lastPhase = '';
  var nameTimer = 0;
  var chatPauseUntil = 0;
  var pasteTarget = null;
  var atBottom;          // unset until the list first scrolls
  var metered = false;
  var chatShown = false;
  var demo = null;

  function $(id) { return document.getElementById(id); }
  var el = {};
  ['wrap', 'topBox', 'boardName', 'boardVersion', 'topListen', 'sw', 'swBroadcast', 'swChat', 'unread',
   'air', 'airTxt', 'stage', 'meter', 'signin', 'emailRow', 'email', 'sendCode', 'sentRow', 'sentTo',
   'codeRow', 'code', 'signIn', 'otherRow', 'otherEmail', 'btnBox', 'live', 'line', 'fmt', 'fmtLossless',
   'fmtOpus', 'chat', 'msgs', 'msgsEmpty', 'chatNote', 'chatForm', 'chatText', 'chatSend', 'nameRow',
   'name', 'acct', 'account', 'signOut', 'logo'].forEach(function (id) { el[id] = $(id); });

  var bridge = window.__JUCE__ && window.__JUCE__.backend ? window.__JUCE__.backend : null;

  function now() { return Date.now(); }

  // ---- bridge ---------------------------------------------------------------------------------

  function emit(name, payload) {
    if (demo) {
      if (name === 'control') demo.control(payload);
      return;
    }
    if (bridge && typeof bridge.emitEvent === 'function') bridge.emitEvent(name, payload);
  }
  function control(payload) { emit('control', payload); }
  function listen(name, fn) {
    if (bridge && typeof bridge.addEventListener === 'function') bridge.addEventListener(name, fn);
  }

  // ---- small DOM helpers ----------------------------------------------------------------------

  function show(node, on) { node.classList.toggle('hidden', !on); }
  function flag(node, cls, on) { node.classList.toggle(cls, !!on); }
  function attr(node, name, value) { if (node.getAttribute(name) !== value) node.setAttribute(name, value); }
  function avail(node, on) {
    node.classList.toggle('off', !on);
    attr(node, 'aria-disabled', on ? 'false' : 'true');
  }
  function setTitle(node, text) { if (node.title !== text) node.title = text; }
  function setText(node, text) { if (node.textContent !== text) node.textContent = text; }

  // Keeps n - k characters: the first ceil((n-k)/2) and the last floor((n-k)/2) around an ellipsis.
  function middleCut(text, k) {
    var keep = text.length - k;
    return text.slice(0, Math.ceil(keep / 2)) + '\u2026' + text.slice(text.length - Math.floor(keep / 2));
  }
  function overflows(node) { return node.scrollWidth > node.clientWidth + 1; }

  // One-line text that never wraps: cut in the middle until it fits, full text as tooltip.
  function setMiddle(node, text) {
    text = String(text);
    var key = text + '\u0000' + node.clientWidth;
    if (node.__qvMid === key) return;
    node.__qvMid = key;
    node.title = text;
    node.textContent = text;
    if (!overflows(node)) return;
    var lo = 1;
    var hi = text.length;
    while (lo < hi) {
      var mid = Math.floor((lo + hi) / 2);
      node.textContent = middleCut(text, mid);
      if (overflows(node)) lo = mid + 1; else hi = mid;
    }
    node.textContent = middleCut(text, lo);
  }
  function clearMiddle(node) { node.__qvMid = ''; }

  // ---- zoom -----------------------------------------------------------------------------------

  function applyZoom() {
    var z = Math.max(0.1, Math.min(window.innerWidth / BASE_W, window.innerHeight / BASE_H));
    el.wrap.style.zoom = String(z);
    return z;
  }
  function currentZoom() { return parseFloat(el.wrap.style.zoom) || 1; }

  // ---- input rules ----------------------------------------------------------------------------

  function emailValid(text) { return /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(text.trim()); }
  function codeDigits() { return el.code.value.replace(/\D/g, ''); }
  function nameValue() { return el.name.value.replace(/\s+/g, ' ').trim(); }
  function oneLine(text) { return text.replace(/\s+/g, ' ').trim(); }

  function canWrite() { return !!S.chatOpen && !!S.streaming && S.net === 'Connected'; }

  // ---- listener colours -----------------------------------------------------------------------

  function memberColor(slot) {
    if (typeof slot !== 'number' || !isFinite(slot) || slot < 0) return '';
    if (slot < PALETTE.length && slot === Math.floor(slot)) return PALETTE[slot];
    var h = (slot * 137.508) % 360;
    while (h < 61 || h >= 340) h = (h + 47) % 360;
    return 'hsl(' + Math.round(h * 100) / 100 + ', 62%, 68%)';
  }

  // ---- rendering ------------------------------------------------------------------------------

  function listenerText() {
    var n = Math.trunc(Number(S.listeners)) || 0;
    return n <= 0 ? 'No one listening yet' : n + ' listening';
  }

  function statusLine(signedIn, onAir, streaming, named) {
    var text = '';
    var red = false;
    if (S.notice) { text = String(S.notice); red = !!S.noticeErr; }
    if (needName && !named) return { text: 'Name the broadcast first.', red: true };
    if (text) return { text: text, red: red };
    if (S.busy) return { text: 'Contacting the portal', red: false };
    if (S.phase === 'loading') return { text: 'Starting', red: false };
    if (S.phase === 'signedOut') return { text: 'Sign in with your studio email.', red: false };
    if (S.phase === 'codeSent') return { text: 'Enter the 8 digit code from the email.', red: false };
    if (!signedIn) return { text: '', red: false };
    if (now() < copiedUntil) return { text: 'Brelo link copied to clipboard!', red: false };
    if (onAir) return { text: listenerText(), red: false };
    if (streaming) return { text: wasConnected ? 'Reconnecting\u2026' : 'Connecting\u2026', red: false };
    return { text: named ? 'Press to go LIVE!' : 'Name the broadcast first', red: false };
  }

  function render() {
    var signedIn = S.phase === 'signedIn';
    var codeSent = S.phase === 'codeSent';
    var streaming = !!S.streaming && signedIn;
    var onAir = streaming && S.net === 'Connected';
    if (!streaming) wasConnected = false;
    if (onAir) wasConnected = true;

    if (!signedIn || !S.room) S.view = 'broadcast';
    var chat = S.view === 'chat';

    flag(el.wrap, 'busy', S.busy);
    flag(el.wrap, 'chat', chat);
    var nowMetered = signedIn && meter.usable && !chat;
    if (nowMetered !== metered) { metered = nowMetered; clearMiddle(el.line); }
    show(el.boardName, !chat);
    show(el.boardVersion, !chat);
    show(el.topListen, chat);
    show(el.sw, signedIn);
    show(el.stage, !chat);
    show(el.meter, metered);
    show(el.signin, !signedIn && S.phase !== 'loading');
    show(el.btnBox, signedIn);
    show(el.fmt, signedIn);
    show(el.chat, chat);
    var opening = chat && !chatShown;   // also when status opens it: the list was laid out hidden
    chatShown = chat;
    show(el.nameRow, signedIn && !chat);
    show(el.acct, signedIn && !chat);
    show(el.logo, !chat);
    flag(el.stage, 'air', onAir);
    flag(el.stage, 'conn', streaming && !onAir);
    flag(el.stage, 'metered', metered);

    // Lamp: first in the band in the chat view, last otherwise. Moved in the document rather than
    // reordered by style, so the flex-gap fallback sees the order it lays out.
    if (chat && el.topBox.firstElementChild !== el.air) el.topBox.insertBefore(el.air, el.topBox.firstElementChild);
    if (!chat && el.topBox.lastElementChild !== el.air) el.topBox.appendChild(el.air);
    flag(el.air, 'on', onAir);
    flag(el.air, 'conn', streaming && !onAir);
    setText(el.airTxt, onAir ? 'ON AIR' : streaming ? 'CONNECTING' : 'OFF AIR');

    // View switch
    flag(el.swBroadcast, 'sel', !chat);
    flag(el.swChat, 'sel', chat);
    attr(el.swBroadcast, 'aria-selected', chat ? 'false' : 'true');
    attr(el.swChat, 'aria-selected', chat ? 'true' : 'false');
    avail(el.swChat, !!S.room);
    setTitle(el.swChat, S.room ? 'Chat with your listeners' : 'Chat opens when you go live');
    setTitle(el.swBroadcast, chat ? 'Back to the LIVE button and meter' : 'Show the LIVE button and meter');
    show(el.unread, !chat && Number(S.unread) > 0);

    // Sign-in rows
    show(el.emailRow, !codeSent);
    show(el.sentRow, codeSent);
    show(el.codeRow, codeSent);
    show(el.otherRow, codeSent);
    if (codeSent) setMiddle(el.sentTo, 'We sent a code to ' + S.email + '.');
    avail(el.sendCode, emailValid(el.email.value));
    avail(el.signIn, codeDigits().length === 8);

    // LIVE
    var named = S.name !== '' || nameValue() !== '';
    avail(el.live, named || streaming);
    attr(el.live, 'aria-pressed', streaming ? 'true' : 'false');
    setTitle(el.live, streaming ? 'Stop streaming'
                                : named ? 'Go live and copy the listening link' : 'Name the broadcast first');

    // Format
    var opus = S.format === 'opus';
    flag(el.fmtOpus, 'sel', opus);
    flag(el.fmtLossless, 'sel', !opus);
    attr(el.fmtOpus, 'aria-checked', opus ? 'true' : 'false');
    attr(el.fmtLossless, 'aria-checked', opus ? 'false' : 'true');

    // Name and account
    if (document.activeElement !== el.name && !nameTimer && el.name.value !== S.name) el.name.value = S.name;
    flag(el.nameRow, 'need', needName && !named);
    if (signedIn) setMiddle(el.account, S.account);

    if (!chat) {
      var st = statusLine(signedIn, onAir, streaming, named);
      setMiddle(el.line, st.text);
      flag(el.line, 'err', st.red);
    } else {
      renderChat(onAir, streaming);
      if (opening) scrollToEnd();
    }
  }

  function renderChat(onAir, streaming) {
    var listenText;
    if (onAir) listenText = listenerText();
    else if (streaming) listenText = wasConnected ? 'Reconnecting\u2026' : 'Connecting\u2026';
    else listenText = S.chatOpen ? 'Off air' : 'Broadcast ended';
    setMiddle(el.topListen, listenText);

    var write = canWrite();
    if (el.chatText.disabled === write) el.chatText.disabled = !write;
    attr(el.chatText, 'placeholder', write ? 'Write to your listeners'
                                           : S.chatOpen ? 'Waiting for the connection' : 'Chat is closed');
    avail(el.chatSend, write && el.chatText.value.trim() !== '' && now() >= chatPauseUntil);

    show(el.chatNote, !S.chatOpen);
    if (!S.chatOpen) setMiddle(el.chatNote, CLOSED_NOTE);
  }

  // ---- status and the other editor events -----------------------------------------------------

  function onStatus(o) {
    if (!o || typeof o !== 'object') return;
    var view = S.view;
    // Every key is taken, also ones this page does not know yet; only the names that would reach
    // the object's prototype are not.
    Object.keys(o).forEach(function (k) {
      if (k !== '__proto__' && k !== 'constructor' && k !== 'prototype') S[k] = o[k];
    });
    if (viewPending && now() < viewPending) S.view = view;
    if (S.phase !== lastPhase) {
      if (S.phase === 'codeSent') {
        setTimeout(function () { el.code.focus(); }, 0);
      } else if (S.phase === 'signedOut' && lastPhase !== '' && lastPhase !== 'codeSent') {
        el.code.value = '';
      }
      lastPhase = S.phase;
    }
    render();
  }

  function onInitState(o) {
    if (o && typeof o === 'object' && o.version !== undefined) el.boardVersion.textContent = String(o.version);
  }

  function onCopied() {
    copiedUntil = now() + COPIED_MS;
    render();
    setTimeout(render, COPIED_MS + 50);
  }

  // ---- chat list ------------------------------------------------------------------------------

  function msgRows() { return el.msgs.querySelectorAll('.msg'); }

  // Only a message's own fields count: nothing a payload sets up as its prototype may make it staff.
  function own(o, key) { return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : undefined; }

  function addMsg(m) {
    if (!m || typeof m !== 'object') return;
    var body = own(m, 'text');
    if (typeof body !== 'string') return;
    var staff = !!own(m, 'staff');
    var name = own(m, 'name');
    var row = document.createElement('div');
    row.className = staff ? 'msg staff' : 'msg';
    // Isolated, so direction marks in a listener's name cannot reorder the text after it.
    var who = document.createElement('bdi');
    who.className = 'who';
    who.textContent = name === undefined || name === null ? '' : String(name);
    if (!staff) who.style.color = memberColor(own(m, 'slot')) || 'rgb(var(--accent))';
    var text = document.createElement('span');
    text.className = 'text';
    text.textContent = body;
    row.appendChild(who);
    row.appendChild(text);
    el.msgs.appendChild(row);
    var rows = msgRows();
    if (rows.length > CHAT_MAX) el.msgs.removeChild(rows[0]);
    show(el.msgsEmpty, false);
  }

  function scrollToEnd() { el.msgs.scrollTop = el.msgs.scrollHeight; }

  function setHistory(items) {
    var rows = msgRows();
    for (var i = 0; i < rows.length; i++) el.msgs.removeChild(rows[i]);
    show(el.msgsEmpty, true);
    (Array.isArray(items) ? items : []).forEach(addMsg);
    scrollToEnd();
  }

  function onHistory(o) {
    var given = o && typeof o === 'object';
    setHistory(given ? own(o, 'items') : undefined);
    if (given) S.chatOpen = own(o, 'open') ? 1 : 0;
    render();
  }

  function onChat(m) {
    var follow = atBottom !== false;
    addMsg(m);
    if (follow) scrollToEnd();
    render();
  }

  function onEnded() {
    S.chatOpen = 0;
    render();
  }

  function sendChat() {
    var text = oneLine(el.chatText.value);
    if (!text || !canWrite() || now() < chatPauseUntil) return;
    control({ type: 'chat', text: text });
    el.chatText.value = '';
    chatPauseUntil = now() + CHAT_PAUSE_MS;
    render();
    setTimeout(render, CHAT_PAUSE_MS + 50);
  }

  // ---- clipboard keys -------------------------------------------------------------------------

  function isTextField(node) {
    if (!node) return false;
    if (node.tagName === 'TEXTAREA') return true;
    return node.tagName === 'INPUT' && /^(text|search|url|tel|password|email)?$/.test(node.type || '');
  }

  function fireInput(field) {
    var ev;
    try { ev = new Event('input', { bubbles: true }); } catch (e) {
      ev = document.createEvent('Event');
      ev.initEvent('input', true, false);
    }
    field.dispatchEvent(ev);
  }

  function onClipboardKey(e) {
    var field = document.activeElement;
    if (!isTextField(field)) return;
    if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
    var key = String(e.key || '').toLowerCase();
    if (key === 'a') {
      e.preventDefault();
      field.select();
    } else if (key === 'v') {
      e.preventDefault();
      pasteTarget = field;
      control({ type: 'paste' });
    } else if (key === 'c' || key === 'x') {
      var a = field.selectionStart;
      var b = field.selectionEnd;
      if (a === null || b === null || a === undefined || a === b) return;
      e.preventDefault();
      control({ type: 'copy', text: field.value.slice(a, b) });
      if (key === 'x') {
        field.setRangeText('', a, b, 'end');
        fireInput(field);
      }
    }
  }

  function onPaste(text) {
    var field = pasteTarget;
    pasteTarget = null;
    if (!field || typeof text !== 'string' || text === '') return;
    var clean = text.replace(/[\r\n\t]+/g, ' ').trim();
    var a = field.selectionStart;
    var b = field.selectionEnd;
    if (a === null || b === null || a === undefined) { a = field.value.length; b = a; }
    field.setRangeText(clean, a, b, 'end');
    var max = field.maxLength;
    if (max > 0 && field.value.length > max) field.value = field.value.slice(0, max);
    fireInput(field);
  }

  // ---- scrollbar fade -------------------------------------------------------------------------

  function installScrollFade() {
    var timers = new Map();
    document.addEventListener('scroll', function (e) {
      var target = e.target === document ? document.documentElement : e.target;
      if (!target || !target.classList) return;
      target.classList.add('is-scrolling');
      clearTimeout(timers.get(target));
      timers.set(target, setTimeout(function () {
        target.classList.remove('is-scrolling');
        timers.delete(target);
      }, SCROLL_FADE_MS));
    }, { capture: true, passive: true });
  }

  // ---- actions --------------------------------------------------------------------------------

  function flushName() {
    clearTimeout(nameTimer);
    nameTimer = 0;
    var v = nameValue();
    if (v === S.name) return;
    S.name = v;
    control({ type: 'name', name: v });
  }

  function pressLive() {
    if (!S.streaming) {
      flushName();
      if (S.name === '') {
        needName = true;
        render();
        el.name.focus();
        return;
      }
    }
    control({ type: 'stream', on: S.streaming ? 0 : 1 });
  }

  function sendCode() {
    var addr = el.email.value.trim();
    if (S.busy || !emailValid(addr)) return;
    control({ type: 'sendCode', email: addr });
  }

  function signIn() {
    var digits = codeDigits();
    if (S.busy || digits.length !== 8) return;
    control({ type: 'signIn', code: digits });
  }

  function setFormat(f) {
    if (S.format === f || (f === 'lossless' && S.format !== 'opus')) return;
    S.format = f;
    control({ type: 'format', format: f });
    render();
  }

  function setView(v) {
    if (v === 'chat' && !S.room) return;
    if (v === S.view) return;
    S.view = v;
    viewPending = now() + VIEW_GUARD_MS;
    if (v === 'chat') S.unread = 0;
    control({ type: 'view', chat: v === 'chat' ? 1 : 0 });
    render();
    if (S.view === 'chat') {
      scrollToEnd();
      if (canWrite()) el.chatText.focus();
    }
  }

  function keepKeys(field) {
    field.addEventListener('keydown', function (e) { e.stopPropagation(); });
  }

  function installHandlers() {
    el.email.addEventListener('input', render);
    el.email.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); sendCode(); } });
    el.sendCode.addEventListener('click', sendCode);

    el.code.addEventListener('input', function () {
      var digits = codeDigits();
      if (el.code.value !== digits) el.code.value = digits;
      render();
    });
    el.code.addEventListener('keydown', function (e) { if (e.key === 'Enter') { e.preventDefault(); signIn(); } });
    el.signIn.addEventListener('click', signIn);
    el.otherEmail.addEventListener('click', function () {
      el.code.value = '';
      control({ type: 'otherEmail' });
    });

    el.name.addEventListener('input', function () {
      needName = false;
      render();
      clearTimeout(nameTimer);
      nameTimer = setTimeout(flushName, NAME_DEBOUNCE_MS);
    });
    el.name.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' || e.key === 'Escape') {
        e.preventDefault();
        flushName();
        el.name.blur();
      }
    });
    el.name.addEventListener('focus', function () { flag(el.nameRow, 'focus', true); });
    el.name.addEventListener('blur', function () {
      flag(el.nameRow, 'focus', false);
      flushName();
      render();
    });
    el.nameRow.addEventListener('mousedown', function (e) {
      if (e.target !== el.name) { e.preventDefault(); el.name.focus(); }
    });

    el.live.addEventListener('click', pressLive);
    el.signOut.addEventListener('click', function () { control({ type: 'signOut' }); });
    el.fmtLossless.addEventListener('click', function () { setFormat('lossless'); });
    el.fmtOpus.addEventListener('click', function () { setFormat('opus'); });
    el.swBroadcast.addEventListener('click', function () { setView('broadcast'); });
    el.swChat.addEventListener('click', function () { setView('chat'); });

    el.chatText.addEventListener('input', render);
    el.chatText.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') { e.preventDefault(); sendChat(); }
      else if (e.key === 'Escape') { e.preventDefault(); setView('broadcast'); }
    });
    el.chatSend.addEventListener('click', sendChat);
    el.msgs.addEventListener('scroll', function () {
      atBottom = el.msgs.scrollHeight - el.msgs.scrollTop - el.msgs.clientHeight < FOLLOW_PX;
    });

    [el.email, el.code, el.name, el.chatText].forEach(keepKeys);
  }

  function installDocumentHandlers() {
    document.addEventListener('keydown', onClipboardKey, true);
    document.addEventListener('contextmenu', function (e) {
      if (!isTextField(e.target)) e.preventDefault();
    });
    ['dragover', 'drop'].forEach(function (type) {
      document.addEventListener(type, function (e) { e.preventDefault(); });
    });
    installScrollFade();
    window.addEventListener('resize', function () { applyZoom(); render(); });
  }

  // ---- LED meter feeding ----------------------------------------------------------------------

  var meter = (function () {
    var usable = typeof window.createLedMeterDetector === 'function' && typeof window.drawLedMeter === 'function' &&
                 typeof window.createLedMeterFeed === 'function';
    var m = { usable: usable };
    if (!usable) return m;
    var H = 181 / (1 + 2 * 0.035);
    var W = H * (typeof window.LEDMETER_ASPECT === 'number' ? window.LEDMETER_ASPECT : 676 / 1144);
    var M = Math.round(H * 0.035);
    var fx = Object.assign({}, window.LEDMETER_FX0 || {}, { plateM: 0.035 });
    // The shared feed carries the silence's rounding remainder from frame to frame, so the bar falls
    // in the same time at any refresh rate.
    var feed = window.createLedMeterFeed(window.createLedMeterDetector, performance.now());
    var ctx = null;

    m.feed = function (o) {
      if (o && typeof o === 'object') feed.onMeter(o, performance.now());
    };

    function frame() {
      window.requestAnimationFrame(frame);
      if (!metered) return;
      feed.feedSilence(performance.now());
      var canvas = el.meter;
      var dpr = (window.devicePixelRatio || 1) * currentZoom();
      var pw = Math.round((W + 2 * M) * dpr);
      var ph = Math.round((H + 2 * M) * dpr);
      if (canvas.width !== pw) canvas.width = pw;
      if (canvas.height !== ph) canvas.height = ph;
      if (!ctx) {
        try { ctx = canvas.getContext('2d', { colorSpace: 'display-p3' }); } catch (e) { ctx = null; }
        if (!ctx) ctx = canvas.getContext('2d');
      }
      if (ctx) window.drawLedMeter(ctx, W, H, dpr, feed.detector.levels(), fx);
    }

    m.start = function () {
      el.meter.style.width = (W + 2 * M) + 'px';
      el.meter.style.height = (H + 2 * M) + 'px';
      window.requestAnimationFrame(frame);
    };
    return m;
  })();

  // ---- demo -----------------------------------------------------------------------------------

  var DEMO_LISTENERS = [
    { name: 'Mara', slot: 0, text: 'Sounds great from here!' },
    { name: 'Jonas', slot: 1, text: 'Could the bass come up a little?' },
    { name: 'Ilse', slot: 2, text: 'Listening on the train, no dropouts so far.' },
    { name: 'Tomek', slot: 14, text: 'That transition <3' }
  ];
  var DEMO_LINK = 'https://listen.example/r/demo-room';

  function startDemo(out, mode) {
    if (demo) demo.stop();
    var live = mode === 'air' || mode === 'chat';
    var t0 = now();
    var M = {
      phase: out ? 'signedOut' : 'signedIn', busy: 0, email: out ? '' : 'studio@example.com',
      account: 'studio@example.com \u00b7 Night Shift Studio', notice: '', noticeErr: 0,
      name: 'Friday night session', streaming: live ? 1 : 0, net: live ? 'Connected' : 'Disconnected',
      listeners: live ? 3 : 0, format: 'lossless', room: live ? 1 : 0, chatOpen: live ? 1 : 0,
      view: mode === 'chat' ? 'chat' : 'broadcast', unread: 0
    };
    var streamStart = live ? t0 - 8000 : 0;   // three listeners at once
    var timers = [];
    var nextListener = 0;

    function push() { onStatus(Object.assign({}, M)); }
    function listenerSays() {
      var m = DEMO_LISTENERS[nextListener % DEMO_LISTENERS.length];
      nextListener++;
      if (M.view !== 'chat') M.unread++;
      onChat(Object.assign({}, m));
    }
    function peak(t, ch) {
      var beat = t * 2.1;
      var env = 0.18 + 0.6 * Math.exp(-(beat - Math.floor(beat)) * 4.5);
      var swell = 0.8 + 0.2 * Math.sin(t * 0.9 + ch * 1.3);
      return Math.min(0.93, env * swell * (0.75 + 0.25 * Math.random()));
    }

    demo = {
      control: function (c) {
        if (!c || typeof c !== 'object') return;
        switch (c.type) {
          case 'stream':
            if (c.on) {
              M.streaming = 1; M.room = 1; M.chatOpen = 1; M.unread = 0; streamStart = now();
              nextListener = 0;
              onHistory({ items: [], open: 1 });
              onCopied(DEMO_LINK);
            } else {
              M.streaming = 0; M.chatOpen = 0;
              onEnded();
            }
            break;
          case 'name': M.name = String(c.name || ''); break;
          case 'format': M.format = c.format === 'opus' ? 'opus' : 'lossless'; break;
          case 'view':
            M.view = c.chat ? 'chat' : 'broadcast';
            if (c.chat) M.unread = 0;
            break;
          case 'chat': onChat({ name: 'Studio', staff: true, text: String(c.text || '') }); break;
          case 'sendCode': M.phase = 'codeSent'; M.email = String(c.email || ''); break;
          case 'otherEmail': case 'signOut': M.phase = 'signedOut'; M.streaming = 0; break;
          case 'signIn': M.phase = 'signedIn'; break;
          default: return;
        }
        push();
      },
      stop: function () { timers.forEach(clearInterval); timers = []; }
    };

    timers.push(setInterval(function () {
      var t = now() / 1000;
      var b = { rate: 200, l: [], r: [], cl: [], cr: [] };
      for (var i = 0; i < 6; i++) {
        var ti = t + i / 200;
        var l = peak(ti, 0);
        var r = peak(ti, 1);
        b.l.push(l); b.r.push(r); b.cl.push(l); b.cr.push(r);
      }
      if (meter.usable) meter.feed(b);
    }, 30));
    timers.push(setInterval(function () {
      if (M.streaming && M.chatOpen) listenerSays();
    }, 7000));
    timers.push(setInterval(function () {
      M.listeners = M.streaming ? 1 + Math.floor((now() - streamStart) / 4000) % 3 : 0;
      M.net = M.streaming ? 'Connected' : 'Disconnected';
      push();
    }, 100));

    if (live) {
      onHistory({ items: DEMO_LISTENERS.map(function (m) { return Object.assign({}, m); }), open: 1 });
    } else {
      onHistory({ items: [], open: 0 });
    }
    push();
  }

  window.__qvBreloDemo = function (out, mode) { startDemo(!!out, mode); };
  // A copy of the merged status, for test harnesses.
  window.__qvBreloState = function () { return JSON.parse(JSON.stringify(S)); };

  // A "+" in the query stays a "+", since version texts use it.
  function queryParams(query) {
    var out = {};
    query.replace(/^\?/, '').split('&').forEach(function (part) {
      if (!part) return;
      var eq = part.indexOf('=');
      var key = eq < 0 ? part : part.slice(0, eq);
      var value = eq < 0 ? '' : part.slice(eq + 1);
      try { out[decodeURIComponent(key)] = decodeURIComponent(value); } catch (e) { /* malformed escape */ }
    });
    return out;
  }

  // ---- start-up -------------------------------------------------------------------------------

  applyZoom();
  installDocumentHandlers();
  if (meter.usable) meter.start();
  installHandlers();
  listen('status', onStatus);
  listen('initState', onInitState);
  listen('copied', onCopied);
  listen('history', onHistory);
  listen('chat', onChat);
  listen('ended', onEnded);
  listen('paste', onPaste);
  listen('meter', function (o) { if (meter.usable) meter.feed(o); });

  var query = window.location.search || '';
  if (!bridge) {
    var params = queryParams(query);
    var ver = params.ver;
    if (ver !== undefined && /^[A-Za-z0-9.+-]{1,32}$/.test(ver)) el.boardVersion.textContent = ver;
    else if (query.indexOf('demo') < 0) el.boardVersion.textContent = 'BRIDGE OFF';
    if (params.demo !== undefined) startDemo(params.demo === 'out', params.demo);
  }
  if (document.fonts && document.fonts.ready) {
    document.fonts.ready.then(function () {
      [el.line, el.account, el.topListen, el.chatNote, el.sentTo].forEach(clearMiddle);
      render();
    });
  }
  render();
  emit('ready', {});
})();
