// Large files under -web are sent from the open file a chunk at a time: a
// 2 GiB download, a range of it and clients that never read keep the
// server's memory flat; many small ranges are merged, not multiplied; odd
// names answer 404.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { sleep, startServer, tempDir } from '../lib/server.mjs';

const BIG = 2 * 1024 ** 3;
const SMALL = 1024 ** 2;
// How far above its resident size at start the server may ever go while
// sending the big file: a few chunks per answer, far below one file.
const RSS_BOUND_KB = 64 * 1024;

function statusKB(pid, field) {
  const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  assert.ok(m, `${field} in /proc/${pid}/status`);
  return Number(m[1]);
}

// A request whose answer's body is counted and dropped; resolves with the
// status, the headers and the byte count, or rejects after `timeout` ms.
function countGet(port, target, { headers = {}, method = 'GET', timeout = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: target, method, headers, agent: false }, (res) => {
      let bytes = 0;
      res.on('data', (d) => { bytes += d.length; });
      res.on('end', () => { clearTimeout(timer); resolve({ status: res.statusCode, headers: res.headers, bytes }); });
      res.on('error', (e) => { clearTimeout(timer); reject(e); });
    });
    const timer = setTimeout(() => req.destroy(new Error(`GET ${target} took over ${timeout} ms`)), timeout);
    req.on('error', (e) => { clearTimeout(timer); reject(e); });
    req.end();
  });
}

// Connects, asks for the target and never reads the answer.
function stalledGet(port, target) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  sock.once('connect', () => {
    sock.write(`GET ${target} HTTP/1.1\r\nHost: x\r\n\r\n`);
    sock.pause();
  });
  return sock;
}

async function bigServer(t) {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, '');
  const web = path.join(tmp.dir, 'web');
  mkdirSync(web);
  // Sparse: the test needs no disk space for it.
  writeFileSync(path.join(web, 'big.bin'), '');
  truncateSync(path.join(web, 'big.bin'), BIG);
  const small = Buffer.alloc(SMALL, 's');
  small[SMALL - 1] = 0x65; // 'e'
  writeFileSync(path.join(web, 'small.txt'), small);
  const s = await startServer(['-log', log, '-web', web]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, web };
}

test('a 2 GiB file: whole, by range and to clients that never read, in bounded memory', async (t) => {
  const { s } = await bigServer(t);
  await fetch(`${s.url}/healthz`);
  const startKB = statusKB(s.pid, 'VmRSS');
  const peakAbove = () => statusKB(s.pid, 'VmHWM') - startKB;

  const whole = await countGet(s.port, '/big.bin');
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['content-length'], String(BIG));
  assert.equal(whole.bytes, BIG);
  assert.ok(peakAbove() < RSS_BOUND_KB, `peak ${peakAbove()} kB above the start after the whole file`);

  const half = await countGet(s.port, '/big.bin', { headers: { Range: 'bytes=1073741824-' } });
  assert.equal(half.status, 206);
  assert.equal(half.headers['content-range'], `bytes 1073741824-${BIG - 1}/${BIG}`);
  assert.equal(half.bytes, BIG / 2);
  assert.ok(peakAbove() < RSS_BOUND_KB, `peak ${peakAbove()} kB above the start after the range`);

  const head = await countGet(s.port, '/big.bin', { method: 'HEAD', timeout: 10000 });
  assert.equal(head.status, 200);
  assert.equal(head.headers['content-length'], String(BIG));
  assert.equal(head.bytes, 0);

  // Two clients that ask for it and never read: the socket buffers fill and
  // the server waits, holding a chunk each, not the file.
  const stalled = [stalledGet(s.port, '/big.bin'), stalledGet(s.port, '/big.bin')];
  t.after(() => stalled.forEach((c) => c.destroy()));
  // Held for a while (well within the server's write-stall limit).
  await sleep(2000);
  const health = await fetch(`${s.url}/healthz`);
  assert.equal(health.status, 200);
  assert.ok(peakAbove() < RSS_BOUND_KB, `peak ${peakAbove()} kB above the start with two stalled clients`);
  for (const c of stalled) c.destroy();
});

test('20,000 one-byte suffix ranges give one byte, not 20,000 parts', async (t) => {
  const { s } = await bigServer(t);
  const range = `bytes=${Array(20000).fill('-1').join(',')}`;
  const r = await countGet(s.port, '/small.txt', { headers: { Range: range }, timeout: 20000 });
  assert.equal(r.status, 206);
  assert.equal(r.headers['content-range'], `bytes ${SMALL - 1}-${SMALL - 1}/${SMALL}`);
  assert.equal(r.bytes, 1);

  // Ranges apart, one more than a multipart answer may hold: the file, once.
  const apart = Array.from({ length: 17 }, (_, i) => `${i * 10}-${i * 10}`).join(',');
  const many = await countGet(s.port, '/small.txt', { headers: { Range: `bytes=${apart}` }, timeout: 20000 });
  assert.equal(many.status, 200);
  assert.equal(many.bytes, SMALL);
});

test('a name longer than the system allows and a link loop answer 404', async (t) => {
  const { s, web } = await bigServer(t);
  symlinkSync('loop-b', path.join(web, 'loop-a'));
  symlinkSync('loop-a', path.join(web, 'loop-b'));
  for (const target of [`/${'n'.repeat(300)}`, '/loop-a', '/loop-a/x']) {
    const r = await fetch(`${s.url}${target}`);
    assert.equal(r.status, 404, target);
    assert.equal(await r.text(), '404 page not found\n', target);
  }
});
