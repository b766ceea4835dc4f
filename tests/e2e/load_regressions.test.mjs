// Faults found by driving the real binary under load (bench/load.sh), kept
// as bounded regression tests.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readlinkSync, truncateSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { BIN, freePort, sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';

// A log of n combined-format lines of about 330 bytes each.
function bigLog(file, n) {
  const lines = [];
  for (let i = 0; i < n; i++) {
    lines.push(`203.0.113.${i % 250} - - [14/Jun/2025:10:15:02 +0200] "GET /p/${i}?q=${'x'.repeat(100)} HTTP/1.1" ` +
      `200 5120 "-" "Mozilla/5.0 ${'y'.repeat(150)}"\n`);
  }
  writeFileSync(file, lines.join(''));
}

// A GET on its own connection; resolves once it has settled either way.
function read(port, p) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, agent: false }, (res) => {
      res.on('data', () => {});
      res.on('end', () => resolve('done'));
      res.on('error', () => resolve('cut'));
      res.on('aborted', () => resolve('cut'));
    });
    req.on('error', () => resolve('cut'));
  });
}

function refused(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(false); });
    c.once('error', () => resolve(true));
  });
}

// While the request threads are busy building large answers, SIGTERM must
// still close the listener at once: the close used to wait in the same queue
// as the queued requests, so for the better part of a second new connections
// were taken into the backlog and then reset instead of being refused.
test('SIGTERM closes the listener at once while large reads keep the server busy', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  const N = 50000;
  bigLog(log, N);
  const s = await startServer(['-log', log, '-from-start', '-max-conns', String(N)]);
  t.after(() => s.stop('SIGKILL'));
  await waitFor(async () => (await (await fetch(`${s.url}/api/stats`)).json()).store.buffered === N,
    { timeout: 30000, what: 'the store to fill' });

  let finished = 0;
  const reads = Array.from({ length: 200 }, () => read(s.port, '/api/connections?since=0').finally(() => { finished++; }));
  await sleep(100);
  const finishedAtSignal = finished;
  const t0 = performance.now();
  s.signal('SIGTERM');
  await waitFor(() => refused(s.port), { timeout: 10000, interval: 10, what: 'the listener to close' });
  const ms = performance.now() - t0;
  const finishedAtClose = finished;

  const e = await s.stop('SIGTERM', 15000);
  await Promise.race([Promise.all(reads), sleep(5000)]);
  assert.equal(e.code, 0);
  // A close queued behind the reads would come only after them; the bound on
  // time is loose, for a loaded machine.
  assert.ok(finishedAtSignal < reads.length, 'every read was answered before the signal: the server was never busy');
  assert.ok(finishedAtClose < reads.length, `the listener closed only after all ${reads.length} reads were answered`);
  assert.ok(ms <= 2000, `new connections were still taken ${Math.round(ms)} ms after SIGTERM`);
});

// Sends one whole request on a fresh connection. sent settles once the bytes
// are written; answer settles when the connection ends, with the status line
// of the answer or '' when there was none.
function rawStatus(port, bytes) {
  const sock = net.connect(port, '127.0.0.1');
  let got = '';
  sock.setEncoding('latin1');
  sock.on('data', (d) => { got += d; });
  sock.on('error', () => {});
  const sent = new Promise((ok) => sock.once('connect', () => sock.write(bytes, ok)));
  const answer = new Promise((ok) => sock.on('close', () => ok(got.split('\r\n')[0])));
  return { sent, answer };
}

// A request whose bytes were all sent before SIGTERM is a request in progress:
// it is answered when the server gets to it within the 5-second deadline. It
// used to be closed unanswered when its connection had been accepted but not
// yet started by the busy request threads at the moment of the signal.
test('requests sent before SIGTERM are answered while the server is busy', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  const N = 30000;
  bigLog(log, N);
  const s = await startServer(['-log', log, '-from-start', '-max-conns', String(N)]);
  t.after(() => s.stop('SIGKILL'));
  await waitFor(async () => (await (await fetch(`${s.url}/api/stats`)).json()).store.buffered === N,
    { timeout: 30000, what: 'the store to fill' });

  // A few large reads keep both request threads busy for a moment ...
  const reads = Array.from({ length: 6 }, () => read(s.port, '/api/connections?since=0'));
  await sleep(100);
  // ... while small requests arrive whole, then the stop.
  const small = Array.from({ length: 40 }, () => rawStatus(s.port, 'GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'));
  await Promise.all(small.map((x) => x.sent));
  await sleep(50);
  s.signal('SIGTERM');

  const e = await s.stop('SIGTERM', 15000);
  const answers = await Promise.all(small.map((x) => x.answer));
  await Promise.race([Promise.all(reads), sleep(5000)]);
  assert.equal(e.code, 0);
  const unanswered = answers.filter((a) => !a.startsWith('HTTP/1.1 200')).length;
  assert.equal(unanswered, 0, `${unanswered} of ${answers.length} requests sent before SIGTERM got no answer`);
});

