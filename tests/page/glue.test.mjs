// The page driven through a test bridge: status merge, status line, sign-in rules, name, LIVE,
// zoom, middle truncation and the copied notice.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  ARTIFACTS, PAGE_DIR, startServer, startBrowser, openPage, send, controls, status, STATUS, text, visible, offState,
} from './harness.mjs';

let srv;
let browser;
before(async () => { srv = await startServer(); browser = await startBrowser(); });
after(async () => { await browser.close(); srv.server.close(); });

// A page on a paused fake clock; advance it with page.clock.runFor(ms).
async function pausedPage(opts = {}) {
  const p = await openPage(browser, srv.base, { clock: true, ...opts });
  const t = await p.page.evaluate(() => Date.now());
  await p.page.clock.pauseAt(t + 1000);
  return p;
}

async function done({ errors, close }) {
  await close();
  assert.deepEqual(errors, [], 'console errors');
}

describe('start-up', () => {
  test('emits ready once, shows the version from initState, renders the loading phase', async () => {
    const p = await openPage(browser, srv.base);
    const emitted = await p.page.evaluate(() => window.__emitted);
    assert.deepEqual(emitted, [{ name: 'ready', payload: {} }]);
    assert.equal(await text(p.page, '#line'), 'Starting');
    assert.equal(await visible(p.page, '#signin'), false);
    await send(p.page, 'initState', { version: '0.1.6' });
    assert.equal(await text(p.page, '#boardVersion'), '0.1.6');
    await done(p);
  });

  const versions = [
    ['', 'BRIDGE OFF'],
    ['?ver=1.2.3-rc+4', '1.2.3-rc+4'],
    ['?ver=1.2.3-rc%2B4', '1.2.3-rc+4'],
    ['?ver=' + encodeURIComponent('<b>x</b>'), 'BRIDGE OFF'],
    ['?ver=' + 'x'.repeat(33), 'BRIDGE OFF'],
    ['?demo', ''],
  ];
  test('without the bridge the version text follows the query', async () => {
    for (const [query, want] of versions) {
      const p = await openPage(browser, srv.base, { bridge: false, query });
      assert.equal(await text(p.page, '#boardVersion'), want, query);
      await done(p);
    }
  });

  test('zoom fits the page to the window, anchored top left', async () => {
    const p = await openPage(browser, srv.base);
    const at = async () => p.page.evaluate(() => {
      const r = document.getElementById('wrap').getBoundingClientRect();
      return { zoom: Number(getComputedStyle(document.getElementById('wrap')).zoom), x: r.left, y: r.top, w: r.width, h: r.height };
    });
    let z = await at();
    assert.ok(Math.abs(z.zoom - 808 / 451) < 1e-4, `zoom ${z.zoom}`);
    assert.ok(Math.abs(z.zoom - 1.7916) < 1e-3);
    assert.ok(Math.abs(z.w - 614.5) < 0.6, `width ${z.w}`);
    assert.ok(Math.abs(z.h - 808) < 0.6, `height ${z.h}`);
    assert.equal(z.x, 0);
    assert.equal(z.y, 0);
    // The resize event arrives with the next frame: wait for the zoom to settle, then compare.
    for (const [w, h, want] of [[1372, 1000, 1000 / 451], [686, 1200, 2], [20, 20, 0.1]]) {
      await p.page.setViewportSize({ width: w, height: h });
      await p.page.waitForFunction((x) => Math.abs(Number(getComputedStyle(document.getElementById('wrap')).zoom) - x) < 1e-4, want, { timeout: 3000 }).catch(() => {});
      z = await at();
      assert.ok(Math.abs(z.zoom - want) < 1e-4, `${w}x${h}: zoom ${z.zoom}, want ${want}`);
    }
    await done(p);
  });
});

