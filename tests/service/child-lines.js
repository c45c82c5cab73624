// What the listening page's browser tests wait for in the processes they start: a line of their
// output, or their exit. Each waits for the event; the time given only bounds the wait.
'use strict';
const readline = require('node:readline');

// The first capture of the first output line matching pattern.
function firstLine(child, pattern, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error('no line matching ' + pattern)), timeoutMs);
    rl.on('line', (line) => {
      const m = line.match(pattern);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    });
    child.on('exit', (code) => reject(new Error('exited with ' + code + ' before ' + pattern)));
  });
}

// True once the child has exited, false if it is still running when the time-out ends.
function exited(child, timeoutMs) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const timer = setTimeout(() => resolve(false), timeoutMs);
    child.on('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

module.exports = { firstLine, exited };
