// The page scripts must run in the oldest supported system web view: ECMAScript 2018 at most.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as acorn from 'acorn';
import { PAGE_DIR } from './harness.mjs';

const parse2018 = (src) => acorn.parse(src, { ecmaVersion: 2018, sourceType: 'script' });

test('brelo-glue.js parses as ECMAScript 2018', () => {
  const src = fs.readFileSync(path.join(PAGE_DIR, 'brelo-glue.js'), 'utf8');
  assert.doesNotThrow(() => parse2018(src));
});

test('the check rejects syntax newer than 2018', () => {
  for (const src of ['a?.b;', 'a ?? b;', 'try {} catch {}', 'class A { #x = 1; }', 'a ||= b;', '1_000;']) {
    assert.throws(() => parse2018(src), SyntaxError, src);
  }
});