describe('status line', () => {
  // Each row is a sequence of events; the last one decides the line.
  const rows = [
    ['notice error beats everything', [['status', { phase: 'signedOut', busy: 1, notice: 'The portal is not reachable.', noticeErr: 1 }]], 'The portal is not reachable.', true],
    ['plain notice', [['status', { notice: 'Signed out on another computer.', noticeErr: 0 }]], 'Signed out on another computer.', false],
    ['busy', [['status', { phase: 'signedOut', busy: 1 }]], 'Contacting the portal', false],
    ['loading', [['status', { phase: 'loading' }]], 'Starting', false],
    ['signed out', [['status', { phase: 'signedOut' }]], 'Sign in with your studio email.', false],
    ['code sent', [['status', { phase: 'codeSent' }]], 'Enter the 8 digit code from the email.', false],
    ['copied notice', [['status', { streaming: 1, net: 'Connected', listeners: 2, room: 1 }], ['copied', 'https://l.example/r/1']], 'Brelo link copied to clipboard!', false],
    ['on air, nobody', [['status', { streaming: 1, net: 'Connected', listeners: 0 }]], 'No one listening yet', false],
    ['on air, negative count', [['status', { streaming: 1, net: 'Connected', listeners: -1 }]], 'No one listening yet', false],
    ['on air, two', [['status', { streaming: 1, net: 'Connected', listeners: 2 }]], '2 listening', false],
    ['on air, count taken as integer', [['status', { streaming: 1, net: 'Connected', listeners: 3.8 }]], '3 listening', false],
    ['connecting', [['status', { streaming: 1, net: 'Disconnected' }]], 'Connecting\u2026', false],
    ['reconnecting after having been on air', [['status', { streaming: 1, net: 'Connected' }], ['status', { streaming: 1, net: 'Reconnecting' }]], 'Reconnecting\u2026', false],
    ['a new broadcast connects afresh', [['status', { streaming: 1, net: 'Connected' }], ['status', { streaming: 0 }], ['status', { streaming: 1, net: 'Reconnecting' }]], 'Connecting\u2026', false],
    ['streaming but signed out shows the phase', [['status', { phase: 'signedOut', streaming: 1, net: 'Connected' }]], 'Sign in with your studio email.', false],
    ['idle with a name', [['status', { name: 'Night show' }]], 'Press to go LIVE!', false],
    ['idle without a name', [['status', { name: '' }]], 'Name the broadcast first', false],
  ];

  test('the first rule that gives a text wins', async () => {
    const p = await pausedPage();
    for (const [label, events, want, red] of rows) {
      await status(p.page, { streaming: 0, name: '' });
      await p.page.clock.runFor(3100);                  // let any copied notice expire
      for (const [name, payload] of events) {
        await (name === 'status' ? status(p.page, payload) : send(p.page, name, payload));
      }
      assert.equal(await text(p.page, '#line'), want, label);
      assert.equal(await p.page.locator('#line').evaluate((e) => e.classList.contains('err')), red, label + ' (red)');
    }
    await done(p);
  });

  test('the missing-name warning replaces a notice; clearing a notice brings the phase text back', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { name: '', notice: 'Portal busy.', noticeErr: 0 });
    assert.equal(await text(p.page, '#line'), 'Portal busy.');
    await p.page.click('#live', { force: true });       // unavailable to the eye, still answers
    assert.equal(await text(p.page, '#line'), 'Name the broadcast first.');
    assert.equal(await p.page.locator('#line').evaluate((e) => e.classList.contains('err')), true);
    await p.page.keyboard.type('S');                        // the name field has the focus now
    assert.equal(await text(p.page, '#line'), 'Portal busy.');
    await status(p.page, { name: 'S', notice: '' });
    assert.equal(await text(p.page, '#line'), 'Press to go LIVE!');
    await done(p);
  });

  test('the copied notice lasts 3 s and then gives way without a new status', async () => {
    const p = await pausedPage();
    await status(p.page, { streaming: 1, net: 'Connected', listeners: 2, room: 1 });
    await send(p.page, 'copied', 'https://l.example/r/abc');
    assert.equal(await text(p.page, '#line'), 'Brelo link copied to clipboard!');
    await p.page.clock.runFor(2900);
    assert.equal(await text(p.page, '#line'), 'Brelo link copied to clipboard!');
    await p.page.clock.runFor(200);
    assert.equal(await text(p.page, '#line'), '2 listening');
    await done(p);
  });
});