// The sockets a process holds, from its descriptors.
function socketCount(pid) {
  let n = 0;
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {} // the process has ended (the test's own stop)
  for (const fd of fds) {
    try {
      if (readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith('socket:')) n++;
    } catch {} // closed meanwhile
  }
  return n;
}

// One request on a fresh connection: its status, or 0 when none came.
function statusOf(port, target, timeout) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false, timeout }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
      res.on('error', () => resolve(res.statusCode));
    });
    req.on('timeout', () => { req.destroy(); resolve(0); });
    req.on('error', () => resolve(0));
  });
}

// Under a descriptor limit of 256 the connection cap is 192. A thousand
// clients, half of them holding a large file's answer unread (a socket and
// an open file each), the rest partial headers, used to push the server past
// its cap and out of descriptors, with a log line at every failed accept and
// newcomers waiting seconds. The cap now holds, a newcomer is answered (503
// when nothing is idle), and the time out of descriptors is one log line.
// Not against a sanitized server: out of descriptors, the undefined-behaviour
// sanitizer cannot open the pipe it probes memory with, and reports every
// virtual call it has not checked before as a fault (seen here as an "invalid
// vptr" on a live object).
const sanitized = Boolean(process.env.STORMTAP_SANITIZER);
test('the connection cap holds under a low descriptor limit', { timeout: 120000, skip: sanitized && 'out of descriptors, the sanitizer cannot check memory' }, async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  bigLog(log, 10);
  const web = path.join(dir, 'web');
  mkdirSync(web);
  // Larger than the sockets' buffers take (a sparse file).
  writeFileSync(path.join(web, 'big.bin'), '');
  truncateSync(path.join(web, 'big.bin'), 256 << 20);
  const CAP = 192;
  const s = await startServer(
    ['-c', 'ulimit -n 256 && exec "$0" "$@"', BIN, '-addr', '127.0.0.1', '-port', String(await freePort()),
      '-log', log, '-web', web],
    { bin: 'bash' });
  t.after(() => s.stop('SIGKILL'));

  let most = 0;
  const sampler = setInterval(() => { most = Math.max(most, socketCount(s.pid)); }, 20);
  t.after(() => clearInterval(sampler));
  const socks = [];
  t.after(() => socks.forEach((c) => c.destroy()));
  const open = (bytes) => new Promise((resolve) => {
    const c = net.connect(s.port, '127.0.0.1');
    socks.push(c);
    c.on('error', () => {});
    c.once('connect', () => { c.pause(); c.write(bytes); resolve(); });
    c.once('close', resolve);
  });
  const opening = [];
  for (let i = 0; i < 1000; i++) {
    opening.push(open(i % 2 === 0 ? 'GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n' : 'GET /healthz HTTP/1.1\r\nHost: x\r\n'));
  }
  await Promise.all(opening);
  await sleep(1000);

  // A newcomer is answered, whatever the others hold.
  const status = await statusOf(s.port, '/healthz', 5000);
  assert.ok(status === 200 || status === 503, `a fresh /healthz got ${status || 'no answer'}`);

  for (const c of socks) c.destroy();
  await waitFor(async () => (await statusOf(s.port, '/healthz', 2000)) === 200,
    { timeout: 30000, what: '/healthz served again' });
  clearInterval(sampler);
  most = Math.max(most, socketCount(s.pid));
  // The cap, the listener, one connection being accepted (and turned away),
  // one giving up its place, one giving back its descriptor: a few more for
  // what a scan of /proc, not taken at one instant, catches between.
  assert.ok(most <= CAP + 6, `${most} sockets open against a cap of ${CAP}`);
  // A time out of descriptors ends a quiet second after its last refusal and
  // is one line, however many it turned away: the flood is one, a newcomer
  // refused a second later may be another.
  await s.waitForLog(/límite de descriptores/);
  await sleep(1500);
  const lines = s.logLines();
  assert.equal(lines.filter((l) => /too many open files/.test(l)).length, 0, lines.join('\n'));
  const times = lines.filter((l) => /límite de descriptores/.test(l)).length;
  assert.ok(times >= 1 && times <= 3, lines.join('\n'));
});
