// Clients that attack the TLS handshake, against one HTTPS server started
// under a descriptor limit of 256 and a handshake deadline of one second:
// handshakes that never start or trickle in, bytes that are no ClientHello,
// a renegotiation asked for, and a thousand handshakes left in flight.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { BIN, freePort, sleep, startServer, tempDir } from '../lib/server.mjs';

// Out of descriptors, the sanitizers cannot run their own checks (see
// load_regressions.test.mjs): the sanitized server runs without the limit
// and the flood of handshakes is left out.
const sanitized = Boolean(process.env.STORMTAP_SANITIZER);

let dir;
let cleanup;
let s;
let ca;
let hello; // the bytes of a real ClientHello, TLS 1.2 and 1.3 offered

// The first flight of node's own TLS client, caught by a plain listener.
function captureClientHello() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer((c) => c.once('data', (d) => {
      resolve(d);
      c.destroy();
      srv.close();
    }));
    srv.listen(0, '127.0.0.1', () => {
      const t = tls.connect({ host: '127.0.0.1', port: srv.address().port, rejectUnauthorized: false });
      t.on('error', () => {});
      setTimeout(() => { t.destroy(); srv.close(); reject(new Error('no ClientHello')); }, 5000).unref();
    });
  });
}

// GET /healthz over HTTPS on a connection of its own: the status, or the
// error that stopped it.
function healthz() {
  return new Promise((resolve) => {
    const req = https.get({ host: '127.0.0.1', port: s.port, path: '/healthz', ca, agent: false, timeout: 5000 }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', (e) => resolve(e.code || e.message));
    req.on('timeout', () => req.destroy(new Error('timeout')));
  });
}

// Opens a connection and writes `bytes`, `every` ms apart one byte at a
// time when `every` is set. Resolves once the server closes it, or after
// `wait` ms: what came back, how many bytes were sent and whether it was
// closed.
function feed(bytes, { every = 0, wait = 4000 } = {}) {
  return new Promise((resolve) => {
    const c = net.connect(s.port, '127.0.0.1');
    const got = [];
    let sent = 0;
    let ticker;
    const end = (closed) => {
      clearInterval(ticker);
      clearTimeout(timer);
      c.destroy();
      resolve({ closed, sent, got: Buffer.concat(got) });
    };
    const timer = setTimeout(() => end(false), wait);
    c.on('data', (d) => got.push(d));
    c.on('close', () => end(true));
    c.on('error', () => {});
    c.once('connect', () => {
      if (!every) {
        c.write(bytes);
        sent = bytes.length;
        return;
      }
      ticker = setInterval(() => {
        if (sent < bytes.length) c.write(bytes.subarray(sent, ++sent));
      }, every);
    });
  });
}

// The server's resident memory in KiB.
function rssKiB(pid) {
  return Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]);
}

