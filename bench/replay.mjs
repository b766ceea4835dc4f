// Replay benchmark: how late lines enter against their schedule when a
// generated log is replayed fast, and ingestion speed with three exclusion
// expressions against without, both in one run on loopback.
//   node bench/replay.mjs [LINES] [SPEED]
import { spawn } from 'node:child_process';
import { writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BIN = process.env.STORMTAP_BIN || 'build/stormtap';
const LINES = Number(process.argv[2] || 200000);
const SPEED = Number(process.argv[3] || 1000);
const STEP_MS = 50;  // log time between lines
const dir = mkdtempSync(path.join(os.tmpdir(), 'stormtap-replay-'));
const log = path.join(dir, 'access.log');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const base = Date.UTC(2026, 0, 1);
const parts = [];
for (let i = 0; i < LINES; i++) {
  const d = new Date(base + i * STEP_MS);
  const two = (n) => String(n).padStart(2, '0');
  const ms = String(d.getUTCMilliseconds()).padStart(3, '0');
  const ts = `${two(d.getUTCDate())}/${MONTHS[d.getUTCMonth()]}/${d.getUTCFullYear()}:${two(d.getUTCHours())}:` +
    `${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}.${ms} +0000`;
  const p = i % 10 === 0 ? '/healthz' : `/item/${i}`;
  parts.push(`203.0.113.${i % 250} - - [${ts}] "GET ${p} HTTP/1.1" 200 ${i % 5000} "-" "Mozilla/5.0 (X11; Linux x86_64)"\n`);
}
writeFileSync(log, parts.join(''));

let port = 29700;
async function start(args) {
  port += 1;
  const p = spawn(BIN, ['-log', log, '-addr', '127.0.0.1', '-port', String(port), '-max-conns', String(LINES + 10), ...args],
    { stdio: ['ignore', 'ignore', 'ignore'] });
  for (let i = 0; i < 500; i++) {
    try { if ((await fetch(`http://127.0.0.1:${port}/healthz`)).ok) break; } catch {}
    await sleep(10);
  }
  return p;
}
async function stop(p) {
  p.kill('SIGTERM');
  await new Promise((r) => p.on('exit', r));
}
async function total() {
  const st = await (await fetch(`http://127.0.0.1:${port}/api/stats`)).json();
  return st.store.total + (st.excluded || 0);
}

// Lateness: poll with a cursor; each record's arrival is compared with its
// schedule, anchored at the record that arrived earliest against it (the
// first records enter before the first poll).
async function lateness() {
  const p = await start(['-replay', String(SPEED)]);
  const late = [];
  let since = 0;
  let t0 = null;
  const deadline = performance.now() + (LINES * STEP_MS) / SPEED + 20000;
  let got = 0;
  while (got < LINES && performance.now() < deadline) {
    const r = await (await fetch(`http://127.0.0.1:${port}/api/connections?client=bench&since=${since}&limit=100000`)).json();
    const now = performance.now();
    for (const c of r.connections) {
      const idx = got++;
      const sched = (idx * STEP_MS) / SPEED;
      late.push(now - sched);
    }
    since = r.next;
    await sleep(2);
  }
  await stop(p);
  late.sort((a, b) => a - b);
  t0 = late[0];
  for (let i = 0; i < late.length; i++) late[i] -= t0;
  const q = (f) => late[Math.min(late.length - 1, Math.floor(f * late.length))];
  return { got, median: q(0.5), p99: q(0.99) };
}

async function ingest(args) {
  const t = performance.now();
  const p = await start(['-from-start', ...args]);
  while ((await total()) < LINES) await sleep(5);
  const secs = (performance.now() - t) / 1000;
  await stop(p);
  return LINES / secs;
}

const l = await lateness();
console.log(`replay of ${LINES} lines at ${SPEED}x (${1000 / STEP_MS * SPEED} lines/s): ${l.got} entered; ` +
  `lateness against schedule median ${l.median.toFixed(1)} ms, p99 ${l.p99.toFixed(1)} ms (includes ~2 ms polling)`);
const plain = await ingest([]);
const excl = await ingest(['-exclude-path', '^/healthz$', '-exclude-ua', '(?i)(bot|prometheus)', '-exclude-ip', '^10\\.']);
console.log(`-from-start ingestion: without exclusions ${Math.round(plain)} lines/s, ` +
  `with three exclusions ${Math.round(excl)} lines/s, ratio ${(excl / plain).toFixed(2)}`);
rmSync(dir, { recursive: true, force: true });
