// Start-up and shutdown of the real binary: the start-up line, stopping by
// signal, a port that is taken, requests in progress at the stop, and the
// header-read time limit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { BIN, freePort, sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';

const VERSION = '2026.11.03';

// Starts the binary with exactly these arguments (no -addr added) and waits
// for its start-up line.
async function startRaw(args) {
  const proc = spawn(BIN, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const lines = () => stderr.split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
  await waitFor(() => lines().some((l) => l.startsWith('stormtap ')), { what: 'the start-up line' });
  return { proc, exited, lines };
}

// An open connection that collects what the server sends.
function openSocket(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const s = { sock, data: '', closed: false };
    sock.setEncoding('utf8');
    sock.on('data', (d) => { s.data += d; });
    sock.on('close', () => { s.closed = true; });
    sock.on('error', () => {});
    sock.once('connect', () => resolve(s));
    sock.once('error', reject);
  });
}

// True once a new connection to the port is refused (the listener is closed).
function refused(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => { sock.destroy(); resolve(false); });
    sock.once('error', () => resolve(true));
  });
}

function logFiles(dir, ...names) {
  return names.map((n) => {
    const p = path.join(dir, n);
    writeFileSync(p, '');
    return p;
  });
}

test('the start-up line shows the address, the logs and the limits as typed', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a, b] = logFiles(dir, 'a.log', 'b.log');
  const port = await freePort();
  const cases = [
    {
      args: ['-log', a, '-port', String(port)],
      line: `stormtap ${VERSION} escuchando en http://localhost:${port}  logs=[${a}]  max-conns=50000  max-mem=256MB  min-free=10%`,
    },
    {
      args: ['-log', `${a},${b}`, '-addr', '127.0.0.1', '-port', String(port), '-max-conns', '0', '-max-mem', '0', '-min-free', '12.5'],
      line: `stormtap ${VERSION} escuchando en http://127.0.0.1:${port}  logs=[${a} ${b}]  max-conns=0  max-mem=0MB  min-free=12%`,
      followers: [a, b],
    },
  ];
  for (const c of cases) {
    const s = await startRaw(c.args);
    try {
      assert.ok(s.lines().includes(c.line), `want ${c.line}\ngot ${s.lines().join('\n')}`);
      // Whatever the interface shown, the server answers on loopback.
      await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/healthz`).catch(() => null))?.ok,
        { what: 'healthz' });
      for (const f of c.followers ?? []) {
        await waitFor(() => s.lines().some((l) => l.startsWith('[tail] ') && l.includes(f)), { what: `a follower of ${f}` });
      }
    } finally {
      s.proc.kill('SIGTERM');
      assert.equal((await s.exited).code, 0);
    }
  }
});

for (const sig of ['SIGTERM', 'SIGINT']) {
  test(`${sig} stops the server: "detenido" and status 0`, async (t) => {
    const { dir, cleanup } = tempDir();
    t.after(cleanup);
    const [a] = logFiles(dir, 'a.log');
    const s = await startServer(['-log', a]);
    const r = await s.stop(sig);
    assert.deepEqual([r.code, r.signal], [0, null]);
    const lines = s.logLines();
    assert.equal(lines.at(-1), 'detenido');
    assert.equal(lines.filter((l) => l === 'detenido').length, 1);
  });
}

test('a taken port: the start-up line, then the error, status 1', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a] = logFiles(dir, 'a.log');
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  t.after(() => holder.close());
  const port = holder.address().port;
  const s = await startServer(['-log', a, '-port', String(port)], { waitReady: false });
  const e = await s.exited;
  assert.equal(e.code, 1);
  const lines = s.logLines().filter((l) => !l.startsWith('[tail] '));
  assert.deepEqual(lines, [
    `stormtap ${VERSION} escuchando en http://127.0.0.1:${port}  logs=[${a}]  max-conns=50000  max-mem=256MB  min-free=10%`,
    `listen tcp 127.0.0.1:${port}: bind: address already in use`,
  ]);
});

