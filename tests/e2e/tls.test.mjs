// HTTPS and access tokens with real clients: curl with a test CA made by
// openssl, openssl s_client (protocols, ALPN, resumption), tokens missing,
// wrong, hashed and revoked by a SIGHUP reload, a renewed certificate taken
// on SIGHUP and a broken one refused, and the pace of failures.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import https from 'node:https';
import { appendFileSync, copyFileSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { BUILD, rawRequest, runCli, startServer, tempDir, waitFor } from '../lib/server.mjs';

const FULL = 'full-token-0123456789';
const PUBLIC = 'public-token-9876543210';
const LATER = 'later-token-5555555555';
const sha = (t) => createHash('sha256').update(t).digest('hex');
const LINE = (i) => `203.0.113.${i % 250} - - [10/Oct/2000:13:55:36 -0700] "GET /secret/path-${i} HTTP/1.1" 200 5 "-" "curl/8"\n`;

let dir;
let cleanup;
let s;

function openssl(args) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// A key and a certificate for 127.0.0.1 signed by the test CA.
function issue(name, cn) {
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', `${name}.key`,
    '-out', `${name}.csr`, '-subj', `/CN=${cn}`]);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', `${name}.pem`, '-days', '2', '-extfile', 'san.ext']);
}

function writeTokens(lines) {
  writeFileSync(path.join(dir, 'tokens'), lines.join('\n') + '\n');
}

// curl over HTTPS with the test CA: status, headers and body.
function curl(urlPath, { token, extra = [] } = {}) {
  const args = ['-sS', '--cacert', path.join(dir, 'ca.pem'), '-D', '-', '--max-time', '5', ...extra];
  if (token) args.push('-H', `Authorization: Bearer ${token}`);
  args.push(`https://127.0.0.1:${s.port}${urlPath}`);
  const r = spawnSync('curl', args, { encoding: 'utf8', timeout: 10000, maxBuffer: 64 << 20 });
  assert.equal(r.status, 0, r.stderr);
  const end = r.stdout.indexOf('\r\n\r\n');
  const head = r.stdout.slice(0, end);
  return {
    status: Number(head.split(' ')[1]),
    header: (name) => (head.match(new RegExp(`^${name}: (.*)$`, 'mi')) || [])[1],
    body: r.stdout.slice(end + 4),
  };
}

// One request with node's client, on a connection of its own: status,
// headers (lower-case names) and body.
function get(urlPath, token) {
  return new Promise((resolve, reject) => {
    const req = https.get({
      host: '127.0.0.1', port: s.port, path: urlPath, ca: readFileSync(path.join(dir, 'ca.pem')), agent: false,
      headers: token ? { Authorization: `Bearer ${token}` } : {}, timeout: 5000,
    }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, header: (n) => res.headers[n], body }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error('timeout')));
  });
}

// openssl s_client against the server: its output, after sending `input`
// (an HTTP request the server answers and closes on, so that TLS 1.3
// tickets arrive before the client ends).
function sClient(args, input = 'GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n') {
  const r = spawnSync('openssl', ['s_client', '-connect', `127.0.0.1:${s.port}`, '-CAfile', 'ca.pem',
    '-ign_eof', ...args], { cwd: dir, input, encoding: 'utf8', timeout: 10000 });
  return { code: r.status, out: r.stdout + r.stderr };
}

async function reload() {
  const before = s.logLines().filter((l) => l.startsWith('SIGHUP:')).length;
  s.signal('SIGHUP');
  return waitFor(() => s.logLines().filter((l) => l.startsWith('SIGHUP:'))[before], { what: 'the reload line' });
}

before(async () => {
  ({ dir, cleanup } = tempDir());
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=stormtap test CA']);
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  issue('first', 'first');
  issue('renewed', 'renewed');
  copyFileSync(path.join(dir, 'first.pem'), path.join(dir, 'cert.pem'));
  copyFileSync(path.join(dir, 'first.key'), path.join(dir, 'key.pem'));
  writeTokens(['# who may look', `wall full ${FULL}`, `kiosk public sha256:${sha(PUBLIC)}`]);
  const log = path.join(dir, 'a.log');
  // Enough records that the answer of since=0 is one the plain server lends.
  writeFileSync(log, Array.from({ length: 300 }, (_, i) => LINE(i)).join(''));
  s = await startServer(['-log', log, '-from-start', '-metrics', '-tls-cert', path.join(dir, 'cert.pem'),
    '-tls-key', path.join(dir, 'key.pem'), '-auth-file', path.join(dir, 'tokens')], { waitReady: false });
  await s.waitForLog(/escuchando en https:\/\/127\.0\.0\.1:/);
});

