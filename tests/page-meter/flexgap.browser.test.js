'use strict';
// The flex-gap fallback in Chromium: with legacy=1 real gaps are zeroed and emulated with margins, and every
// box must land where the real gaps put it.
const test = require('node:test');
const assert = require('node:assert/strict');
const { haveChromium, startServer, launch } = require('./browser');

// The script runs on a zero-delay timer after a change; timers run in order, so one queued after the
// change (and one more, for a run that schedules another) fires only once that run is done.
const afterScheduledRun = (page) => page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));

const skip = haveChromium() ? false : 'no /usr/bin/chromium';
const FIXTURE = '/tests/page-meter/fixtures/flex.html';

// Boxes of every element under the root, keyed by position in document order.
function boxes(page, rootSelector) {
  return page.evaluate((sel) => {
    const root = document.querySelector(sel);
    return [root, ...root.querySelectorAll('*')].map((el) => {
      const r = el.getBoundingClientRect();
      return { id: el.id || el.tagName + ':' + (el.textContent || '').trim().slice(0, 12), x: r.x, y: r.y, w: r.width, h: r.height };
    });
  }, rootSelector);
}

function assertSameBoxes(real, emulated, label) {
  assert.equal(emulated.length, real.length, `${label}: element count`);
  const off = [];
  for (let i = 0; i < real.length; i++) {
    const a = real[i];
    const b = emulated[i];
    const worst = Math.max(Math.abs(a.x - b.x), Math.abs(a.y - b.y), Math.abs(a.w - b.w), Math.abs(a.h - b.h));
    if (worst > 0.5) off.push(`${a.id}: real ${JSON.stringify(a)} emulated ${JSON.stringify(b)}`);
  }
  assert.deepEqual(off, [], `${label}: boxes differ by more than 0.5 px`);
}

// With legacy=1 the zeroing style must really be in force, or equal boxes would prove nothing.
async function assertEmulating(page) {
  const state = await page.evaluate(() => ({
    forced: window.qvFlexGapShim && window.qvFlexGapShim.forced,
    rowGap: getComputedStyle(document.getElementById('plate')).rowGap,
    wrapGap: getComputedStyle(document.getElementById('wrap')).columnGap,
  }));
  assert.deepEqual(state, { forced: true, rowGap: '0px', wrapGap: '0px' });
}