describe('status merge', () => {
  test('a local view switch outranks status for 400 ms', async () => {
    const p = await pausedPage();
    await status(p.page, { streaming: 1, net: 'Connected', room: 1, chatOpen: 1, unread: 3 });
    assert.equal(await visible(p.page, '#unread'), true);
    await controls(p.page);
    await p.page.click('#swChat');
    assert.deepEqual(await controls(p.page), [{ type: 'view', chat: 1 }]);
    assert.equal(await visible(p.page, '#chat'), true);
    assert.equal(await visible(p.page, '#unread'), false);
    await p.page.clock.runFor(300);
    await status(p.page, { streaming: 1, net: 'Connected', room: 1, chatOpen: 1, unread: 3, view: 'broadcast' });
    assert.equal(await visible(p.page, '#chat'), true, 'status at 300 ms keeps the chat view');
    await p.page.clock.runFor(150);
    await status(p.page, { streaming: 1, net: 'Connected', room: 1, chatOpen: 1, view: 'broadcast' });
    assert.equal(await visible(p.page, '#chat'), false, 'status at 450 ms decides');
    assert.equal(await visible(p.page, '#stage'), true);
    await done(p);
  });

  test('keys missing from status keep their values; the chat view needs sign-in and a room', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { room: 1, view: 'chat', streaming: 1, net: 'Connected', chatOpen: 1 });
    assert.equal(await visible(p.page, '#chat'), true);
    await send(p.page, 'status', { listeners: 4 });
    assert.equal(await text(p.page, '#topListen'), '4 listening');
    await send(p.page, 'status', { room: 0 });
    assert.equal(await visible(p.page, '#chat'), false);
    assert.equal(await offState(p.page, '#swChat'), 'true');
    assert.equal(await p.page.getAttribute('#swChat', 'title'), 'Chat opens when you go live');
    await p.page.click('#swChat', { force: true });
    assert.deepEqual((await controls(p.page)).filter((c) => c.type === 'view'), []);
    await done(p);
  });

  test('every key is merged, unknown ones too, but none that reaches the prototype', async () => {
    const p = await openPage(browser, srv.base);
    await p.page.evaluate(() => window.__send('status', JSON.parse(
      '{"phase":"signedIn","newKey":"kept","nested":{"a":1},"__proto__":{"polluted":1},' +
      '"constructor":"c","prototype":"p"}')));
    const state = await p.page.evaluate(() => {
      const s = window.__qvBreloState();
      return { s, polluted: ({}).polluted, ownConstructor: Object.prototype.hasOwnProperty.call(s, 'constructor') };
    });
    assert.equal(state.s.newKey, 'kept');
    assert.deepEqual(state.s.nested, { a: 1 });
    assert.equal(state.s.phase, 'signedIn');
    assert.equal(state.s.polluted, undefined);
    assert.equal(state.s.prototype, undefined);
    assert.equal(state.ownConstructor, false);
    assert.equal(state.polluted, undefined);
    await send(p.page, 'status', { listeners: 2 });
    assert.equal((await p.page.evaluate(() => window.__qvBreloState())).newKey, 'kept', 'a later status keeps it');
    await done(p);
  });

  test('phase changes: focus the code field on codeSent; clear it on signedOut unless coming from codeSent', async () => {
    const p = await pausedPage();
    const setCode = (v) => p.page.evaluate((x) => { document.getElementById('code').value = x; }, v);
    const code = () => p.page.inputValue('#code');

    await setCode('111');
    await status(p.page, { phase: 'signedOut' });           // first phase seen: nothing to clear
    assert.equal(await code(), '111');
    await status(p.page, { phase: 'codeSent', email: 'a@b.co' });
    await p.page.clock.runFor(1);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'code');
    await setCode('12345678');
    await status(p.page, { phase: 'signedOut' });
    assert.equal(await code(), '12345678', 'codeSent -> signedOut keeps the code');
    await status(p.page, { phase: 'signedIn' });
    await status(p.page, { phase: 'signedOut' });
    assert.equal(await code(), '', 'signedIn -> signedOut clears the code');
    await setCode('42');
    await status(p.page, { phase: 'loading' });
    await status(p.page, { phase: 'signedOut' });
    assert.equal(await code(), '', 'loading -> signedOut clears the code');
    await done(p);
  });
});

