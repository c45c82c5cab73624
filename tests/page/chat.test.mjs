// The chat view and the clipboard keys, driven through the test bridge.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startBrowser, openPage, send, controls, status, text, visible, offState } from './harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await startBrowser(); });
after(async () => { await browser.close(); srv.server.close(); });

// The editor echoes the chat view once it has seen the switch.
const ON_AIR = { streaming: 1, net: 'Connected', room: 1, chatOpen: 1, listeners: 2, view: 'chat' };
const msg = (i, extra = {}) => ({ name: 'L' + i, slot: i % 12, text: 'm' + i, ...extra });

async function chatPage(opts = {}) {
  const p = await openPage(browser, srv.base, opts);
  if (opts.clock) {
    const t = await p.page.evaluate(() => Date.now());
    await p.page.clock.pauseAt(t + 1000);
  }
  await status(p.page, { ...ON_AIR, view: 'broadcast' });
  await p.page.click('#swChat');
  await status(p.page, ON_AIR);
  await controls(p.page);
  return p;
}

async function done({ errors, close }) {
  await close();
  assert.deepEqual(errors, [], 'console errors');
}

const rowTexts = (page) => page.$$eval('#msgs .msg .text', (rows) => rows.map((r) => r.textContent));

describe('message list', () => {
  test('at most 200 rows: the 201st message drops the oldest, a 250-item history keeps the newest 200', async () => {
    const p = await chatPage();
    assert.equal(await visible(p.page, '#msgsEmpty'), true);
    await send(p.page, 'history', { items: Array.from({ length: 200 }, (_, i) => msg(i)), open: 1 });
    assert.equal(await visible(p.page, '#msgsEmpty'), false);
    await send(p.page, 'chat', msg(200));
    let rows = await rowTexts(p.page);
    assert.equal(rows.length, 200);
    assert.equal(rows[0], 'm1');
    assert.equal(rows[199], 'm200');
    await send(p.page, 'history', { items: Array.from({ length: 250 }, (_, i) => msg(i)), open: 1 });
    rows = await rowTexts(p.page);
    assert.equal(rows.length, 200);
    assert.equal(rows[0], 'm50');
    assert.equal(rows[199], 'm249');
    await send(p.page, 'history', { items: [], open: 1 });
    assert.deepEqual(await rowTexts(p.page), []);
    assert.equal(await visible(p.page, '#msgsEmpty'), true);
    await done(p);
  });

  test('markup is shown literally; messages without a string text are skipped', async () => {
    const p = await chatPage();
    const evil = '<img src=x onerror="window.__hit=1"><b>bold</b> & co';
    await send(p.page, 'history', {
      items: [{ name: '<i>Eve</i>', slot: 1, text: evil }, { name: 'N', text: 5 }, { name: 'N' }, null, 'text', { text: 'plain', staff: true, name: 'Studio' }],
      open: 1,
    });
    const r = await p.page.evaluate(() => ({
      rows: [...document.querySelectorAll('#msgs .msg')].map((m) => [m.className, m.querySelector('.who').textContent, m.querySelector('.text').textContent]),
      elements: document.querySelectorAll('#msgs img, #msgs b, #msgs i').length,
      hit: window.__hit,
    }));
    assert.deepEqual(r.rows, [['msg', '<i>Eve</i>', evil], ['msg staff', 'Studio', 'plain']]);
    assert.equal(r.elements, 0);
    assert.equal(r.hit, undefined);
    await done(p);
  });

  test('only a message\'s own fields count: a prototype carrying "staff" is still a listener', async () => {
    const p = await chatPage();
    await p.page.evaluate(() => {
      // As JSON.parse of {"__proto__":{"staff":true}} in an object literal would have built it.
      const forged = Object.create({ staff: true, name: 'Studio', text: 'inherited' });
      Object.assign(forged, { name: 'Eve', slot: 3, text: 'I am staff' });
      window.__deliver('chat', forged);
      const parsed = JSON.parse('{"name":"Mal","slot":4,"text":"own key","__proto__":{"staff":true}}');
      window.__deliver('chat', parsed);
      window.__deliver('chat', Object.create({ text: 'no own text', name: 'X' }));
    });
    const rows = await p.page.$$eval('#msgs .msg', (list) => list.map((m) => [m.className, m.querySelector('.who').textContent, m.querySelector('.text').textContent]));
    assert.deepEqual(rows, [['msg', 'Eve', 'I am staff'], ['msg', 'Mal', 'own key']]);
    await done(p);
  });

  test('direction marks in a listener\'s name stay inside the name', async () => {
    const p = await chatPage();
    const names = ['\u202eevil', '\u202bembed', '\u2067isolate', '\u200fmark \u05d0'];
    await send(p.page, 'history', { items: names.map((name, i) => ({ name, slot: i, text: 'abc def' })), open: 1 });
    // Each message text reads left to right on screen: its first letter left of its last.
    const order = await p.page.$$eval('#msgs .msg .text', (texts) => texts.map((t) => {
      const at = (i) => {
        const r = document.createRange();
        r.setStart(t.firstChild, i);
        r.setEnd(t.firstChild, i + 1);
        return r.getBoundingClientRect().left;
      };
      return at(0) < at(t.textContent.length - 1);
    }));
    assert.deepEqual(order, names.map(() => true), names.map(escape).join(' '));
    await done(p);
  });

  // Expected hues worked out by hand from slot x 137.508 mod 360, moved on by 47 while in [340, 61).
  const slots = [
    [0, '#5aaef0'], [5, '#a2d35a'], [11, '#f6b8de'],
    [12, 'hsl(210.1, 62%, 68%)'],       // 210.096, outside the band
    [13, 'hsl(81.6, 62%, 68%)'],        // 347.604 -> 34.604 -> 81.604
    [16, 'hsl(87.13, 62%, 68%)'],       // 40.128 -> 87.128
    [21, 'hsl(101.67, 62%, 68%)'],      // 7.668 -> 54.668 -> 101.668
    [26, 'hsl(335.21, 62%, 68%)'],      // 335.208, just under the band
    [29, 'hsl(74.73, 62%, 68%)'],       // 27.732 -> 74.732
    [100, 'hsl(70.8, 62%, 68%)'],       // 70.8
  ];
  test('listener colours: palette for slots 0-11, golden angle beyond, accent for missing or negative slots', async () => {
    const p = await chatPage();
    const items = slots.map(([slot]) => ({ name: 'S' + slot, slot, text: 't' }));
    items.push({ name: 'none', text: 't' }, { name: 'neg', slot: -1, text: 't' }, { name: 'str', slot: '3', text: 't' }, { name: 'Studio', staff: true, slot: 0, text: 't' });
    await send(p.page, 'history', { items, open: 1 });
    const got = await p.page.evaluate((want) => {
      const probe = document.createElement('span');
      document.body.appendChild(probe);
      const resolve = (c) => { probe.style.color = c; return getComputedStyle(probe).color; };
      const who = [...document.querySelectorAll('#msgs .who')].map((w) => getComputedStyle(w).color);
      return { who, want: want.map(resolve), accent: resolve('rgb(var(--accent))') };
    }, slots.map(([, c]) => c));
    slots.forEach(([slot], i) => assert.equal(got.who[i], got.want[i], 'slot ' + slot));
    assert.equal(got.accent, 'rgb(166, 188, 203)', 'the brand accent');
    assert.deepEqual(got.who.slice(slots.length), [got.accent, got.accent, got.accent, got.accent]);
    await done(p);
  });

  test('the list follows new messages only while it is within 24 px of its end', async () => {
    const p = await chatPage();
    await send(p.page, 'history', { items: Array.from({ length: 80 }, (_, i) => msg(i)), open: 1 });
    const scrollBy = (dy) => p.page.evaluate((d) => new Promise((resolve) => {
      const l = document.getElementById('msgs');
      l.addEventListener('scroll', () => resolve(), { once: true });
      l.scrollTop += d;
    }), dy);
    const gap = () => p.page.evaluate(() => { const l = document.getElementById('msgs'); return l.scrollHeight - l.scrollTop - l.clientHeight; });
    const top = () => p.page.evaluate(() => document.getElementById('msgs').scrollTop);

    assert.ok(await gap() < 1, 'history scrolls to the end');
    await send(p.page, 'chat', msg(80));
    assert.ok(await gap() < 1, 'follows at the end');
    await scrollBy(-10);
    await send(p.page, 'chat', msg(81));
    assert.ok(await gap() < 1, 'a small scroll keeps following');
    await scrollBy(-40);
    const held = await top();
    await send(p.page, 'chat', msg(82));
    assert.equal(await top(), held, 'scrolled up: not pulled down');
    assert.ok(await gap() > 24);
    await scrollBy(10000);
    await send(p.page, 'chat', msg(83));
    assert.ok(await gap() < 1, 'back at the end: follows again');
    await scrollBy(-200);
    await send(p.page, 'history', { items: Array.from({ length: 90 }, (_, i) => msg(i)), open: 1 });
    assert.ok(await gap() < 1, 'a history always scrolls to the end');
    await done(p);
  });

  test('a history that arrived while the list was hidden is shown from its end', async () => {
    const p = await openPage(browser, srv.base);
    await send(p.page, 'history', { items: Array.from({ length: 80 }, (_, i) => msg(i)), open: 1 });
    await status(p.page, { ...ON_AIR, view: 'chat' });
    assert.equal(await visible(p.page, '#chat'), true);
    const gap = await p.page.evaluate(() => { const l = document.getElementById('msgs'); return l.scrollHeight - l.scrollTop - l.clientHeight; });
    assert.ok(gap < 1, `gap ${gap}`);
    await done(p);
  });

  test('the scrollbar shows while the list scrolls and fades 900 ms later', async () => {
    const p = await chatPage({ clock: true });
    await send(p.page, 'history', { items: Array.from({ length: 80 }, (_, i) => msg(i)), open: 1 });
    const scrolling = () => p.page.locator('#msgs').evaluate((e) => e.classList.contains('is-scrolling'));
    // The history's own jump to the end is a scroll too, and a busy browser may fire it late: at rest
    // once the fade after it has run out.
    await p.page.clock.runFor(1000);
    for (let i = 0; i < 20 && (await scrolling()); i++) await p.page.clock.runFor(1000);
    assert.equal(await scrolling(), false);
    await p.page.evaluate(() => new Promise((resolve) => {
      const l = document.getElementById('msgs');
      l.addEventListener('scroll', () => resolve(), { once: true });
      l.scrollTop -= 100;
    }));
    assert.equal(await scrolling(), true);
    // The thumb takes the list's outline colour, which fades in and out over 0.3 s of real time.
    // The transition runs on the browser's own clock, so the test waits until it has arrived.
    const outline = () => p.page.locator('#msgs').evaluate((e) => getComputedStyle(e).outlineColor);
    const outlineBecomes = async (want) => {
      let seen = await outline();
      for (let i = 0; i < 400 && seen !== want; i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
        seen = await outline();
      }
      return seen;
    };
    assert.equal(await outlineBecomes('rgb(58, 58, 61)'), 'rgb(58, 58, 61)');
    await p.page.clock.runFor(850);
    assert.equal(await scrolling(), true);
    await p.page.clock.runFor(100);
    assert.equal(await scrolling(), false);
    assert.equal(await outlineBecomes('rgba(0, 0, 0, 0)'), 'rgba(0, 0, 0, 0)');
    await done(p);
  });
});