test('flex-gap fallback in Chromium', { skip }, async (t) => {
  const server = await startServer();
  const browser = await launch();
  t.after(async () => {
    await browser.close();
    await server.close();
  });
  const open = async (query) => {
    const page = await browser.newPage();
    await page.goto(server.base + FIXTURE + query);
    await page.evaluate(() => document.fonts.ready);
    await afterScheduledRun(page); // the load event schedules one more run
    return page;
  };

  await t.test('without legacy=1 the script changes nothing and defines no global', async () => {
    const page = await open('');
    const withShim = await page.evaluate(() => document.documentElement.outerHTML);
    assert.equal(await page.evaluate(() => 'qvFlexGapShim' in window), false);

    const bare = await browser.newPage();
    await bare.route('**/qv-flexgap-shim.js', (route) => route.fulfill({ body: '', contentType: 'text/javascript' }));
    await bare.goto(server.base + FIXTURE);
    assert.equal(await bare.evaluate(() => document.documentElement.outerHTML), withShim);
    assertSameBoxes(await boxes(bare, 'body'), await boxes(page, 'body'), 'with and without the script');
    await page.close();
    await bare.close();
  });

  for (const zoom of ['', '&zoom=1.7916']) {
    await t.test(`with legacy=1 every box matches the real gaps${zoom ? ' under zoom' : ''}`, async () => {
      const real = await open('?x=1' + zoom);
      const emulated = await open('?legacy=1' + zoom);
      await assertEmulating(emulated);
      assertSameBoxes(await boxes(real, 'body'), await boxes(emulated, 'body'), 'fixture');
      await real.close();
      await emulated.close();
    });
  }

  await t.test('a wrapping row: no main gap after a line\'s last item, a cross gap under every line but the last', async () => {
    const page = await open('?legacy=1');
    const items = await page.evaluate(() =>
      [...document.getElementById('wrap').children].map((el) => ({
        top: Math.round(el.getBoundingClientRect().top),
        right: getComputedStyle(el).marginRight,
        bottom: getComputedStyle(el).marginBottom,
      }))
    );
    const tops = [...new Set(items.map((i) => i.top))];
    assert.equal(tops.length, 3, 'ten 40 px pills in 200 px wrap onto three lines');
    const lastLine = tops[tops.length - 1];
    items.forEach((item, i) => {
      const endOfLine = i === items.length - 1 || items[i + 1].top !== item.top;
      assert.equal(item.right, endOfLine ? '0px' : '9px', `pill ${i + 1} right margin`);
      assert.equal(item.bottom, item.top === lastLine ? '0px' : '5px', `pill ${i + 1} bottom margin`);
    });
    await page.close();
  });

  await t.test('an automatic end margin keeps its effect; the gap goes onto the next item', async () => {
    const page = await open('?legacy=1');
    const state = await page.evaluate(() => {
      const row = document.getElementById('autoRow');
      const [pushed, a, b] = row.children;
      const rowRect = row.getBoundingClientRect();
      return {
        pushedRight: pushed.style.marginRight,
        aLeft: getComputedStyle(a).marginLeft,
        bRight: b.getBoundingClientRect().right,
        rowRight: rowRect.right,
        inlineNext: getComputedStyle(document.getElementById('autoInline').children[2]).marginLeft,
        mediaNext: getComputedStyle(document.getElementById('autoMedia').children[1]).marginLeft,
      };
    });
    assert.equal(state.pushedRight, '', 'the auto margin itself is left alone');
    assert.equal(state.aLeft, '6px');
    assert.ok(Math.abs(state.bRight - state.rowRight) < 0.5, 'the last items still sit at the end of the row');
    assert.equal(state.inlineNext, '6px', 'an inline auto margin counts too');
    assert.equal(state.mediaNext, '6px', 'a rule inside a matching media block counts');
    await page.close();
  });

  await t.test('hiding and showing items re-runs the emulation; style changes at meter rate do not', async () => {
    const real = await open('');
    const emulated = await open('?legacy=1');
    const toggle = async (page, fn) => {
      await page.evaluate(fn);
      await afterScheduledRun(page);
    };
    // Showing the hidden row and hiding another with the class, as the page does.
    const changes = [
      () => document.getElementById('hideMe').classList.remove('hidden'),
      () => document.querySelector('#row button').classList.add('hidden'),
      () => (document.querySelector('#wrap').children[2].hidden = true),
      () => document.getElementById('col').appendChild(Object.assign(document.createElement('div'), { className: 'b', textContent: 'added' })),
      () => (document.querySelector('#rrow').children[0].style.display = 'none'),
    ];
    for (const change of changes) {
      await toggle(real, change);
      await toggle(emulated, change);
      assertSameBoxes(await boxes(real, 'body'), await boxes(emulated, 'body'), String(change));
    }

    // Opacity changes many times a second: no run may follow (a run rewrites the items' margins).
    const rewrites = await emulated.evaluate(async () => {
      const seen = [];
      const watcher = new MutationObserver((records) => records.forEach((r) => seen.push(r.target.id || r.target.textContent)));
      const target = document.querySelector('#wrap').children[0];
      watcher.observe(document.body, { subtree: true, attributes: true, attributeFilter: ['style'] });
      for (let i = 0; i < 10; i++) {
        target.style.opacity = String(0.5 + i / 40);
        await new Promise((r) => setTimeout(r, 5));
      }
      // A run would have been scheduled on a zero-delay timer; two more timers come after it.
      await new Promise((r) => setTimeout(() => setTimeout(r, 0), 0));
      watcher.disconnect();
      return seen.filter((who) => who !== '1');
    });
    assert.deepEqual(rewrites, []);
    await real.close();
    await emulated.close();
  });

  await t.test('runs never accumulate margins', async () => {
    const page = await open('?legacy=1');
    const before = await boxes(page, 'body');
    await page.evaluate(() => {
      for (let i = 0; i < 5; i++) window.qvFlexGapShim.apply();
    });
    await page.evaluate(() => window.dispatchEvent(new Event('resize')));
    await afterScheduledRun(page);
    assertSameBoxes(before, await boxes(page, 'body'), 'after repeated runs');
    await page.close();
  });

  assert.deepEqual(browser.errors, []);
});