describe('sign-in input', () => {
  const emails = [
    ['a@b.c', true], ['  studio@example.com  ', true], ['first.last@sub.example.org', true], ['a@b..c', true],
    ['a@b', false], ['a@.c', false], ['a@b.', false], ['@b.c', false], ['a b@c.d', false],
    ['a@b@c.d', false], ['a@b .c', false], ['', false],
  ];
  test('Send code only for a valid address, trimmed, never while busy', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { phase: 'signedOut' });
    for (const [addr, ok] of emails) {
      await p.page.fill('#email', addr);
      assert.equal(await offState(p.page, '#sendCode'), ok ? 'false' : 'true', addr);
      await p.page.click('#sendCode', { force: true });
      await p.page.press('#email', 'Enter');
      const sent = await controls(p.page);
      assert.deepEqual(sent, ok ? [{ type: 'sendCode', email: addr.trim() }, { type: 'sendCode', email: addr.trim() }] : [], addr);
    }
    await status(p.page, { phase: 'signedOut', busy: 1 });
    await p.page.fill('#email', 'a@b.co');
    await p.page.press('#email', 'Enter');
    await p.page.locator('#sendCode').click({ force: true });
    assert.deepEqual(await controls(p.page), [], 'busy');
    await done(p);
  });

  test('the code field keeps only digits; Sign in needs exactly eight', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { phase: 'codeSent', email: 'a@b.co' });
    const cases = [['1234-5678', '12345678', true], ['1234 567', '1234567', false], ['123456789', '123456789', false], ['ab12cd34ef56gh78', '12345678', true]];
    for (const [typed, digits, ok] of cases) {
      await p.page.fill('#code', typed);
      assert.equal(await p.page.inputValue('#code'), digits, typed);
      assert.equal(await offState(p.page, '#signIn'), ok ? 'false' : 'true', typed);
      await p.page.press('#code', 'Enter');
      assert.deepEqual(await controls(p.page), ok ? [{ type: 'signIn', code: digits }] : [], typed);
    }
    assert.equal(await text(p.page, '#sentTo'), 'We sent a code to a@b.co.');
    await p.page.click('#otherEmail');
    assert.equal(await p.page.inputValue('#code'), '');
    assert.deepEqual(await controls(p.page), [{ type: 'otherEmail' }]);
    await done(p);
  });

  test('a pasted "1234-5678" arrives through the editor as eight digits and enables Sign in', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { phase: 'codeSent', email: 'a@b.co' });
    await p.page.focus('#code');
    await p.page.keyboard.press('Control+V');
    assert.deepEqual(await controls(p.page), [{ type: 'paste' }]);
    await send(p.page, 'paste', '1234-5678\n');
    assert.equal(await p.page.inputValue('#code'), '12345678');
    assert.equal(await offState(p.page, '#signIn'), 'false');
    await p.page.click('#signIn');
    assert.deepEqual(await controls(p.page), [{ type: 'signIn', code: '12345678' }]);
    await done(p);
  });
});

