// The handler tree and the JSON API over real HTTP: CORS, OPTIONS, the method
// filter, cursor reads driven by lines appended to a real log file, and the
// exact bytes of both JSON documents.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { rawRequest, startServer, tempDir, waitFor } from '../lib/server.mjs';

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, OPTIONS',
  'access-control-allow-headers': 'Content-Type',
};

function assertCors(res, what) {
  for (const [k, v] of Object.entries(CORS)) assert.equal(res.headers.get(k), v, `${what}: ${k}`);
}

function assertNoCors(res, what) {
  for (const k of Object.keys(CORS)) assert.equal(res.headers.get(k), null, `${what}: ${k}`);
}

let lineNo = 0;
function logLine(ip = '198.51.100.1') {
  lineNo += 1;
  return `${ip} - - [14/Jun/2025:10:15:02 +0200] "GET /n/${lineNo} HTTP/1.1" 200 100 "-" "t"\n`;
}

// A server on a log file of its own; the file starts with the given text.
async function serverWithLog(t, content = '', args = [], opts = {}) {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, content);
  const s = await startServer(['-log', log, '-poll', '20ms', ...args], opts);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, log };
}

async function getJSON(s, query) {
  const res = await fetch(`${s.url}/api/connections${query}`);
  assert.equal(res.status, 200, query);
  return res.json();
}