before(async () => {
  ({ dir, cleanup } = tempDir());
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { cwd: dir, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  ca = readFileSync(path.join(dir, 'cert.pem'));
  hello = await captureClientHello();
  assert.equal(hello[0], 0x16); // a handshake record
  const log = path.join(dir, 'a.log');
  writeFileSync(log, '203.0.113.9 - - [10/Oct/2000:13:55:36 -0700] "GET /x HTTP/1.1" 200 5 "-" "curl/8"\n');
  const args = ['-addr', '127.0.0.1', '-port', String(await freePort()), '-log', log, '-from-start',
    '-tls-cert', path.join(dir, 'cert.pem'), '-tls-key', path.join(dir, 'key.pem'), '-tls-handshake', '1s'];
  s = sanitized
    ? await startServer(args, { waitReady: false })
    : await startServer(['-c', 'ulimit -n 256 && exec "$0" "$@"', BIN, ...args], { bin: 'bash', waitReady: false });
  await s.waitForLog(/escuchando en https:/);
});

after(async () => {
  if (s) {
    const r = await s.stop('SIGTERM');
    assert.deepEqual([r.code, r.signal], [0, null]);
  }
  cleanup();
});

test('a handshake that never starts or trickles in is cut at the handshake deadline', async () => {
  // One byte of the ClientHello every 100 ms would take 37 s; a silent
  // client would be kept 20 s as idle. Both are closed within the wait of
  // 4 s, far below the default deadline of 10 s, without a byte back.
  const [silent, trickle] = await Promise.all([feed(Buffer.alloc(0)), feed(hello, { every: 100 })]);
  for (const [name, r] of [['silent', silent], ['trickle', trickle]]) {
    assert.ok(r.closed, `${name}: still open after 4 s`);
    assert.equal(r.got.length, 0, name);
  }
  assert.ok(trickle.sent > 0 && trickle.sent < hello.length, `${trickle.sent} of ${hello.length} bytes sent`);
  assert.equal(await healthz(), 200);
});

test('bytes that are no ClientHello are closed at once without an answer', async () => {
  const cases = [
    // A handshake record announcing more than a record may hold.
    ['oversized record', Buffer.from([0x16, 0x03, 0x01, 0xff, 0xff, 0x01, 0x00, 0xff, 0xfb])],
    // An SSL 2 client hello: seven cipher kinds and a 16-byte challenge.
    ['SSL 2 hello', Buffer.concat([Buffer.from('802e0103010015000000100100800200800300800400800500800600400700c0', 'hex'),
      Buffer.alloc(16, 7)])],
    // An alert where the ClientHello belongs.
    ['alert first', Buffer.from([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28])],
    // A ClientHello whose body is noise.
    ['noise in a hello', Buffer.concat([hello.subarray(0, 9), Buffer.alloc(hello.length - 9, 0xa5)])],
  ];
  const results = await Promise.all(cases.map(([, bytes]) => feed(bytes, { wait: 900 })));
  cases.forEach(([name], i) => {
    assert.ok(results[i].closed, `${name}: not closed before the handshake deadline`);
    // At most an alert record comes back, never HTTP.
    assert.ok(results[i].got.length === 0 || results[i].got[0] === 0x15, `${name}: ${results[i].got.toString('hex')}`);
  });
  assert.equal(await healthz(), 200);
});

test('a renegotiation asked for by the client is refused', async () => {
  // "R" on s_client's input asks for a renegotiation (TLS 1.2 only).
  const r = spawnSync('bash', ['-c', `(printf 'R\\n'; sleep 1) | openssl s_client -connect 127.0.0.1:${s.port} -tls1_2 -CAfile cert.pem`],
    { cwd: dir, encoding: 'utf8', timeout: 10000 });
  const out = r.stdout + r.stderr;
  assert.match(out, /Verify return code: 0 \(ok\)/);
  assert.match(out, /^RENEGOTIATING$/m);
  assert.match(out, /no renegotiation/);
  assert.equal(await healthz(), 200);
});

test('a thousand handshakes in flight under a limit of 256 descriptors: memory bounded, /healthz answered',
  { skip: sanitized && 'out of descriptors, the sanitizer cannot check memory' }, async (t) => {
    for (let i = 0; i < 10; i++) assert.equal(await healthz(), 200);
    const base = rssKiB(s.pid);
    let peak = base;
    const sampler = setInterval(() => { try { peak = Math.max(peak, rssKiB(s.pid)); } catch {} }, 10);
    t.after(() => clearInterval(sampler));
    const socks = [];
    t.after(() => socks.forEach((c) => c.destroy()));
    // Each sends a real ClientHello and never reads the server's answer, so
    // every handshake waits for the client's next flight.
    await Promise.all(Array.from({ length: 1000 }, () => new Promise((resolve) => {
      const c = net.connect(s.port, '127.0.0.1');
      socks.push(c);
      c.on('error', () => {});
      c.once('connect', () => { c.pause(); c.write(hello); resolve(); });
      c.once('close', resolve);
    })));
    const statuses = [];
    for (let i = 0; i < 5; i++) {
      statuses.push(await healthz());
      await sleep(100);
    }
    assert.deepEqual(statuses, [200, 200, 200, 200, 200]);
    socks.forEach((c) => c.destroy());
    await sleep(300);
    clearInterval(sampler);
    // A handshake in flight holds about 100 KiB here, so a thousand of them
    // would take about 96 MiB; the connection cap (three quarters of the
    // descriptor limit: 192) keeps the growth near a fifth of that.
    const grown = (peak - base) / 1024;
    assert.ok(grown < 64, `resident memory grew by ${grown.toFixed(1)} MiB`);
    assert.equal(await healthz(), 200);
    // Failed handshakes are not logged one by one.
    assert.ok(s.logLines().length < 10, s.stderr);
  });