describe('name and LIVE', () => {
  test('typing is debounced 600 ms; the value is whitespace-collapsed; an unchanged value is not sent', async () => {
    const p = await pausedPage();
    await status(p.page, { name: 'Night show' });
    await controls(p.page);
    await p.page.fill('#name', '  Late   night\tshow ');
    await p.page.clock.runFor(599);
    assert.deepEqual(await controls(p.page), []);
    await p.page.clock.runFor(1);
    assert.deepEqual(await controls(p.page), [{ type: 'name', name: 'Late night show' }]);
    await p.page.fill('#name', 'Late night show ');
    await p.page.clock.runFor(700);
    assert.deepEqual(await controls(p.page), [], 'same name after collapsing');
    await p.page.fill('#name', 'Early');
    await p.page.clock.runFor(300);
    await p.page.fill('#name', 'Early show');
    await p.page.clock.runFor(599);
    assert.deepEqual(await controls(p.page), [], 'each keystroke restarts the debounce');
    await p.page.clock.runFor(1);
    assert.deepEqual(await controls(p.page), [{ type: 'name', name: 'Early show' }]);
    await done(p);
  });

  test('Enter, Escape and blur flush at once and leave the field', async () => {
    const p = await pausedPage();
    await status(p.page, { name: '' });
    await controls(p.page);
    for (const [how, value] of [['Enter', 'One'], ['Escape', 'Two'], ['blur', 'Three']]) {
      await p.page.fill('#name', value);
      if (how === 'blur') await p.page.evaluate(() => document.getElementById('name').blur());
      else await p.page.press('#name', how);
      assert.deepEqual(await controls(p.page), [{ type: 'name', name: value }], how);
      assert.notEqual(await p.page.evaluate(() => document.activeElement.id), 'name', how);
      await p.page.clock.runFor(700);
      assert.deepEqual(await controls(p.page), [], how + ': no second send after the debounce');
    }
    await done(p);
  });

  test('the field follows status only while not focused and nothing is pending', async () => {
    const p = await pausedPage();
    await status(p.page, { name: 'From host' });
    assert.equal(await p.page.inputValue('#name'), 'From host');
    await p.page.fill('#name', 'Typing');
    await status(p.page, { name: 'From host' });
    assert.equal(await p.page.inputValue('#name'), 'Typing');
    await p.page.evaluate(() => document.getElementById('name').blur());
    await status(p.page, { name: 'Renamed elsewhere' });
    assert.equal(await p.page.inputValue('#name'), 'Renamed elsewhere');
    await p.page.click('#nameRow .nlab');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'name', 'a click on the row focuses the field');
    assert.equal(await p.page.locator('#nameRow').evaluate((e) => e.classList.contains('focus')), true);
    await done(p);
  });

  test('LIVE with only spaces marks the name row instead of streaming', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { name: '' });
    await p.page.fill('#name', '    ');
    await p.page.evaluate(() => document.getElementById('name').blur());
    await controls(p.page);
    assert.equal(await p.page.getAttribute('#live', 'title'), 'Name the broadcast first');
    assert.equal(await offState(p.page, '#live'), 'true');
    await p.page.click('#live', { force: true });
    assert.deepEqual(await controls(p.page), []);
    assert.equal(await p.page.locator('#nameRow').evaluate((e) => e.classList.contains('need')), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'name');
    assert.equal(await p.page.locator('#nameRow').evaluate((e) => getComputedStyle(e).borderTopColor), 'rgba(255, 90, 60, 0.6)');
    await p.page.keyboard.type('Go');
    assert.equal(await p.page.locator('#nameRow').evaluate((e) => e.classList.contains('need')), false);
    assert.equal(await offState(p.page, '#live'), 'false');
    await p.page.click('#live');
    assert.deepEqual(await controls(p.page), [{ type: 'name', name: '    Go'.trim() }, { type: 'stream', on: 1 }],
      'the pending name is flushed before going live');
    await done(p);
  });

  test('LIVE states: pressed, tooltip, lamp and well classes', async () => {
    const p = await openPage(browser, srv.base);
    const look = () => p.page.evaluate(() => ({
      pressed: document.getElementById('live').getAttribute('aria-pressed'),
      title: document.getElementById('live').title,
      lamp: document.getElementById('airTxt').textContent,
      air: document.getElementById('air').className,
      stage: ['air', 'conn'].filter((c) => document.getElementById('stage').classList.contains(c)).join(),
    }));
    await status(p.page, { name: 'N' });
    assert.deepEqual(await look(), { pressed: 'false', title: 'Go live and copy the listening link', lamp: 'OFF AIR', air: '', stage: '' });
    await status(p.page, { name: 'N', streaming: 1, net: 'Reconnecting' });
    assert.deepEqual(await look(), { pressed: 'true', title: 'Stop streaming', lamp: 'CONNECTING', air: 'conn', stage: 'conn' });
    await status(p.page, { name: 'N', streaming: 1, net: 'Connected' });
    assert.deepEqual(await look(), { pressed: 'true', title: 'Stop streaming', lamp: 'ON AIR', air: 'on', stage: 'air' });
    await controls(p.page);
    await p.page.click('#live');
    assert.deepEqual(await controls(p.page), [{ type: 'stream', on: 0 }]);
    assert.equal(await text(p.page, '#airTxt'), 'ON AIR', 'the page waits for status to change streaming');
    await done(p);
  });

  test('format selector emits only real changes, also while streaming', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { streaming: 1, net: 'Connected' });
    await controls(p.page);
    await p.page.click('#fmtLossless');
    await p.page.click('#fmtOpus');
    await p.page.click('#fmtOpus');
    assert.deepEqual(await controls(p.page), [{ type: 'format', format: 'opus' }]);
    assert.equal(await p.page.getAttribute('#fmtOpus', 'aria-checked'), 'true');
    assert.equal(await p.page.getAttribute('#fmtLossless', 'aria-checked'), 'false');
    await p.page.click('#fmtLossless');
    assert.deepEqual(await controls(p.page), [{ type: 'format', format: 'lossless' }]);
    await p.page.click('#signOut');
    assert.deepEqual(await controls(p.page), [{ type: 'signOut' }]);
    await done(p);
  });
});

