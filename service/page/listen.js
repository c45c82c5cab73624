// The listening room: socket and reconnection, what the page shows (title, state, level, time on air,
// listeners, sound), track choice and chat (always as text, never markup; names isolated with <bdi>).
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const room = (location.pathname.match(/^\/l\/([a-z0-9]+)$/) || [])[1] || '';
  const stats = window.breloListen = {
    connected: false, ended: false, hello: null, track: '', rate: 0, contextRate: 0, contextState: '',
    decoder: '', noWorklet: false, state: 'connecting', title: '', listeners: -1, bitrate: 0, bytesIn: 0,
    framesIn: { flac: 0, opus: 0 }, badFrames: 0, decodedChunks: 0, sequenceGaps: 0, decodeErrors: 0, lastError: '',
    decoded: {
      flac: { chunks: 0, samples: 0, boundaryJumpMax: 0, innerJumpMax: 0, energy: 0 },
      opus: { chunks: 0, samples: 0, boundaryJumpMax: 0, innerJumpMax: 0, energy: 0 },
    },
    played: 0, framesPlayed: 0, underruns: 0, concealed: 0, gaps: 0, late: 0, resyncs: 0, trims: 0, skipped: 0, bufferedMs: 0,
    marginMs: 0, ratePpm: 0, peak: 0, firstFrameAt: 0, playStartAt: 0, lastStartAt: 0, openedAt: 0, opens: 0,
    chatLines: 0, autoTrackAt: 0, underrunsAtSwitch: 0, resumedAt: 0, heardAt: 0, bufferedAtEnd: null, tracks: null, autoTrack: '', picks: [], fallback: '', duplicates: 0,
  };
  const player = new window.BreloPlayer(stats);
  let socket = null;
  let open = true;
  let lastSent = 0;
  let retry = 0;
  let onAirSince = 0;     // local Date.now() when the broadcast began
  let quiet = 0;          // worklet reports in a row with nothing coming out
  const received = [];    // [time, bytes] of the last two seconds of frames, for the bit rate
  const adapter = new window.BreloTrackAdapter();

  const STATES = {
    connecting: 'Connecting…',
    buffering: 'Buffering…',
    gesture: 'Press Listen to hear the broadcast',
    playing: 'Playing',
    reconnecting: 'Reconnecting…',
    ended: 'This broadcast has ended.',
    unsupported: 'This browser cannot play the broadcast: it has no AudioWorklet. ' +
                 'Chat works here; to listen, open the link in a current browser.',
    // Browsers give sound workers only to pages from https (or this computer): a portal served over
    // plain http elsewhere reaches this, and "no AudioWorklet" would send the listener to the wrong fix.
    insecure: 'Sound needs a secure connection: open this link with https://. Chat works here.',
  };

  // The link too slow for lossless: the page has moved to Opus by itself (and says so while playing).
  const ADAPTED = 'Playing Opus: the connection is too slow for lossless';

  function setState(name, text) {
    if (stats.state === 'ended' || (stats.state === 'unsupported' && name !== 'ended')) return;
    stats.state = name;
    $('state').dataset.state = name;
    $('stateText').textContent = text || (name === 'playing' && stats.autoTrack ? ADAPTED : STATES[name]);
  }

  function note(text) { $('note').textContent = text; }

  function setTitle(name) {
    const t = String(name || '').trim();
    if (!t) return;
    stats.title = t;
    $('title').textContent = t;
    document.title = t + ' · AM-Brelo!';
  }

  function clock(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    const two = (n) => String(n).padStart(2, '0');
    const h = Math.floor(s / 3600);
    return (h ? h + ':' + two(Math.floor(s / 60) % 60) : Math.floor(s / 60)) + ':' + two(s % 60);
  }

  function trackName(track) { return track === 'opus' ? 'Opus' : 'Lossless (FLAC)'; }

  function showFormat() {
    const track = stats.track || (stats.hello && stats.hello.track) || '';
    if (!track) return;
    const rate = track === 'opus' ? 48000 : stats.rate || (stats.hello && stats.hello.sr) || 0;
    const parts = [trackName(track)];
    if (rate) parts.push((rate / 1000).toLocaleString('en') + ' kHz');
    if (stats.bitrate && !stats.ended) parts.push(Math.round(stats.bitrate / 1000).toLocaleString('en') + ' kbit/s');
    $('format').textContent = parts.join(' · ');
  }

  function countFrame(bytes) {
    const now = performance.now();
    // The first frame after more than a second without: the studio went on after a pause.
    if (received.length && now - received[received.length - 1][0] > 1000) stats.resumedAt = now;
    received.push([now, bytes]);
    while (received.length && now - received[0][0] > 2000) received.shift();
    if (received.length > 1) {
      const span = (now - received[0][0]) / 1000;
      let sum = 0;
      for (let i = 1; i < received.length; i++) sum += received[i][1];
      if (span > 0.2) stats.bitrate = (sum * 8) / span;
    }
  }

  function showLevel(peak) {
    const db = peak > 0 ? Math.max(-60, 20 * Math.log10(peak)) : -60;
    $('meterBar').style.width = ((db + 60) / 60) * 100 + '%';
    const m = $('meter');
    m.setAttribute('aria-valuenow', String(Math.round(db)));
    m.setAttribute('aria-valuetext', db <= -60 ? 'silent' : Math.round(db) + ' dB');
  }

  function choice() { return document.querySelector('input[name=track]:checked').value; }

  function pick(track) {
    stats.picks.push(track);
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'track', track }));
  }

  // Following the studio on lossless and the buffer keeps running dry: the link is too slow for it.
  function adapt(m, now) {
    if (stats.ended) return;
    // Only when the portal says Opus can be had now: one that does not say may have none to give.
    const opus = !!stats.tracks && stats.tracks.opus;
    const what = adapter.report(now, m.underruns, stats.track, choice(), opus);
    if (what === 'offer') $('lossless').hidden = false;
    if (what !== 'move') return;
    stats.autoTrack = 'opus';
    stats.autoTrackAt = now;
    stats.underrunsAtSwitch = m.underruns;
    pick('opus');
    if (stats.state === 'playing') setState('playing');
  }

  // Back to what the studio sends, as the listener chose (by the offer, or by picking a quality).
  function unadapt() {
    adapter.release();
    stats.autoTrack = '';
    $('lossless').hidden = true;
  }

  // Playing while frames come out; buffering after a few reports in a row without (not on one short gap).
  player.on('report', (m) => {
    showLevel(m.peak);
    adapt(m, performance.now());
    if (!stats.connected) return;
    if (m.audible && quiet > 0) stats.heardAt = performance.now();
    quiet = m.audible ? 0 : quiet + 1;
    if (m.audible && !player.suspended()) setState('playing');
    else if (stats.state === 'playing' && quiet >= 4) setState('buffering');
  });

  function chatLine(m) {
    const li = document.createElement('li');
    if (m.staff) li.className = 'staff';
    const name = document.createElement('bdi');
    name.className = 'name' + (Number.isInteger(m.slot) ? ' slot-' + (m.slot & 7) : '');
    name.textContent = String(m.name || (m.staff ? 'Studio' : 'Listener'));
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = String(m.text || '');
    li.append(name, text);
    $('lines').append(li);
    stats.chatLines++;
    li.scrollIntoView({ block: 'nearest' });
  }

  function setOpen(value) {
    open = value;
    for (const el of $('say').elements) el.disabled = !value;
  }

  // What the studio sent last still plays out; then the page says the broadcast has ended.
  function ended() {
    if (stats.ended) return;
    stats.ended = true;
    setOpen(false);
    document.body.classList.add('ended');
    $('countFact').hidden = true;
    $('lossless').hidden = true;
    showFormat();
    player.playOut(() => {
      stats.bufferedAtEnd = stats.bufferedMs;
      setState('ended');
      player.stop();
      showLevel(0);
      $('play').hidden = true;
    });
  }

  // What the listener can get now: a quality the room cannot give is shown as unavailable.
  function showTracks(t) {
    stats.tracks = { flac: t.flac !== false, opus: t.opus !== false };
    for (const name of ['flac', 'opus']) {
      const input = document.querySelector('input[name=track][value=' + name + ']');
      const off = !stats.tracks[name];
      input.disabled = off;
      input.closest('label').title = off ? 'The studio is not sending this quality now' : '';
      input.closest('label').querySelector('.why').textContent = off ? ' (not sent now)' : '';
    }
  }

  function onText(text) {
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    if (m.hello === 1) {
      stats.hello = m;
      if (!stats.noWorklet) player.prepare(m.track, m.sr);
      showFormat();
      return;
    }
    switch (m.type) {
      case 'room':
        setTitle(m.name);
        if (Number.isFinite(m.onAirMs)) onAirSince = Date.now() - m.onAirMs;
        break;
      case 'listeners':
        if (Number.isInteger(m.n) && m.n >= 0) {
          stats.listeners = m.n;
          $('count').textContent = String(m.n);
        }
        break;
      case 'history':
        $('lines').replaceChildren();
        (Array.isArray(m.items) ? m.items : []).forEach(chatLine);
        setOpen(m.open !== false);
        break;
      case 'chat': chatLine(m); break;
      case 'tracks': showTracks(m); break;
      case 'ended': ended(); break;
      case 'status': if (m.state === 'ended') ended(); break;
      default: break;
    }
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + '/listen?room=' + room);
    socket = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      retry = 0;
      stats.connected = true;
      stats.opens++;
      stats.openedAt = performance.now();
      quiet = 0;
      player.restart();
      setState('buffering');
      const chosen = stats.autoTrack || choice();
      if (chosen !== 'follow') ws.send(JSON.stringify({ type: 'track', track: chosen }));
    };
    ws.onmessage = (e) => {
      if (socket !== ws) return;
      if (typeof e.data === 'string') { onText(e.data); return; }
      if (stats.noWorklet) return;
      countFrame(e.data.byteLength);
      player.feed(e.data);
      $('play').hidden = !player.suspended();
      if (stats.noWorklet) setState('unsupported');
      // The browser holds sound until the listener acts (a moment's grace while the context starts).
      else if (player.waitingForGesture() && (stats.state === 'buffering' || stats.state === 'playing') &&
               performance.now() - stats.openedAt > 300) setState('gesture');
    };
    ws.onclose = () => {
      if (socket !== ws) return;
      stats.connected = false;
      if (stats.ended) return;
      setState('reconnecting');
      // Quick first tries (a dropped Wi-Fi comes back fast), then backing off to five seconds.
      const wait = Math.min(5000, 250 * Math.pow(2, retry));
      retry++;
      setTimeout(connect, wait);
    };
  }

  $('play').addEventListener('click', () => {
    player.resume().then(() => {
      $('play').hidden = !player.suspended();
      if (stats.state === 'gesture' && !player.suspended()) setState('buffering');
    });
  });
  $('lossless').addEventListener('click', () => {
    unadapt();
    pick(choice());
    if (stats.state === 'playing') setState('playing');
  });
  for (const radio of document.querySelectorAll('input[name=track]')) {
    radio.addEventListener('change', () => {
      unadapt();
      pick(radio.value);
    });
  }
  $('name').value = localStorage.getItem('brelo-name') || '';
  $('say').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('text').value.trim();
    const name = $('name').value.trim();
    if (!open || !text || !socket || socket.readyState !== WebSocket.OPEN) return;
    if ([...text].length > 500) { note('At most 500 characters.'); return; }
    const wait = 1000 - (Date.now() - lastSent);
    if (wait > 0) { note('One message a second.'); return; }
    lastSent = Date.now();
    localStorage.setItem('brelo-name', name);
    socket.send(JSON.stringify({ type: 'chat', name: name, text: text }));
    $('text').value = '';
    note('');
  });

  setInterval(() => {
    if (onAirSince && !stats.ended) $('onAir').textContent = clock(Date.now() - onAirSince);
    showFormat();
  }, 1000);

  if (!room) { setState('ended', 'No such room.'); setOpen(false); return; }
  // Over plain http from another host some browsers still define AudioWorkletNode but give the
  // context no audioWorklet: look at what is used.
  const contexts = window.BaseAudioContext || window.AudioContext;
  if (typeof AudioWorkletNode !== 'function' || !window.AudioContext || !('audioWorklet' in contexts.prototype)) {
    stats.noWorklet = true;
    setState('unsupported', window.isSecureContext === false ? STATES.insecure : STATES.unsupported);
  } else {
    // Most studios send lossless at 48 kHz: have that ready while the socket opens.
    player.prepare('flac', 48000);
  }
  connect();
})();
