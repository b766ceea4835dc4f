// A log writer for rotation tests: appends numbered access-log lines to a
// file at a steady rate, holding the file open like a server does, and
// reopens it on SIGHUP (at once or after a delay, like a server that notices
// late). Run as a program:
//   node log_writer.mjs PATH RATE_PER_S DURATION_MS [REOPEN_DELAY_MS]
// It prints "ready" once it holds the file and handles SIGHUP, and the
// number of lines written when it ends: after DURATION_MS, or at SIGTERM.
import { closeSync, openSync, writeSync } from 'node:fs';

function accessLine(id) {
  return `127.0.0.1 - - [16/Dec/2026:10:00:00 +0000] "GET /w/${id} HTTP/1.1" 200 5 "-" "writer"\n`;
}

async function main() {
  const [file, rateArg, durationArg, delayArg] = process.argv.slice(2);
  const rate = Number(rateArg);
  const duration = Number(durationArg);
  const reopenDelay = Number(delayArg || 0);
  let fd = openSync(file, 'a');
  let written = 0;
  process.on('SIGHUP', () => {
    setTimeout(() => {
      closeSync(fd);
      fd = openSync(file, 'a');
    }, reopenDelay);
  });
  process.stdout.write('ready\n');
  const write = (n) => {
    let buf = '';
    for (let i = 0; i < n; i++) buf += accessLine(written + i);
    writeSync(fd, buf);
    written += n;
  };
  // Batches every 5 ms, the count keeping pace with the clock.
  const t0 = Date.now();
  let stopped = false;
  process.on('SIGTERM', () => { stopped = true; });
  await new Promise((resolve) => {
    const tick = setInterval(() => {
      const elapsed = Math.min(Date.now() - t0, duration);
      const due = Math.floor((elapsed * rate) / 1000) - written;
      if (due > 0 && !stopped) write(due);
      if (elapsed >= duration || stopped) {
        clearInterval(tick);
        resolve();
      }
    }, 5);
  });
  closeSync(fd);
  process.stdout.write(`written ${written}\n`);
}

if (import.meta.url === `file://${process.argv[1]}`) main();
