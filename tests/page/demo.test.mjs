// The plain-browser demo: each mode's first look (saved as a screenshot) and a walk through the simulation.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, startServer, startBrowser, openPage, text, visible, offState } from './harness.mjs';

let srv;
let browser;
before(async () => {
  srv = await startServer();
  browser = await startBrowser();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});
after(async () => { await browser.close(); srv.server.close(); });

async function done({ errors, close }) {
  await close();
  assert.deepEqual(errors, [], 'console errors');
}

const look = (page) => page.evaluate(() => {
  const shown = (id) => !document.getElementById(id).closest('.hidden');
  return {
    lamp: document.getElementById('airTxt').textContent,
    line: shown('line') ? document.getElementById('line').textContent : null,
    signin: shown('signin'),
    chat: shown('chat'),
    chatAvailable: document.getElementById('swChat').getAttribute('aria-disabled') === 'false',
    name: document.getElementById('name').value,
    rows: document.querySelectorAll('#msgs .msg').length,
    version: document.getElementById('boardVersion').textContent,
  };
});

describe('demo modes', () => {
  const modes = [
    ['demo', { lamp: 'OFF AIR', line: 'Press to go LIVE!', signin: false, chat: false, chatAvailable: false, name: 'Friday night session', rows: 0, version: '' }],
    ['demo=out', { lamp: 'OFF AIR', line: 'Sign in with your studio email.', signin: true, chat: false, chatAvailable: false, name: 'Friday night session', rows: 0, version: '' }],
    ['demo=air', { lamp: 'ON AIR', line: '3 listening', signin: false, chat: false, chatAvailable: true, name: 'Friday night session', rows: 4, version: '' }],
    ['demo=chat', { lamp: 'ON AIR', line: null, signin: false, chat: true, chatAvailable: true, name: 'Friday night session', rows: 4, version: '' }],
  ];
  for (const [query, want] of modes) {
    test(`?${query} starts in its state (screenshot ${query.replace('=', '-')}.png)`, async () => {
      const p = await openPage(browser, srv.base, { bridge: false, query: '?' + query });
      // A few animation frames, so the meter has drawn.
      await p.page.evaluate(() => new Promise((resolve) => {
        let n = 0;
        const next = () => (++n >= 5 ? resolve() : requestAnimationFrame(next));
        requestAnimationFrame(next);
      }));
      assert.deepEqual(await look(p.page), want);
      if (query === 'demo=chat') {
        assert.equal(await text(p.page, '#topListen'), '3 listening');
        assert.equal(await p.page.isEnabled('#chatText'), true);
      }
      await p.page.screenshot({ path: path.join(ARTIFACTS, query.replace('=', '-') + '.png') });
      await done(p);
    });
  }

  test('window.__qvBreloDemo starts the same simulation from a harness', async () => {
    const p = await openPage(browser, srv.base, { bridge: false });
    assert.equal(await text(p.page, '#boardVersion'), 'BRIDGE OFF');
    assert.equal(await text(p.page, '#line'), 'Starting');
    await p.page.evaluate(() => window.__qvBreloDemo(false, 'air'));
    assert.deepEqual(await look(p.page), {
      lamp: 'ON AIR', line: '3 listening', signin: false, chat: false, chatAvailable: true,
      name: 'Friday night session', rows: 4, version: 'BRIDGE OFF',
    });
    await p.page.evaluate(() => window.__qvBreloDemo(true));
    assert.equal((await look(p.page)).signin, true);
    await done(p);
  });
});

describe('demo simulation', () => {
  test('sign in, go live, listeners and their messages, chat, stop', async () => {
    const p = await openPage(browser, srv.base, { bridge: false, query: '?demo=out', clock: true });
    const page = p.page;
    const t0 = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(t0 + 1000);

    await page.fill('#email', 'me@studio.example');
    await page.press('#email', 'Enter');
    assert.equal(await text(page, '#sentTo'), 'We sent a code to me@studio.example.');
    await page.clock.runFor(1);
    await page.keyboard.type('8765-4321');                // the code field took the focus
    assert.equal(await page.inputValue('#code'), '87654321');
    await page.press('#code', 'Enter');
    assert.equal((await look(page)).line, 'Press to go LIVE!');

    await page.click('#fmtOpus');
    assert.equal(await page.getAttribute('#fmtOpus', 'aria-checked'), 'true');
    await page.click('#live');
    assert.equal(await text(page, '#line'), 'Brelo link copied to clipboard!');
    await page.clock.runFor(100);
    assert.equal(await text(page, '#airTxt'), 'ON AIR');
    await page.clock.runFor(3000);
    assert.equal(await text(page, '#line'), '1 listening');
    await page.clock.runFor(1000);
    assert.equal(await text(page, '#line'), '2 listening');
    assert.equal(await visible(page, '#unread'), false);
    await page.clock.runFor(3000);                        // 7 s on air: the first listener message
    assert.equal((await look(page)).rows, 1);
    assert.equal(await visible(page, '#unread'), true);

    await page.click('#swChat');
    assert.equal(await visible(page, '#unread'), false);
    await page.clock.runFor(200);
    assert.equal(await visible(page, '#chat'), true, 'the simulated status keeps the chat view');
    await page.fill('#chatText', 'Thanks for listening');
    await page.press('#chatText', 'Enter');
    const last = await page.evaluate(() => {
      const rows = document.querySelectorAll('#msgs .msg');
      const r = rows[rows.length - 1];
      return [r.className, r.querySelector('.who').textContent, r.querySelector('.text').textContent];
    });
    assert.deepEqual(last, ['msg staff', 'Studio', 'Thanks for listening']);

    await page.press('#chatText', 'Escape');
    await page.click('#live');
    await page.clock.runFor(100);
    assert.equal(await text(page, '#airTxt'), 'OFF AIR');
    await page.click('#swChat');
    assert.equal(await text(page, '#topListen'), 'Broadcast ended');
    assert.equal(await page.getAttribute('#chatText', 'placeholder'), 'Chat is closed');
    await page.clock.runFor(7000);
    assert.equal((await look(page)).rows, 2, 'no listener messages once the chat is closed');

    await page.click('#swBroadcast');
    await page.click('#signOut');
    assert.equal((await look(page)).signin, true);
    await done(p);
  });
});