describe('writing line', () => {
  const states = [
    // status, placeholder, field enabled, listener line, closed note shown
    [{ ...ON_AIR, listeners: 0 }, 'Write to your listeners', true, 'No one listening yet', false],
    [{ ...ON_AIR, listeners: 3 }, 'Write to your listeners', true, '3 listening', false],
    [{ ...ON_AIR, net: 'Reconnecting' }, 'Waiting for the connection', false, 'Reconnecting\u2026', false],
    [{ ...ON_AIR, streaming: 0, net: 'Disconnected' }, 'Waiting for the connection', false, 'Off air', false],
    [{ ...ON_AIR, streaming: 0, net: 'Disconnected', chatOpen: 0 }, 'Chat is closed', false, 'Broadcast ended', true],
    [{ ...ON_AIR, chatOpen: 0 }, 'Chat is closed', false, '2 listening', true],
  ];
  test('placeholder, field, listener line and closed note follow the state', async () => {
    const p = await chatPage();
    for (const [st, placeholder, enabled, listen, note] of states) {
      await status(p.page, st);
      const label = JSON.stringify(st);
      assert.equal(await p.page.getAttribute('#chatText', 'placeholder'), placeholder, label);
      assert.equal(await p.page.isEnabled('#chatText'), enabled, label);
      assert.equal(await text(p.page, '#topListen'), listen, label);
      assert.equal(await visible(p.page, '#chatNote'), note, label);
      if (note) assert.equal(await text(p.page, '#chatNote'), 'This broadcast has ended. Chat stays readable for an hour.');
    }
    await done(p);
  });

  test('a fresh broadcast shows Connecting; ended and a closed history close the chat', async () => {
    const p = await chatPage();
    await status(p.page, { ...ON_AIR, streaming: 0 });
    await status(p.page, { ...ON_AIR, net: 'Disconnected' });
    assert.equal(await text(p.page, '#topListen'), 'Connecting\u2026');
    await status(p.page, ON_AIR);
    await send(p.page, 'ended');
    assert.equal(await p.page.getAttribute('#chatText', 'placeholder'), 'Chat is closed');
    await status(p.page, ON_AIR);
    assert.equal(await p.page.isEnabled('#chatText'), true);
    await send(p.page, 'history', { items: [msg(1)], open: 0 });
    assert.equal(await p.page.isEnabled('#chatText'), false);
    assert.equal(await visible(p.page, '#chatNote'), true);
    await done(p);
  });

  test('sending: one line, then a one-second pause during which the text stays', async () => {
    const p = await chatPage({ clock: true });
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'chatText', 'opening the chat focuses the field');
    assert.equal(await offState(p.page, '#chatSend'), 'true', 'nothing to send yet');
    await p.page.fill('#chatText', '   ');
    assert.equal(await offState(p.page, '#chatSend'), 'true', 'only spaces');
    await p.page.press('#chatText', 'Enter');
    assert.deepEqual(await controls(p.page), []);
    await p.page.fill('#chatText', '  hello \t  there ');
    assert.equal(await offState(p.page, '#chatSend'), 'false');
    await p.page.press('#chatText', 'Enter');
    assert.deepEqual(await controls(p.page), [{ type: 'chat', text: 'hello there' }]);
    assert.equal(await p.page.inputValue('#chatText'), '');
    await p.page.clock.runFor(500);
    await p.page.fill('#chatText', 'again');
    assert.equal(await offState(p.page, '#chatSend'), 'true', 'paused');
    await p.page.press('#chatText', 'Enter');
    await p.page.click('#chatSend', { force: true });
    assert.deepEqual(await controls(p.page), [], 'second send within a second does nothing');
    assert.equal(await p.page.inputValue('#chatText'), 'again');
    await p.page.clock.runFor(560);
    assert.equal(await offState(p.page, '#chatSend'), 'false', 'Send is back without any input');
    await p.page.click('#chatSend');
    assert.deepEqual(await controls(p.page), [{ type: 'chat', text: 'again' }]);
    await done(p);
  });

  test('Escape goes back to the broadcast view; keys stay in the field', async () => {
    const p = await chatPage();
    const band = () => p.page.$$eval('#topBox > :not(.hidden)', (els) => els.map((e) => e.id));
    assert.deepEqual(await band(), ['air', 'topListen', 'sw'], 'the lamp leads the band in the chat view');
    await p.page.evaluate(() => { window.__keys = 0; document.body.addEventListener('keydown', () => window.__keys++); });
    await p.page.press('#chatText', 'k');
    await p.page.press('#chatText', 'Escape');
    assert.deepEqual(await controls(p.page), [{ type: 'view', chat: 0 }]);
    assert.equal(await visible(p.page, '#chat'), false);
    assert.deepEqual(await band(), ['boardName', 'boardVersion', 'sw', 'air']);
    assert.equal(await p.page.evaluate(() => window.__keys), 0);
    await done(p);
  });

  test('listener messages count as unread outside the chat view; opening the chat clears them', async () => {
    const p = await chatPage();
    await p.page.click('#swBroadcast');
    await status(p.page, { ...ON_AIR, view: 'broadcast', unread: 2 });
    assert.equal(await visible(p.page, '#unread'), true);
    await p.page.click('#swChat');
    assert.equal(await visible(p.page, '#unread'), false);
    assert.deepEqual(await controls(p.page), [{ type: 'view', chat: 0 }, { type: 'view', chat: 1 }]);
    await done(p);
  });
});