describe('middle truncation', () => {
  test('a long account line keeps its start and end around an ellipsis, minimally cut, full text as tooltip', async () => {
    const p = await openPage(browser, srv.base);
    const full = 'night-shift-studio-' + 'x'.repeat(90) + '-account@example.com';
    await status(p.page, { account: full });
    const r = await p.page.evaluate((t) => {
      const e = document.getElementById('account');
      const shown = e.textContent;
      const k = t.length - (shown.length - 1);
      const keep = t.length - k;
      const expect = t.slice(0, Math.ceil(keep / 2)) + '\u2026' + t.slice(t.length - Math.floor(keep / 2));
      const fits = e.scrollWidth <= e.clientWidth + 1;
      const keep2 = keep + 1;                                  // one character fewer removed
      e.textContent = t.slice(0, Math.ceil(keep2 / 2)) + '\u2026' + t.slice(t.length - Math.floor(keep2 / 2));
      const longerFits = e.scrollWidth <= e.clientWidth + 1;
      e.textContent = shown;
      return { shown, expect, fits, longerFits, title: e.title };
    }, full);
    assert.ok(r.shown.includes('\u2026'), r.shown);
    assert.equal(r.shown, r.expect);
    assert.ok(r.shown.startsWith('night-shift-studio-') && r.shown.endsWith('@example.com'), r.shown);
    assert.equal(r.fits, true);
    assert.equal(r.longerFits, false, 'removing one character fewer would overflow');
    assert.equal(r.title, full);

    // A narrower element recomputes on the next render.
    await p.page.evaluate(() => { document.getElementById('account').style.flex = '0 0 120px'; });
    await status(p.page, { account: full });
    const narrow = await text(p.page, '#account');
    assert.ok(narrow.length < r.shown.length, `${narrow.length} < ${r.shown.length}`);
    await status(p.page, { account: 'short@example.com' });
    assert.equal(await text(p.page, '#account'), 'short@example.com');
    assert.equal(await p.page.getAttribute('#account', 'title'), 'short@example.com');
    await done(p);
  });

  test('the status line never wraps: a long notice is cut to one line', async () => {
    const p = await openPage(browser, srv.base);
    const notice = 'Could not reach the portal at https://portal.example.invalid/api/very/long/path, retrying later';
    await status(p.page, { notice, noticeErr: 1 });
    const r = await p.page.locator('#line').evaluate((e) => ({ text: e.textContent, h: e.getBoundingClientRect().height, title: e.title, fits: e.scrollWidth <= e.clientWidth + 1 }));
    assert.ok(r.text.includes('\u2026') && r.text.startsWith('Could') && r.text.endsWith('later'), r.text);
    assert.equal(r.title, notice);
    assert.equal(r.fits, true);
    await done(p);
  });
});