test('CORS headers, OPTIONS and the method filter', async (t) => {
  const { s } = await serverWithLog(t);

  const health = await fetch(`${s.url}/healthz`);
  assert.equal(health.status, 200);
  assert.equal(await health.text(), 'ok');
  assertCors(health, 'healthz');
  const headHealth = await fetch(`${s.url}/healthz`, { method: 'HEAD' });
  assert.equal(headHealth.status, 200);
  assert.equal(headHealth.headers.get('content-length'), '2');
  assert.equal(await headHealth.text(), '');

  const post = await fetch(`${s.url}/api/stats`, { method: 'POST', body: 'x' });
  assert.equal(post.status, 405);
  assert.equal(post.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(post.headers.get('x-content-type-options'), 'nosniff');
  assert.equal(post.headers.get('allow'), null);
  assertCors(post, 'POST');
  const body = Buffer.from(await post.arrayBuffer());
  assert.equal(body.length, 21);
  assert.equal(body.toString('utf8'), 'método no permitido\n');

  // fetch would upper-case the method, so send it by hand.
  const lower = (await rawRequest(s.port, 'get /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')).toString('utf8');
  assert.match(lower, /^HTTP\/1\.1 405 /);
  assert.match(lower, /\r\n\r\nmétodo no permitido\n$/);

  const opt = await fetch(`${s.url}/no/such/path`, { method: 'OPTIONS' });
  assert.equal(opt.status, 204);
  assert.equal(await opt.text(), '');
  assertCors(opt, 'OPTIONS');

  const notFound = await fetch(`${s.url}/api/stats/`);
  assert.equal(notFound.status, 404);
  assert.equal(await notFound.text(), '404 page not found\n');
  assertCors(notFound, '404');

  const redirect = await fetch(`${s.url}/api//stats?x=1`, { redirect: 'manual' });
  assert.equal(redirect.status, 301);
  assert.equal(redirect.headers.get('location'), '/api/stats?x=1');
  assertCors(redirect, '301');

  const bad = [
    ['?since=-1', 'since inválido\n'],
    ['?since=abc', 'since inválido\n'],
    ['?since=9223372036854775808', 'since inválido\n'],
    [`?client=${'x'.repeat(65)}`, 'client demasiado largo (máx. 64)\n'],
    [`?client=${'%C3%A9'.repeat(32)}z`, 'client demasiado largo (máx. 64)\n'],
    [`?client=${'x'.repeat(65)}&since=abc`, 'since inválido\n'],
  ];
  for (const [q, text] of bad) {
    const res = await fetch(`${s.url}/api/connections${q}`);
    assert.equal(res.status, 400, q);
    assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8', q);
    assert.equal(await res.text(), text, q);
    assertCors(res, q);
  }
  // None of the refused reads registered a reader.
  const stats = await (await fetch(`${s.url}/api/stats`)).json();
  assert.equal(stats.store.clients, 0);
});

test('-no-web with -cors "": OPTIONS still 204, no CORS headers anywhere', async (t) => {
  const { s } = await serverWithLog(t, '', ['-no-web', '-cors', '']);
  const opt = await fetch(`${s.url}/no/such/path`, { method: 'OPTIONS' });
  assert.equal(opt.status, 204);
  assert.equal(await opt.text(), '');
  assertNoCors(opt, 'OPTIONS');
  for (const [p, status] of [['/', 404], ['/api/stats/', 404], ['/api/stats', 200], ['/api/connections', 200]]) {
    const res = await fetch(`${s.url}${p}`);
    assert.equal(res.status, status, p);
    assertNoCors(res, p);
    if (status === 404) assert.equal(await res.text(), '404 page not found\n');
  }
  const post = await fetch(`${s.url}/healthz`, { method: 'DELETE' });
  assert.equal(post.status, 405);
  assertNoCors(post, 'DELETE');
});

test('OPTIONS answers 204 with CORS headers under -no-web', async (t) => {
  const { s } = await serverWithLog(t, '', ['-no-web']);
  const opt = await fetch(`${s.url}/anything/at/all?q=1`, { method: 'OPTIONS' });
  assert.equal(opt.status, 204);
  assert.equal(await opt.text(), '');
  assertCors(opt, 'OPTIONS -no-web');
});

test('cursor reads: start live, resume, since, limit, pending, HEAD and reset', async (t) => {
  const { s, log } = await serverWithLog(t, logLine() + logLine());
  // Two lines existed before start-up: they are not read.
  let r = await getJSON(s, '?client=tab');
  assert.deepEqual(r.connections, []);
  assert.equal(r.count, 0);
  assert.equal(r.next, 0);

  appendFileSync(log, logLine('192.0.2.1') + logLine('192.0.2.2') + logLine('192.0.2.3'));
  // Anonymous reads with a cursor move nothing; wait until all three are in.
  await waitFor(async () => (await getJSON(s, '?since=0')).count === 3, { what: 'three records' });

  // The named reader resumes from its remembered cursor.
  r = await getJSON(s, '?client=tab');
  assert.deepEqual(r.connections.map((c) => c.ip), ['192.0.2.1', '192.0.2.2', '192.0.2.3']);
  assert.deepEqual([r.count, r.dropped, r.next, r.pending, r.reset], [3, 0, 3, 0, false]);

  for (let i = 4; i <= 8; i++) appendFileSync(log, logLine(`192.0.2.${i}`));
  await waitFor(async () => (await getJSON(s, '?since=3')).count === 5, { what: 'five more records' });

  // since= counts as no cursor: the remembered one is used, capped by limit.
  r = await getJSON(s, '?client=tab&since=&limit=2');
  assert.deepEqual(r.connections.map((c) => c.ip), ['192.0.2.4', '192.0.2.5']);
  assert.deepEqual([r.count, r.next, r.pending], [2, 5, 3]);

  // "+" in a query is a space; an escaped plus sign and leading zeros are read.
  r = await getJSON(s, '?since=%2B6&limit=abc');
  assert.deepEqual([r.count, r.next], [2, 8]);
  r = await getJSON(s, '?since=007&limit=-3');
  assert.deepEqual([r.count, r.next], [1, 8]);

  // HEAD reads like GET: the reader's cursor moves to the end.
  const head = await fetch(`${s.url}/api/connections?client=tab`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(await head.text(), '');
  r = await getJSON(s, '?client=tab');
  assert.deepEqual([r.count, r.next, r.pending], [0, 8, 0]);

  // Every record has now been read by every remembered reader and is released:
  // a reader starting from 0 learns it missed them.
  r = await getJSON(s, '?since=0');
  assert.deepEqual([r.count, r.dropped, r.next], [0, 8, 8]);

  // A cursor from a previous run of the server is moved back to the end.
  r = await getJSON(s, '?client=other&since=500');
  assert.deepEqual([r.count, r.next, r.reset], [0, 8, true]);

  const stats = await (await fetch(`${s.url}/api/stats`)).json();
  assert.deepEqual(
    [stats.store.total, stats.store.released, stats.store.clients, stats.store.last_seq],
    [8, 8, 2, 8],
  );
});

test('JSON bytes of a record: offset kept, HTML characters escaped', async (t) => {
  const line = '203.0.113.9 - - [14/Jun/2025:10:15:02 +0530] "GET /x?<script>a&b</script> HTTP/1.1" 404 1234 "-" "Mozilla/5.0 (X11) caf\u00e9"\n'
    + '203.0.113.10 - - [14/Jun/2025:10:15:03.25 -0000] "" 408 - "-" "-"\n';
  const { s } = await serverWithLog(t, line, ['-from-start'], { env: { TZ: 'Asia/Kolkata' } });
  let res;
  await waitFor(async () => {
    res = await fetch(`${s.url}/api/connections?since=0`);
    const text = await res.clone().text();
    return text.includes('"count":2');
  }, { what: 'both records' });
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assertCors(res, 'connections');
  const body = Buffer.from(await res.arrayBuffer()).toString('utf8');
  const want = '{"connections":['
    + '{"ip":"203.0.113.9","time":"2025-06-14T10:15:02+05:30","method":"GET",'
    + '"path":"/x?\\u003cscript\\u003ea\\u0026b\\u003c/script\\u003e","status":404,"bytes":1234,'
    + '"ua":"Mozilla/5.0 (X11) caf\u00e9"},'
    + '{"ip":"203.0.113.10","time":"2025-06-14T10:15:03.25Z","status":408,"bytes":0}'
    + '],"count":2,"dropped":0,"next":2,"pending":0,"reset":false,"server_time":"';
  assert.equal(body.slice(0, want.length), want);
  // server_time is in the process's zone.
  assert.match(body.slice(want.length), /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+05:30"\}\n$/);
});

test('statistics document', async (t) => {
  const { s, log } = await serverWithLog(t, logLine() + logLine() + logLine(), ['-from-start', '-max-conns', '100']);
  await waitFor(async () => (await (await fetch(`${s.url}/api/stats`)).json()).store.total === 3, { what: 'three lines' });
  const res = await fetch(`${s.url}/api/stats?whatever=1`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'application/json; charset=utf-8');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assertCors(res, 'stats');
  const body = await res.text();
  const esc = JSON.stringify(log);
  const m = body.match(/^\{"heap_mb":(\d+(?:\.\d+)?(?:e-\d+)?),"logs":(.*),"store":(\{.*\}),"version":"2026\.11\.03","inputs":(\[.*\])\}\n$/);
  assert.ok(m, body);
  assert.ok(Number(m[1]) > 0, 'heap in use');
  assert.equal(m[2], `[${esc}]`);
  assert.equal(m[3], '{"buffered":3,"capacity":100,"first_seq":1,"last_seq":3,"total":3,'
    + '"served":0,"released":0,"dropped_total":0,"clients":0}');
  const [input] = JSON.parse(m[4]);
  assert.deepEqual(Object.keys(input), ['source', 'kind', 'state', 'reason', 'since', 'lines', 'unrecognised', 'last_line']);
  assert.deepEqual({ ...input, since: undefined, last_line: undefined },
    { source: log, kind: 'file', state: 'following', reason: null, since: undefined, lines: 3, unrecognised: 0, last_line: undefined });
});