after(async () => {
  if (s) {
    const r = await s.stop('SIGTERM');
    assert.deepEqual([r.code, r.signal], [0, null]);
  }
  cleanup();
});

test('curl over HTTPS: open paths, keep-alive, the page and a large answer whole', () => {
  const h = curl('/healthz');
  assert.equal(h.status, 200);
  assert.equal(h.body, 'ok');
  // Two requests on one connection: the second connects nothing new.
  const r = spawnSync('curl', ['-sS', '--cacert', path.join(dir, 'ca.pem'), '-o', '/dev/null', '-o', '/dev/null',
    '-w', '%{http_version} %{num_connects}\n', `https://127.0.0.1:${s.port}/readyz`,
    `https://127.0.0.1:${s.port}/healthz`], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.stdout, '1.1 1\n1.1 0\n');
  const page = curl('/');
  assert.equal(page.status, 200);
  assert.equal(page.body, readFileSync(path.join(BUILD, 'web', 'index.html'), 'utf8'));
  const all = curl('/api/connections?since=0&limit=1000', { token: FULL });
  assert.equal(all.status, 200);
  const doc = JSON.parse(all.body);
  assert.equal(doc.count, 300);
  assert.equal(doc.connections[299].path, '/secret/path-299');
  assert.equal(Number(all.header('content-length')), Buffer.byteLength(all.body));
});

test('tokens: missing, wrong, clear and hashed, roles', async () => {
  const missing = await get('/api/stats');
  assert.equal(missing.status, 401);
  assert.equal(missing.header('www-authenticate'), 'Bearer realm="stormtap"');
  const wrong = await get('/metrics', 'not-a-token-at-all');
  assert.equal(wrong.status, 401);
  assert.equal(wrong.header('www-authenticate'), 'Bearer realm="stormtap", error="invalid_token"');
  // A page of another origin sees the refusal itself, and may read why.
  for (const r of [missing, wrong]) {
    assert.equal(r.header('access-control-allow-origin'), '*');
    assert.equal(r.header('access-control-allow-headers'), 'Content-Type, Authorization');
    assert.equal(r.header('access-control-expose-headers'), 'WWW-Authenticate, Retry-After');
  }
  await s.waitForLog(/^\[auth\] token no válido desde 127\.0\.0\.1 \(1 fallos en total\)$/);
  assert.equal((await get('/api/stats', FULL)).status, 200);
  assert.equal((await get('/metrics', FULL)).status, 200);
  // The hashed reader is public: statistics and metrics, and the records in
  // the public view (no address, path or user agent).
  assert.equal((await get('/metrics', PUBLIC)).status, 200);
  const pub = await get('/api/connections?since=0', PUBLIC);
  assert.equal(pub.status, 200);
  const records = JSON.parse(pub.body).connections;
  assert.ok(records.length > 0);
  for (const c of records) {
    assert.ok(!('ip' in c) && !('path' in c) && !('ua' in c), JSON.stringify(c));
  }
  assert.ok(!pub.body.includes('203.0.113.') && !pub.body.includes('/secret/'));
  const full = JSON.parse((await get('/api/connections?since=0', FULL)).body).connections;
  assert.equal(full.length, records.length);
  assert.ok(full.every((c) => c.ip.startsWith('203.0.113.')));
  // The path is read as the router reads it.
  assert.equal((await get('/%61pi/stats')).status, 401);
});