describe('clipboard keys', () => {
  const fieldValue = (page, id) => page.inputValue('#' + id);
  const select = (page, id, a, b) => page.evaluate(([i, x, y]) => {
    const f = document.getElementById(i); f.focus(); f.setSelectionRange(x, y);
  }, [id, a, b]);
  const selection = (page, id) => page.evaluate((i) => { const f = document.getElementById(i); return [f.selectionStart, f.selectionEnd]; }, id);

  for (const id of ['name', 'chatText']) {
    test(`${id}: select all, copy, cut through the editor`, async () => {
      const p = await chatPage({ clock: true });
      if (id === 'name') { await p.page.click('#swBroadcast'); await controls(p.page); }
      await p.page.fill('#' + id, 'abcdef');
      await p.page.clock.runFor(700);
      await controls(p.page);

      await select(p.page, id, 2, 2);
      await p.page.keyboard.press('Control+A');
      assert.deepEqual(await selection(p.page, id), [0, 6], 'select all');

      await select(p.page, id, 3, 3);
      await p.page.keyboard.press('Control+C');
      assert.deepEqual(await controls(p.page), [], 'copy without a selection goes nowhere');

      await select(p.page, id, 1, 4);
      await p.page.keyboard.press('Control+C');
      assert.deepEqual(await controls(p.page), [{ type: 'copy', text: 'bcd' }]);
      assert.equal(await fieldValue(p.page, id), 'abcdef');

      await select(p.page, id, 0, 6);
      await p.page.keyboard.press('Control+Alt+C');
      assert.deepEqual(await controls(p.page), [], 'with Alt the key is left alone');

      await p.page.keyboard.press('Meta+X');
      assert.deepEqual(await controls(p.page), [{ type: 'copy', text: 'abcdef' }]);
      assert.equal(await fieldValue(p.page, id), '');
      assert.deepEqual(await selection(p.page, id), [0, 0]);
      // The field's own input handling ran, as for typing.
      if (id === 'name') {
        await p.page.clock.runFor(600);
        assert.deepEqual(await controls(p.page), [{ type: 'name', name: '' }]);
      } else {
        assert.equal(await offState(p.page, '#chatSend'), 'true');
      }
      await done(p);
    });
  }

  test('paste: the editor answers; the text becomes one line in place of the selection, cut to the field limit', async () => {
    const p = await chatPage({ clock: true });
    await p.page.click('#swBroadcast');
    await p.page.fill('#name', 'Show ');
    await p.page.clock.runFor(700);
    await controls(p.page);

    await select(p.page, 'name', 5, 5);
    await p.page.keyboard.press('Control+V');
    assert.deepEqual(await controls(p.page), [{ type: 'paste' }]);
    assert.equal(await fieldValue(p.page, 'name'), 'Show ', 'nothing is pasted before the answer');
    const clip = '\r\n  Line one\r\n\tline two\n' + 'x'.repeat(100) + '\n';
    await send(p.page, 'paste', clip);
    const want = ('Show ' + 'Line one line two ' + 'x'.repeat(100)).slice(0, 80);
    assert.equal(await fieldValue(p.page, 'name'), want);
    await p.page.clock.runFor(600);
    assert.deepEqual(await controls(p.page), [{ type: 'name', name: want.replace(/\s+/g, ' ').trim() }]);

    await p.page.fill('#name', 'abcdef');
    await select(p.page, 'name', 1, 3);
    await p.page.keyboard.press('Meta+V');
    await send(p.page, 'paste', 'XY');
    assert.equal(await fieldValue(p.page, 'name'), 'aXYdef');
    assert.deepEqual(await selection(p.page, 'name'), [3, 3], 'caret after the inserted text');

    await send(p.page, 'paste', 'unasked');
    assert.equal(await fieldValue(p.page, 'name'), 'aXYdef', 'an answer nobody asked for changes nothing');
    await p.page.keyboard.press('Control+V');
    await send(p.page, 'paste', '');
    assert.equal(await fieldValue(p.page, 'name'), 'aXYdef', 'an empty clipboard changes nothing');
    await controls(p.page);
    await p.page.keyboard.press('Control+Alt+V');
    assert.deepEqual(await controls(p.page), [], 'with Alt the key is left alone');
    await done(p);
  });

  test('paste into the chat field updates Send as typing would; a second request retargets', async () => {
    const p = await chatPage();
    await p.page.focus('#chatText');
    await p.page.keyboard.press('Control+V');
    await p.page.click('#swBroadcast');
    await p.page.focus('#name');
    await p.page.fill('#name', '');
    await p.page.keyboard.press('Control+V');
    await send(p.page, 'paste', 'to the name');
    assert.equal(await fieldValue(p.page, 'name'), 'to the name');
    await p.page.click('#swChat');
    assert.equal(await fieldValue(p.page, 'chatText'), '');
    await p.page.focus('#chatText');
    await p.page.keyboard.press('Control+V');
    await send(p.page, 'paste', 'hi\nall');
    assert.equal(await fieldValue(p.page, 'chatText'), 'hi all');
    assert.equal(await offState(p.page, '#chatSend'), 'false');
    await done(p);
  });
});
