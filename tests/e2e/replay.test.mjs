// Replay of a past log at its own pace and exclusions, against the real
// binary: pacing, out-of-order lines, long pauses cut, the switch to live
// following at the end of the file, two logs on one clock, and lines left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { runCli, startServer, tempDir, waitFor } from '../lib/server.mjs';

const BASE = Date.UTC(2026, 11, 15, 9, 0, 0);  // 10:00:00 +01:00
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// An access line stamped `secs` seconds after BASE, in +01:00.
function line(secs, p, { ip = '198.51.100.7', ua = 'curl/8' } = {}) {
  const d = new Date(BASE + secs * 1000 + 3600 * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const ts = `${two(d.getUTCDate())}/${MONTHS[d.getUTCMonth()]}/${d.getUTCFullYear()}:` +
    `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} +0100`;
  return `${ip} - - [${ts}] "GET ${p} HTTP/1.1" 200 5 "-" "${ua}"\n`;
}

async function serve(t, logs, args) {
  const tmp = tempDir();
  const files = Object.entries(logs).map(([name, text]) => {
    const f = path.join(tmp.dir, name);
    writeFileSync(f, text);
    return f;
  });
  const s = await startServer(['-log', files.join(','), '-poll', '20ms', ...args]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, files };
}

async function all(s) {
  const r = await fetch(`${s.url}/api/connections?since=0`);
  return (await r.json()).connections;
}

async function stats(s) {
  return (await fetch(`${s.url}/api/stats`)).json();
}

test('lines one second apart replayed at 10x enter about 0.1 s apart', async (t) => {
  let text = '';
  for (let i = 0; i < 30; i++) text += line(i, `/p${i}`);
  const { s } = await serve(t, { 'a.log': text }, ['-replay', '10']);
  const seen = new Map();
  await waitFor(async () => {
    const now = performance.now();
    for (const c of await all(s)) if (!seen.has(c.path)) seen.set(c.path, now);
    return seen.size === 30;
  }, { timeout: 15000, interval: 10, what: 'all thirty lines' });
  // The last nine gaps of 0.1 s (the first lines may enter before the server
  // answers): well above what pouring the file in would take, and bounded
  // above generously for a loaded machine.
  const span = seen.get('/p29') - seen.get('/p20');
  assert.ok(span >= 750, `span ${span} ms`);
  assert.ok(span < 4000, `span ${span} ms`);
  const st = await stats(s);
  assert.equal(st.replay.speed, 10);
  assert.match(st.replay.clock, /^2026-12-15T10:00:\d\d(\.\d+)?\+01:00$/);
});

test('an hour of silence is cut, out-of-order lines enter at once in file order, the end switches to live', async (t) => {
  const text = line(0, '/first') + line(3600, '/hour-later') + line(3601, '/next') + line(100, '/late');
  const { s, files } = await serve(t, { 'a.log': text }, ['-replay', '100']);
  // Uncut, the hour would take 36 s at 100x; cut to 10 s of replay time it
  // takes 0.1 s.
  await waitFor(async () => (await all(s)).length === 4, { timeout: 5000, what: 'four lines' });
  assert.deepEqual((await all(s)).map((c) => c.path), ['/first', '/hour-later', '/next', '/late']);
  await waitFor(async () => (await stats(s)).replay.live === true, { what: 'replay to go live' });
  // Live from here: a line stamped now enters without waiting for the clock.
  appendFileSync(files[0], line((Date.now() - BASE) / 1000 | 0, '/live'));
  await waitFor(async () => (await all(s)).some((c) => c.path === '/live'), { timeout: 3000, what: 'the live line' });
});

test('two logs on one clock interleave by time', async (t) => {
  const a = line(0, '/a0') + line(2, '/a2') + line(4, '/a4');
  const b = line(1, '/b1') + line(3, '/b3') + line(5, '/b5');
  const { s } = await serve(t, { 'a.log': a, 'b.log': b }, ['-replay', '5']);
  await waitFor(async () => (await all(s)).length === 6, { timeout: 10000, what: 'six lines' });
  const order = (await all(s)).map((c) => c.path);
  // The first line of either log may start the clock; from then on the lines
  // enter by time.
  assert.deepEqual(order.slice(2), ['/a2', '/b3', '/a4', '/b5'], order.join(' '));
});

test('excluded lines are not stored and are counted apart', async (t) => {
  const text = line(0, '/healthz') + line(1, '/index.html') +
    line(2, '/app', { ua: 'Prometheus/2.45' }) + line(3, '/x', { ip: '10.0.0.9' }) + line(4, '/keep');
  const { s } = await serve(t, { 'a.log': text }, [
    '-from-start', '-exclude-path', '^/healthz$', '-exclude-ua', '(?i)prometheus', '-exclude-ip', '^10\\.']);
  await waitFor(async () => (await stats(s)).excluded === 3, { what: 'three excluded lines' });
  assert.deepEqual((await all(s)).map((c) => c.path), ['/index.html', '/keep']);
  const st = await stats(s);
  assert.equal(st.replay, undefined);
  assert.equal(st.store.total, 2);
});

test('without the new options the statistics carry no replay or excluded members', async (t) => {
  const { s } = await serve(t, { 'a.log': line(0, '/x') }, ['-from-start']);
  await waitFor(async () => (await all(s)).length === 1, { what: 'the line' });
  const st = await stats(s);
  assert.deepEqual(Object.keys(st), ['heap_mb', 'logs', 'store', 'version', 'inputs']);
});

test('a bad expression or speed is a command-line error', () => {
  const r = runCli(['-log', 'a.log', '-exclude-path', '(']);
  assert.equal(r.code, 2);
  assert.match(r.stderr, /^invalid value "\(" for flag -exclude-path: missing \): \(\n/);
  assert.match(r.stderr, /Uso: stormtap/);
  const n = runCli(['-log', 'a.log', '-replay', '-1']);
  assert.equal(n.code, 2);
  assert.match(n.stderr, /^invalid value "-1" for flag -replay: value out of range\n/);
});