test('a request in progress when the stop fires is answered in full', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a] = logFiles(dir, 'a.log');
  const s = await startServer(['-log', a]);
  t.after(() => s.stop('SIGKILL'));
  const c = await openSocket(s.port);
  c.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n');
  await sleep(100);
  s.signal('SIGTERM');
  await waitFor(() => refused(s.port), { what: 'the listener to close' });
  assert.equal(s.exitInfo, null, 'still finishing the request');
  c.sock.write('\r\n');
  await waitFor(() => c.closed, { what: 'the answer and the close' });
  assert.match(c.data, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(c.data, /\r\nConnection: close\r\n/);
  assert.match(c.data, /\r\nContent-Length: 2\r\n/);
  assert.ok(c.data.endsWith('\r\n\r\nok'), c.data);
  const e = await s.exited;
  assert.equal(e.code, 0);
  assert.equal(s.logLines().at(-1), 'detenido');
});

test('a second SIGINT during the shutdown does not kill the process', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a] = logFiles(dir, 'a.log');
  const s = await startServer(['-log', a]);
  t.after(() => s.stop('SIGKILL'));
  // Half a header keeps a request in progress, so the shutdown waits.
  const c = await openSocket(s.port);
  c.sock.write('GET /healthz HTTP/1.1\r\nHo');
  await sleep(100);
  const t0 = Date.now();
  s.signal('SIGINT');
  await waitFor(() => refused(s.port), { what: 'the listener to close' });
  s.signal('SIGINT');
  await sleep(300);
  assert.equal(s.exitInfo, null, 'alive after the second SIGINT');
  // The stalled request is cut off at the 5-second deadline.
  const e = await s.exited;
  assert.deepEqual([e.code, e.signal], [0, null]);
  const took = Date.now() - t0;
  assert.ok(took >= 4500 && took < 8000, `shutdown took ${took} ms`);
  assert.equal(s.logLines().at(-1), 'detenido');
  await waitFor(() => c.closed, { what: 'the stalled connection to close' });
});

test('idle keep-alive connections do not delay the shutdown', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a] = logFiles(dir, 'a.log');
  const s = await startServer(['-log', a]);
  t.after(() => s.stop('SIGKILL'));
  // Requests sent in two segments: the readiness notice the server waits on
  // between requests can then be stale, which must not make an idle
  // connection look busy.
  const idle = [];
  for (let i = 0; i < 100; i++) {
    const c = await openSocket(s.port);
    c.sock.setNoDelay(true);
    c.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n');
    c.sock.write('\r\n');
    await waitFor(() => c.data.endsWith('ok'), { what: 'an answer' });
    idle.push(c);
  }
  idle.push(await openSocket(s.port)); // connected, nothing sent yet
  const t0 = Date.now();
  s.signal('SIGTERM');
  const e = await s.exited;
  const took = Date.now() - t0;
  assert.equal(e.code, 0);
  assert.ok(took < 2000, `shutdown took ${took} ms`);
  for (const c of idle) await waitFor(() => c.closed, { what: 'idle connection closed' });
});

test('a header that stalls for more than 10 seconds is cut off', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const [a] = logFiles(dir, 'a.log');
  const s = await startServer(['-log', a]);
  t.after(() => s.stop());
  const idle = await openSocket(s.port); // no byte sent: never timed
  const c = await openSocket(s.port);
  const t0 = Date.now();
  c.sock.write('GET /healthz HTTP/1.1\r\nHo');
  await waitFor(() => c.closed, { timeout: 11500, interval: 50, what: 'the stalled connection to close' });
  const took = Date.now() - t0;
  assert.ok(took >= 9500, `closed after ${took} ms`);
  assert.equal(c.data, '', 'closed without an answer');
  assert.equal(idle.closed, false);
  idle.sock.write('GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
  await waitFor(() => idle.data.endsWith('ok'), { what: 'the idle connection to be served' });
  idle.sock.destroy();
});
