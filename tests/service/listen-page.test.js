// The listening page in headless Chromium: it connects to a real portal, decodes real FLAC and Opus frames
// sent by a test studio, plays them through its worklet, and shows chat as literal text.
// usage: node listen-page.test.js PORTAL_BINARY TEST_STUDIO_BINARY
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const [portalBin, studioBin] = process.argv.slice(2);
const FLAC_SECONDS = 3;
const OPUS_SECONDS = 3;

function firstLine(child, pattern) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('no line matching ' + pattern)), 30000);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error('exited with ' + code + ' before ' + pattern)));
  });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brelo-page-'));
  const portal = spawn(portalBin, ['--port', '0', '--db', path.join(dir, 'portal.db'), '--dev'],
                       { stdio: ['ignore', 'pipe', 'inherit'] });
  let studio = null;
  let browser = null;
  try {
    const origin = await firstLine(portal, /listening on (\S+)/);
    const port = origin.slice(origin.lastIndexOf(':') + 1);
    studio = spawn(studioBin, [port, String(FLAC_SECONDS), String(OPUS_SECONDS)],
                   { stdio: ['ignore', 'pipe', 'inherit'] });
    const studioDone = new Promise((resolve) => studio.on('exit', resolve));
    const url = await firstLine(studio, /^room (\S+)/);

    // A fresh profile per run (Playwright passes it as --user-data-dir).
    browser = await chromium.launchPersistentContext(path.join(dir, 'chromium'), {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required'],
    });
    const page = browser.pages()[0] || await browser.newPage();
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(url);
    assert.equal(await studioDone, 0, 'the test studio streamed to the end');
    await page.waitForTimeout(500);
    const s = await page.evaluate(() => JSON.parse(JSON.stringify(window.breloListen)));
    console.log(JSON.stringify(s));

    const expected = (FLAC_SECONDS + OPUS_SECONDS) * 25;
    assert.deepEqual(pageErrors, []);
    assert.equal(s.decodeErrors, 0, s.lastError);
    assert.equal(s.badFrames, 0);
    assert.equal(s.sequenceGaps, 0, 'every frame arrived in order');
    // Nearly every 40 ms block of each phase arrived (the encoder may hold the last block back).
    assert.ok(s.framesIn.flac >= FLAC_SECONDS * 25 - 2, 'flac frames ' + s.framesIn.flac);
    assert.ok(s.framesIn.opus >= OPUS_SECONDS * 25 - 3, 'opus frames ' + s.framesIn.opus);
    assert.ok(s.framesIn.flac + s.framesIn.opus <= expected);
    // Every frame decoded to 40 ms of audio at 48000 Hz.
    assert.equal(s.decoded.flac.samples, s.framesIn.flac * 1920);
    assert.equal(s.decoded.opus.samples, s.framesIn.opus * 1920);
    // Lossless: the sine runs on across frame boundaries as smoothly as inside a frame
    // (a 440 Hz sine of amplitude 0.5 moves at most 0.029 per sample).
    assert.ok(s.decoded.flac.innerJumpMax > 0.02 && s.decoded.flac.innerJumpMax < 0.035, 'inner ' + s.decoded.flac.innerJumpMax);
    assert.ok(s.decoded.flac.boundaryJumpMax < 0.035, 'boundary ' + s.decoded.flac.boundaryJumpMax);
    // RMS of the sine is 0.354: the decoded FLAC energy matches; the Opus track carries the tone too.
    const rms = (d) => Math.sqrt(d.energy / d.samples);
    assert.ok(Math.abs(rms(s.decoded.flac) - 0.3536) < 0.01, 'flac rms ' + rms(s.decoded.flac));
    assert.ok(rms(s.decoded.opus) > 0.25 && rms(s.decoded.opus) < 0.45, 'opus rms ' + rms(s.decoded.opus));
    // Playback began within half a second of the first frame and the worklet played the audio.
    assert.ok(s.playStartAt > 0 && s.playStartAt - s.firstFrameAt < 500, 'start ' + (s.playStartAt - s.firstFrameAt));
    assert.ok(s.played > 48000 * (FLAC_SECONDS + OPUS_SECONDS - 1), 'played ' + s.played);

    // Chat: names, staff line with markup shown literally, a listener line with markup sent from the page.
    const staff = await page.locator('#lines li.staff .text').first().textContent();
    assert.equal(staff, '<b>bold</b> & <i>studio</i>');
    assert.equal(await page.locator('#lines b, #lines i, #lines img').count(), 0);
    await page.fill('#name', 'Zoë <u>');
    await page.fill('#text', '<img src=x onerror="window.pwned=1">hi');
    await page.click('#send');
    await page.waitForFunction(() => document.querySelectorAll('#lines li').length >= 2);
    const line = await page.evaluate(() => {
      const li = [...document.querySelectorAll('#lines li')].pop();
      return { name: li.querySelector('.name').textContent, cls: li.querySelector('.name').className,
               text: li.querySelector('.text').textContent, pwned: window.pwned === 1,
               tags: document.querySelectorAll('#lines img, #lines u').length };
    });
    assert.equal(line.name, 'Zoë <u>');
    assert.match(line.cls, /slot-[0-7]/);
    assert.equal(line.text, '<img src=x onerror="window.pwned=1">hi');
    assert.equal(line.pwned, false);
    assert.equal(line.tags, 0);
    console.log('listening page: ok');
  } finally {
    if (browser) await browser.close();
    if (studio && studio.exitCode === null) studio.kill('SIGTERM');
    portal.kill('SIGTERM');
    await new Promise((resolve) => portal.exitCode === null ? portal.on('exit', resolve) : resolve());
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
