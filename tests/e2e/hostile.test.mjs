// Clients that try to confuse, exhaust or outwait the server, against the
// real binary on loopback: request smuggling, held request bodies, answers
// nobody reads and connections that never send.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startServer, tempDir, waitFor } from '../lib/server.mjs';

const RECORDS = 4000;
// The server's deadline for a connection that sends nothing (README).
const IDLE_MS = 20000;

let s;
let idle; // a connection opened at the start that never sends a byte
let idleOpened;
let idleClosed;

// A log of n combined-format lines.
function writeLog(file, n) {
  const lines = [];
  for (let i = 0; i < n; i++) {
    lines.push(`203.0.113.${i % 250} - - [14/Jun/2025:10:15:02 +0200] "GET /p/${i}?q=${'x'.repeat(100)} HTTP/1.1" ` +
      `200 5120 "-" "Mozilla/5.0 ${'y'.repeat(150)}"\n`);
  }
  writeFileSync(file, lines.join(''));
}

// Sends bytes on a fresh connection; resolves with what came back and
// whether the server closed the connection within the time.
function exchange(port, bytes, timeout = 5000) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    const done = (closed) => {
      clearTimeout(timer);
      sock.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    };
    const timer = setTimeout(() => done(false), timeout);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('end', () => done(true));
    sock.on('close', () => done(true));
    sock.on('error', () => done(true));
  });
}

// Opens a connection, sends bytes and keeps it open without reading.
function hold(port, bytes) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('error', () => {});
    sock.once('connect', () => {
      sock.pause();
      sock.write(bytes, () => resolve(sock));
    });
    sock.once('error', reject);
  });
}

async function stats() {
  return (await fetch(`${s.url}/api/stats`)).json();
}

// Time of one /healthz on a fresh connection, in ms; throws if it fails.
async function healthz() {
  const t0 = performance.now();
  const r = await fetch(`${s.url}/healthz`, { signal: AbortSignal.timeout(5000) });
  assert.equal(r.status, 200);
  await r.arrayBuffer();
  return performance.now() - t0;
}

let cleanup;
before(async () => {
  const tmp = tempDir();
  cleanup = tmp.cleanup;
  const log = path.join(tmp.dir, 'access.log');
  writeLog(log, RECORDS);
  s = await startServer(['-log', log, '-from-start', '-max-conns', String(RECORDS)]);
  await waitFor(async () => (await stats()).store.buffered === RECORDS,
    { timeout: 20000, what: 'the store to fill' });
  idle = net.connect(s.port, '127.0.0.1');
  idle.on('error', () => {});
  idleClosed = new Promise((resolve) => idle.on('close', () => resolve(performance.now())));
  await new Promise((resolve) => idle.once('connect', resolve));
  idleOpened = performance.now();
});

after(async () => {
  idle?.destroy();
  await s?.stop('SIGKILL');
  cleanup?.();
});

test('framing that could hide a second request is refused with 400 and a close', async () => {
  const next = 'GET /api/stats HTTP/1.1\r\nHost: x\r\n\r\n';
  const cases = [
    ['Transfer-Encoding: xchunked', 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n'],
    ['Transfer-Encoding: "chunked"', 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "chunked"\r\n\r\n'],
    ['Transfer-Encoding: identity', 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n'],
    ['Transfer-Encoding: chunked, identity', 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n'],
    ['Transfer-Encoding with Content-Length',
      'POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n'],
    ['identity with Content-Length', 'GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n'],
    ['two Host fields', 'GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n'],
    ['no Host in HTTP/1.1', 'GET /healthz HTTP/1.1\r\n\r\n'],
    ['Transfer-Encoding in HTTP/1.0', 'POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
    ['a folded field line', 'GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n'],
    ['Transfer-Encoding hidden in a fold',
      'POST /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n'],
  ];
  for (const [what, request] of cases) {
    const r = await exchange(s.port, request + next);
    assert.match(r.text, /^HTTP\/1\.1 400 Bad Request\r\n/, what);
    assert.equal(r.text.split('HTTP/1.1 ').length, 2, `${what}: exactly one answer`);
    assert.ok(r.closed, `${what}: closed`);
  }
  // HTTP/1.0 needs no Host.
  const ok = await exchange(s.port, 'GET /healthz HTTP/1.0\r\n\r\n');
  assert.match(ok.text, /^HTTP\/1\.1 200 OK\r\n/);
});

test('held request bodies and answers nobody reads cost the store nothing', async () => {
  const before = (await stats()).store.buffered;
  assert.equal(before, RECORDS);
  const socks = [];
  try {
    const bodies = Array.from({ length: 300 }, () => hold(s.port,
      'POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nx'));
    const readers = Array.from({ length: 12 }, () => hold(s.port,
      'GET /api/connections?since=0 HTTP/1.1\r\nHost: x\r\n\r\n'));
    socks.push(...await Promise.all([...bodies, ...readers]));
    // Let the guard run a few passes while everything is held.
    const latencies = [];
    const end = performance.now() + 3000;
    while (performance.now() < end) latencies.push(await healthz());
    assert.ok(latencies.length > 0);
    assert.equal((await stats()).store.buffered, before);
  } finally {
    for (const c of socks) c.destroy();
  }
  await healthz();
  assert.equal((await stats()).store.buffered, before);
});

test('a connection that never sends is closed by its idle deadline', async () => {
  const closedAt = await Promise.race([
    idleClosed,
    new Promise((resolve) => setTimeout(() => resolve(null), IDLE_MS * 2)),
  ]);
  assert.ok(closedAt !== null, 'the idle connection stayed open');
  // Closed by the deadline, not at once (generous bounds for a loaded host).
  assert.ok(closedAt - idleOpened >= IDLE_MS - 1000, `closed after ${closedAt - idleOpened} ms`);
});