describe('layout', () => {
  // Sizes in design pixels (client rectangles divided by the zoom).
  const sizes = (page, ids) => page.evaluate((list) => {
    const z = Number(getComputedStyle(document.getElementById('wrap')).zoom);
    const out = {};
    for (const sel of list) {
      const r = document.querySelector(sel).getBoundingClientRect();
      out[sel] = [Math.round(r.width / z * 100) / 100, Math.round(r.height / z * 100) / 100];
    }
    return out;
  }, ids);
  const near = (got, want, label) => {
    for (const [sel, [w, h]] of Object.entries(want)) {
      if (w !== null) assert.ok(Math.abs(got[sel][0] - w) <= 0.5, `${label} ${sel} width ${got[sel][0]} != ${w}`);
      if (h !== null) assert.ok(Math.abs(got[sel][1] - h) <= 0.5, `${label} ${sel} height ${got[sel][1]} != ${h}`);
    }
  };

  test('the page keeps its design measures in each view', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, { phase: 'signedOut' });
    const out = { '#wrap': [343, 451], '#topBox': [319, 32], '#signin': [291, null], '#emailRow': [291, 22], '#line': [291, null] };
    near(await sizes(p.page, Object.keys(out)), out, 'signed out');

    await status(p.page, { streaming: 1, net: 'Connected', room: 1, chatOpen: 1 });
    const metered = await p.page.locator('#stage').evaluate((e) => e.classList.contains('metered'));
    const inn = {
      '#stage': [319, 227], '#live .disc': [116, 116], '#fmt': [null, 22], '#fmtLossless': [66, null], '#fmtOpus': [66, null],
      '#sw': [null, 20], '#nameRow': [319, 40], '#acct': [319, 14], '#logo': [319, 74],
      '#line': [metered ? 319 - 134 - 8 : 291, null],
    };
    if (metered) inn['#meter'] = [111.96, 181.16];
    near(await sizes(p.page, Object.keys(inn)), inn, 'signed in');

    await p.page.click('#swChat');
    const chat = { '#chat': [319, 385], '#chatForm': [319, 40] };
    near(await sizes(p.page, Object.keys(chat)), chat, 'chat');
    await done(p);
  });
});

describe('LIVE icon', () => {
  test('every arc and the dot lie inside the icon\'s view box, strokes included', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, {});
    const out = await p.page.evaluate(() => {
      const svg = document.querySelector('#live svg');
      const vb = svg.viewBox.baseVal;
      return [...svg.querySelectorAll('path, circle')].map((shape) => {
        const b = shape.getBBox();
        const half = parseFloat(getComputedStyle(shape).strokeWidth) / 2 || 0;
        const stroked = getComputedStyle(shape).stroke !== 'none';
        const pad = stroked ? half : 0;
        const fits = b.x - pad >= vb.x && b.y - pad >= vb.y &&
          b.x + b.width + pad <= vb.x + vb.width && b.y + b.height + pad <= vb.y + vb.height;
        return fits ? '' : `${shape.outerHTML} reaches ${[b.x - pad, b.y - pad, b.x + b.width + pad, b.y + b.height + pad].map((v) => v.toFixed(2))}`;
      }).filter(Boolean);
    });
    assert.deepEqual(out, []);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await p.page.locator('#live .disc').screenshot({ path: path.join(ARTIFACTS, 'live-icon.png') });
    await done(p);
  });
});

describe('accessibility', () => {
  test('the footer logo and word-mark are hidden from screen readers, with or without the brand sheet', async () => {
    for (const brand of [true, false]) {
      const p = await openPage(browser, srv.base, { brand });
      await status(p.page, {});
      assert.equal(await p.page.locator('#wrap').evaluate((e) => e.innerText.includes('ambrel')), brand, 'word-mark drawn');
      const tree = await p.page.locator('#wrap').ariaSnapshot();
      assert.ok(!/ambrel|img/.test(tree), `brand ${brand}: ${tree}`);
      await done(p);
    }
  });
});