test('openssl s_client: TLS 1.1 refused, 1.2 and 1.3, ALPN, resumption', () => {
  const old = sClient(['-tls1_1', '-cipher', 'DEFAULT@SECLEVEL=0']);
  assert.notEqual(old.code, 0);
  assert.match(old.out, /alert protocol version/);
  for (const v of ['-tls1_2', '-tls1_3']) {
    const r = sClient([v, '-alpn', 'h2,http/1.1']);
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /Verify return code: 0 \(ok\)/);
    assert.match(r.out, /ALPN protocol: http\/1\.1/);
    assert.match(r.out, /HTTP\/1\.1 200 OK/);
    const sess = path.join(dir, `sess${v}`);
    sClient([v, '-sess_out', sess]);
    const again = sClient([v, '-sess_in', sess]);
    assert.match(again.out, /^Reused, TLSv1\.[23]/m, again.out);
  }
  assert.match(sClient(['-alpn', 'h2']).out, /No ALPN negotiated/);
});

test('garbage instead of a ClientHello is closed; the server goes on', async () => {
  const got = await rawRequest(s.port, 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n');
  assert.ok(!got.toString('latin1').includes('HTTP/1.1 200'));
  assert.equal((await get('/healthz')).status, 200);
});

test('SIGHUP: a revoked token is refused, a renewed pair is used, a broken one refused', async () => {
  writeTokens([`kiosk public sha256:${sha(PUBLIC)}`, `later full sha256:${sha(LATER)}`]);
  copyFileSync(path.join(dir, 'renewed.pem'), path.join(dir, 'cert.pem'));
  copyFileSync(path.join(dir, 'renewed.key'), path.join(dir, 'key.pem'));
  assert.equal(await reload(), `SIGHUP: recargado: certificado ${path.join(dir, 'cert.pem')}, tokens ${path.join(dir, 'tokens')} (2)`);
  assert.equal((await get('/api/stats', FULL)).status, 401);
  assert.equal((await get('/api/stats', LATER)).status, 200);
  assert.match(sClient([]).out, /subject=CN = renewed/);

  writeFileSync(path.join(dir, 'cert.pem'), 'not a certificate\n');
  appendFileSync(path.join(dir, 'tokens'), 'broken line\n');
  const line = await reload();
  assert.match(line, /^SIGHUP: recargado: nada; rechazado, se mantiene el anterior: no se puede cargar el certificado .*cert\.pem \(-tls-cert\): .*; archivo de tokens .*tokens \(-auth-file\), línea 3: se esperaban tres campos: NOMBRE ROL SECRETO$/);
  assert.match(sClient([]).out, /subject=CN = renewed/);
  assert.equal((await get('/api/stats', LATER)).status, 200);
});

test('wrong tokens from one address are slowed: 429 with Retry-After', async () => {
  // Five wrong tokens are free (two were sent above); after them each
  // failure holds the address back for a wait that doubles, so one of the
  // next few requests lands in a wait.
  const statuses = [];
  let slowed;
  for (let i = 0; i < 12 && !slowed; i++) {
    const r = await get('/api/stats', `wrong-${i}`);
    statuses.push(r.status);
    if (r.status === 429) slowed = r;
  }
  assert.ok(slowed, `no 429 in ${statuses}`);
  assert.deepEqual(statuses.slice(0, 4), [401, 401, 401, 401]);
  assert.ok(Number(slowed.header('retry-after')) >= 1);
  assert.equal(slowed.header('access-control-allow-origin'), '*');
  assert.equal((await get('/healthz')).status, 200);
});

test('start-up: one of the pair alone, a malformed token file', () => {
  const log = path.join(dir, 'a.log');
  const alone = runCli(['-log', log, '-tls-cert', path.join(dir, 'cert.pem')]);
  assert.equal(alone.code, 2);
  assert.equal(alone.stderr, 'error: -tls-cert necesita -tls-key (la clave privada)\n');
  writeFileSync(path.join(dir, 'bad-tokens'), `a full ${FULL}\nb admin ${FULL}x\n`);
  const bad = runCli(['-log', log, '-port', '1', '-auth-file', path.join(dir, 'bad-tokens')]);
  assert.equal(bad.code, 2);
  assert.match(bad.stderr, /archivo de tokens .*bad-tokens \(-auth-file\), línea 2: rol desconocido "admin" \(full o public\)\n$/);
});
