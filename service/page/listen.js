// The listening room: socket, track choice, chat (always as text, never markup) and room state.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const room = (location.pathname.match(/^\/l\/([a-z0-9]+)$/) || [])[1] || '';
  const stats = window.breloListen = {
    connected: false, ended: false, hello: null, track: '', rate: 0, contextRate: 0, contextState: '',
    framesIn: { flac: 0, opus: 0 }, badFrames: 0, decodedChunks: 0, sequenceGaps: 0, decodeErrors: 0, lastError: '',
    decoded: {
      flac: { chunks: 0, samples: 0, boundaryJumpMax: 0, innerJumpMax: 0, energy: 0 },
      opus: { chunks: 0, samples: 0, boundaryJumpMax: 0, innerJumpMax: 0, energy: 0 },
    },
    played: 0, underruns: 0, buffered: 0, firstFrameAt: 0, playStartAt: 0, chatLines: 0,
  };
  const player = new window.BreloPlayer(stats);
  let socket = null;
  let open = true;
  let lastSent = 0;
  let retry = 0;

  function status(text) { $('status').textContent = text; }
  function note(text) { $('note').textContent = text; }

  function chatLine(m) {
    const li = document.createElement('li');
    if (m.staff) li.className = 'staff';
    const name = document.createElement('span');
    name.className = 'name' + (Number.isInteger(m.slot) ? ' slot-' + (m.slot & 7) : '');
    name.textContent = String(m.name || (m.staff ? 'Studio' : 'Listener'));
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = String(m.text || '');
    li.append(name, text);
    $('lines').append(li);
    stats.chatLines++;
    li.scrollIntoView({ block: 'end' });
  }

  function setOpen(value) {
    open = value;
    for (const el of $('say').elements) el.disabled = !value;
  }

  function ended() {
    stats.ended = true;
    setOpen(false);
    status('This broadcast has ended.');
    player.stop();
    $('play').hidden = true;
  }

  function onText(text) {
    let m;
    try { m = JSON.parse(text); } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    if (m.hello === 1) {
      stats.hello = m;
      $('format').textContent = (m.track === 'opus' ? 'Opus' : 'Lossless') + ' from the studio, ' + m.sr + ' Hz';
      return;
    }
    switch (m.type) {
      case 'history':
        $('lines').replaceChildren();
        (Array.isArray(m.items) ? m.items : []).forEach(chatLine);
        setOpen(m.open !== false);
        break;
      case 'chat': chatLine(m); break;
      case 'ended': ended(); break;
      case 'status': if (m.state === 'ended') ended(); break;
      default: break;
    }
  }

  function connect() {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    socket = new WebSocket(scheme + location.host + '/listen?room=' + room);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      retry = 0;
      stats.connected = true;
      status('On air');
      const choice = document.querySelector('input[name=track]:checked').value;
      if (choice !== 'follow') socket.send(JSON.stringify({ type: 'track', track: choice }));
    };
    socket.onmessage = (e) => {
      if (typeof e.data === 'string') { onText(e.data); return; }
      player.feed(e.data);
      $('play').hidden = !player.suspended();
    };
    socket.onclose = () => {
      stats.connected = false;
      if (stats.ended) return;
      status('Reconnecting…');
      retry = Math.min(retry + 1, 5);
      setTimeout(connect, 500 * retry);
    };
  }

  $('play').addEventListener('click', () => {
    player.resume().then(() => { $('play').hidden = !player.suspended(); });
  });
  for (const radio of document.querySelectorAll('input[name=track]')) {
    radio.addEventListener('change', () => {
      if (socket && socket.readyState === WebSocket.OPEN) {
        socket.send(JSON.stringify({ type: 'track', track: radio.value }));
      }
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

  if (!room) { status('No such room.'); setOpen(false); return; }
  connect();
})();
