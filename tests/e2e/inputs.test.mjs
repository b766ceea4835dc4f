// Each input's state as /api/stats' "inputs" member and /readyz report it:
// logs that cannot be followed (missing, behind a file where a directory
// should be, a directory) while they wait and once they are followed,
// standard input at its end, and a syslog listener.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { mkdirSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { BIN, freePort, startServer, tempDir, waitFor } from '../lib/server.mjs';

const LINE = (p) => `203.0.113.7 - - [14/Jun/2025:10:15:02 +0200] "GET ${p} HTTP/1.1" 200 5120 "-" "curl/8.5.0"`;
const RFC3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$/;

async function inputs(url) {
  return (await (await fetch(`${url}/api/stats`)).json()).inputs;
}

async function ready(url) {
  const res = await fetch(`${url}/readyz`);
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  return { status: res.status, body: await res.json() };
}

test('logs that cannot be followed wait with their reason, and follow once they can', { timeout: 30000 }, async (t) => {
  const tmp = tempDir();
  t.after(tmp.cleanup);
  const missing = path.join(tmp.dir, 'missing.log');
  const blocked = path.join(tmp.dir, 'blocked');
  const behind = path.join(blocked, 'access.log'); // its parent is a file, not a directory
  const dir = path.join(tmp.dir, 'dir.log');
  writeFileSync(blocked, '');
  mkdirSync(dir);
  const s = await startServer(['-log', [missing, behind, dir].join(','), '-no-web']);
  t.after(() => s.stop());

  const WANT = [
    [missing, `open ${missing}: no such file or directory`],
    [behind, `open ${behind}: not a directory`],
    [dir, `read ${dir}: is a directory`],
  ];
  // (The directory's first attempt, read from its end, fails otherwise.)
  const waiting = await waitFor(async () => {
    const got = await inputs(s.url);
    return got.every((i, k) => i.state === 'waiting' && i.reason === WANT[k][1]) && got;
  }, { what: 'three waiting inputs' });
  assert.deepEqual(waiting.map((i) => [i.source, i.reason]), WANT);
  for (const i of waiting) {
    assert.deepEqual({ kind: i.kind, lines: i.lines, unrecognised: i.unrecognised, last_line: i.last_line },
      { kind: 'file', lines: 0, unrecognised: 0, last_line: null });
    assert.match(i.since, RFC3339);
  }
  // The others keep what they have always said.
  const stats = await (await fetch(`${s.url}/api/stats`)).json();
  assert.deepEqual(stats.logs, [missing, behind, dir]);
  const health = await fetch(`${s.url}/healthz`);
  assert.deepEqual([health.status, await health.text()], [200, 'ok']);

  const notReady = await ready(s.url);
  assert.equal(notReady.status, 503);
  assert.equal(notReady.body.ready, false);
  assert.deepEqual(notReady.body.waiting.map((i) => [i.source, i.state, i.reason]), WANT.map(([p, r]) => [p, 'waiting', r]));

  // Each path's first failure is logged as it happens.
  await s.waitForLog(/no se puede abrir .*missing/);
  const lines = s.logLines();
  assert.ok(lines.includes(`[tail] no se puede abrir ${missing}: open ${missing}: no such file or directory (reintentando)`), lines.join('\n'));
  assert.ok(lines.includes(`[tail] no se puede abrir ${behind}: open ${behind}: not a directory (reintentando)`), lines.join('\n'));
  assert.ok(lines.includes(`[tail] ${dir}: read ${dir}: is a directory; reabriendo`), lines.join('\n'));

  // Each becomes readable: the log appears, the file in the way becomes
  // the directory that holds the log, the directory becomes a log.
  writeFileSync(missing, `${LINE('/a')}\n`);
  rmSync(blocked);
  mkdirSync(blocked);
  writeFileSync(behind, `${LINE('/b')}\n`);
  rmdirSync(dir);
  writeFileSync(dir, `${LINE('/c')}\nnot an access line\n`);

  const following = await waitFor(async () => {
    const got = await inputs(s.url);
    return got.every((i) => i.state === 'following' && i.lines > 0) && got.reduce((n, i) => n + i.lines, 0) === 4 && got;
  }, { timeout: 10000, what: 'three inputs following' });
  assert.deepEqual(following.map((i) => [i.source, i.reason, i.lines, i.unrecognised]),
    [[missing, null, 1, 0], [behind, null, 1, 0], [dir, null, 2, 1]]);
  for (const [i, before] of following.map((f, k) => [f, waiting[k]])) {
    assert.match(i.last_line, RFC3339);
    assert.ok(Date.parse(i.since) >= Date.parse(before.since), `${i.since} after ${before.since}`);
  }
  assert.deepEqual(await ready(s.url), { status: 200, body: { ready: true, waiting: [] } });
});

test('standard input at its end is finished, which is ready', { timeout: 30000 }, async (t) => {
  const port = await freePort();
  const proc = spawn(BIN, ['-log', '-', '-addr', '127.0.0.1', '-port', String(port), '-no-web'], { stdio: ['pipe', 'ignore', 'ignore'] });
  t.after(() => { try { process.kill(proc.pid, 'SIGKILL'); } catch {} });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => { try { return (await fetch(`${url}/healthz`)).ok; } catch { return false; } }, { what: 'stormtap' });

  const [open] = await inputs(url);
  assert.deepEqual([open.source, open.kind, open.state, open.reason], ['-', 'stdin', 'following', null]);
  proc.stdin.end(`${LINE('/one')}\n${LINE('/two')}\njunk\n`);
  const [done] = await waitFor(async () => {
    const got = await inputs(url);
    return got[0].state === 'finished' && got;
  }, { what: 'the end of input' });
  assert.deepEqual([done.source, done.kind, done.reason, done.lines, done.unrecognised], ['-', 'stdin', null, 3, 1]);
  assert.match(done.last_line, RFC3339);
  assert.deepEqual(await ready(url), { status: 200, body: { ready: true, waiting: [] } });
});

test('a syslog listener is followed from the start and counts the lines it hands over', { timeout: 30000 }, async (t) => {
  const s = await startServer(['-syslog', 'udp://127.0.0.1:0', '-no-web']);
  t.after(() => s.stop());
  const listening = await s.waitForLog(/^\[syslog\] escuchando en udp:\/\/127\.0\.0\.1:\d+$/);
  const listen = listening.slice('[syslog] escuchando en '.length);
  const port = Number(listen.split(':').at(-1));

  const sock = dgram.createSocket('udp4');
  t.after(() => sock.close());
  const [i] = await waitFor(async () => {
    // UDP may be lost: resent until one arrives.
    await new Promise((r) => sock.send(`<190>Jun 14 10:15:02 web1 nginx: ${LINE('/x')}`, port, '127.0.0.1', r));
    const got = await inputs(s.url);
    return got[0].lines > 0 && got;
  }, { interval: 200, what: 'a message' });
  assert.deepEqual([i.source, i.kind, i.state, i.reason, i.unrecognised], [listen, 'syslog', 'following', null, 0]);
  assert.match(i.since, RFC3339);
  assert.match(i.last_line, RFC3339);
  assert.deepEqual(await ready(s.url), { status: 200, body: { ready: true, waiting: [] } });
});