describe('brand sheet', () => {
  const brandLook = (page) => page.evaluate(() => ({
    prefix: getComputedStyle(document.getElementById('boardName'), '::before').content,
    accent: getComputedStyle(document.querySelector('#boardName .acc')).color,
    white: getComputedStyle(document.getElementById('boardName')).color,
    logo: getComputedStyle(document.querySelector('#logo img')).display !== 'none',
    wordMark: getComputedStyle(document.getElementById('wm')).display !== 'none',
  }));
  test('the embedded sheet sets its prefix, colours and word-mark; without it the page has its own', async () => {
    for (const [brand, want] of [
      [true, { prefix: '"AM-"', accent: 'rgb(166, 188, 203)', white: 'rgb(249, 251, 253)', logo: false, wordMark: true }],
      [false, { prefix: '"QV-"', accent: 'rgb(194, 160, 103)', white: 'rgb(254, 253, 247)', logo: true, wordMark: false }],
    ]) {
      const p = await openPage(browser, srv.base, { brand });
      await status(p.page, {});
      assert.deepEqual(await brandLook(p.page), want, 'brand ' + brand);
      await done(p);
    }
  });
});

describe('document', () => {
  test('context menu only on text fields; drops are refused; field keys stay in the field', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, {});
    const r = await p.page.evaluate(() => {
      const fire = (target, type) => {
        const ev = new MouseEvent(type, { bubbles: true, cancelable: true });
        target.dispatchEvent(ev);
        return ev.defaultPrevented;
      };
      let seen = 0;
      document.body.addEventListener('keydown', () => { seen++; });
      const name = document.getElementById('name');
      name.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', bubbles: true }));
      document.getElementById('line').dispatchEvent(new KeyboardEvent('keydown', { key: 'k', bubbles: true }));
      return {
        menuOnPage: fire(document.getElementById('line'), 'contextmenu'),
        menuOnField: fire(name, 'contextmenu'),
        dragover: fire(document.body, 'dragover'),
        drop: fire(document.body, 'drop'),
        keysSeenOutside: seen,
      };
    });
    assert.deepEqual(r, { menuOnPage: true, menuOnField: false, dragover: true, drop: true, keysSeenOutside: 1 });
    await done(p);
  });
});

const meterScripts = ['qv-ledmeter-detector.js', 'qv-ledmeter.js'].every((f) => fs.existsSync(path.join(PAGE_DIR, f)));

describe('meter feeding', { skip: meterScripts ? false : 'meter scripts not present' }, () => {
  test('meter batches light the bar; without batches it falls back in real time', async () => {
    const p = await openPage(browser, srv.base);
    await status(p.page, {});
    assert.equal(await visible(p.page, '#meter'), true);
    assert.equal(await p.page.locator('#stage').evaluate((e) => e.classList.contains('metered')), true);
    // Green level of the left column's top bar segment (-2 dBFS row), in canvas pixels.
    const topSegment = () => p.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => {
      const c = document.getElementById('meter');
      const zoom = parseFloat(document.getElementById('wrap').style.zoom);
      const dpr = devicePixelRatio * zoom;
      const H = 181 / 1.07, W = H * 676 / 1144, M = Math.round(H * 0.035);
      const x = Math.round((M + 0.2544 * W) * dpr), y = Math.round((M + 0.1212 * H + 0.03956 * H) * dpr);
      const px = c.getContext('2d').getImageData(x, y, 1, 1).data;
      resolve({ g: px[1], w: c.width, want: Math.round((W + 2 * M) * dpr) });
    }))));
    const quiet = await topSegment();
    assert.equal(quiet.w, quiet.want, 'canvas sized in device pixels');
    // Batches fed in the page right before two frames; on a loaded machine a late frame can only
    // darken the bar, so the brightest of a few readings counts.
    let loud = quiet;
    for (let i = 0; i < 8; i++) {
      await send(p.page, 'meter', { rate: 200, l: [1, 1, 1, 1, 1, 1], r: [1, 1, 1, 1, 1, 1], cl: [0, 0, 0, 0, 0, 0], cr: [0, 0, 0, 0, 0, 0] });
      const seen = await topSegment();
      if (seen.g > loud.g) loud = seen;
    }
    assert.ok(loud.g > quiet.g + 60, `lit ${loud.g} vs unlit ${quiet.g}`);
    // Past the 1 s hold and the 0.77 s fall the segment goes dark by itself.
    let after = loud;
    for (let tries = 0; tries < 400 && after.g >= loud.g - 60; tries++) after = await topSegment();
    assert.ok(after.g < loud.g - 60, `fallen ${after.g} vs lit ${loud.g}`);
    await done(p);
  });
});
