// The static file tree over real HTTP: the page built into the binary, a
// -web directory (listing, redirects, ranges, conditional requests, HEAD)
// and request paths that try to leave the served directory.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { PAGE_FILE } from '../lib/page.mjs';
import { rawRequest, startServer, tempDir } from '../lib/server.mjs';

const MTIME = new Date('2023-11-14T22:13:20Z');
const MTIME_TEXT = 'Tue, 14 Nov 2023 22:13:20 GMT';
const SECRET = 'top-secret-outside-the-web-dir';

// Splits a raw HTTP/1.1 reply into status, lower-cased headers and body.
function parseRaw(buf) {
  const text = buf.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  assert.ok(end > 0, `no header end in ${JSON.stringify(text)}`);
  const [statusLine, ...lines] = text.slice(0, end).split('\r\n');
  const headers = {};
  for (const l of lines) {
    const i = l.indexOf(':');
    headers[l.slice(0, i).toLowerCase()] = l.slice(i + 1).trim();
  }
  return { status: Number(statusLine.split(' ')[1]), headers, body: text.slice(end + 4) };
}

const rawGet = async (s, target, extra = '') =>
  parseRaw(await rawRequest(s.port, `GET ${target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n${extra}\r\n`));

// A temp dir with an access log, a web dir inside it and a secret file next
// to the web dir, so that a path escaping the web dir would find it.
async function webServer(t) {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, '');
  writeFileSync(path.join(tmp.dir, 'secret.txt'), SECRET);
  const web = path.join(tmp.dir, 'web');
  mkdirSync(path.join(web, 'docs'), { recursive: true });
  writeFileSync(path.join(web, 'digits.txt'), '0123456789');
  writeFileSync(path.join(web, 'a&b.txt'), 'amp');
  writeFileSync(path.join(web, 'docs', 'guide.md'), '# guide\n');
  for (const p of ['digits.txt', 'a&b.txt', 'docs/guide.md', 'docs', '.']) utimesSync(path.join(web, p), MTIME, MTIME);
  const s = await startServer(['-log', log, '-web', web]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, web, tmp: tmp.dir };
}

test('the built-in page at "/"', async (t) => {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, '');
  const s = await startServer(['-log', log]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });

  const page = readFileSync(PAGE_FILE);
  const res = await fetch(`${s.url}/`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(res.headers.get('content-length'), String(statSync(PAGE_FILE).size));
  assert.equal(res.headers.get('last-modified'), null);
  assert.equal(res.headers.get('accept-ranges'), 'bytes');
  assert.ok(Buffer.from(await res.arrayBuffer()).equals(page));
  // Its icon is inline, so browsers ask for no /favicon.ico (which is a 404).
  assert.match(page.toString('utf8'), /<link rel="icon" href="data:image\/svg\+xml,[^"]+">/);

  const idx = await fetch(`${s.url}/index.html?x=1`, { redirect: 'manual' });
  assert.equal(idx.status, 301);
  assert.equal(idx.headers.get('location'), './?x=1');

  const head = await fetch(`${s.url}/`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-length'), String(page.length));

  const missing = await fetch(`${s.url}/api/stats/`);
  assert.equal(missing.status, 404);
  assert.equal(await missing.text(), '404 page not found\n');
});

test('a -web directory: listing, redirects, HEAD and conditional requests', async (t) => {
  const { s, web } = await webServer(t);

  const list = await fetch(`${s.url}/`);
  assert.equal(list.status, 200);
  assert.equal(list.headers.get('content-type'), 'text/html; charset=utf-8');
  assert.equal(list.headers.get('last-modified'), MTIME_TEXT);
  assert.equal(await list.text(),
    '<!doctype html>\n<meta name="viewport" content="width=device-width">\n<pre>\n' +
    '<a href="a&b.txt">a&amp;b.txt</a>\n<a href="digits.txt">digits.txt</a>\n<a href="docs/">docs/</a>\n</pre>\n');

  const docs = await fetch(`${s.url}/docs?v=2`, { redirect: 'manual' });
  assert.equal(docs.status, 301);
  assert.equal(docs.headers.get('location'), 'docs/?v=2');
  assert.match(await (await fetch(`${s.url}/docs/`)).text(), /<a href="guide.md">guide.md<\/a>/);

  const trailing = await fetch(`${s.url}/digits.txt/`, { redirect: 'manual' });
  assert.equal(trailing.status, 301);
  assert.equal(trailing.headers.get('location'), '../digits.txt');

  const file = await fetch(`${s.url}/digits.txt`);
  assert.equal(file.status, 200);
  assert.equal(await file.text(), '0123456789');
  assert.equal(file.headers.get('content-type'), 'text/plain; charset=utf-8');
  assert.equal(file.headers.get('last-modified'), MTIME_TEXT);
  assert.equal(file.headers.get('etag'), null);

  const head = await rawRequest(s.port, 'HEAD /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n');
  const h = parseRaw(head);
  assert.equal(h.status, 200);
  assert.equal(h.headers['content-length'], '10');
  assert.equal(h.body, '');

  for (const target of ['/digits.txt', '/']) {
    const nm = await rawGet(s, target, `If-Modified-Since: ${MTIME_TEXT}\r\n`);
    assert.equal(nm.status, 304, target);
    assert.equal(nm.headers['content-type'], undefined, target);
    assert.equal(nm.body, '', target);
    const older = await fetch(`${s.url}${target}`, { headers: { 'If-Modified-Since': 'Tue, 14 Nov 2023 22:13:19 GMT' } });
    assert.equal(older.status, 200, target);
  }
  const nm = await rawGet(s, '/digits.txt', `If-Modified-Since: ${MTIME_TEXT}\r\n`);
  // A 304 carries no length of its own (it would have to be the full file's).
  assert.ok(nm.headers['content-length'] === undefined || nm.headers['content-length'] === '10', nm.headers['content-length']);

  // Changes in the directory show at once.
  writeFileSync(path.join(web, 'new.txt'), 'fresh');
  assert.equal(await (await fetch(`${s.url}/new.txt`)).text(), 'fresh');
});

test('byte ranges on a -web file', async (t) => {
  const { s } = await webServer(t);
  const get = (range) => fetch(`${s.url}/digits.txt`, { headers: { Range: range } });

  const one = await get('bytes=3-5');
  assert.equal(one.status, 206);
  assert.equal(one.headers.get('content-range'), 'bytes 3-5/10');
  assert.equal(await one.text(), '345');

  const multi = await get('bytes=0-1,-2');
  assert.equal(multi.status, 206);
  const m = /^multipart\/byteranges; boundary=(\w+)$/.exec(multi.headers.get('content-type'));
  assert.ok(m, multi.headers.get('content-type'));
  const b = m[1];
  const ct = 'Content-Type: text/plain; charset=utf-8';
  assert.equal(await multi.text(),
    `--${b}\r\nContent-Range: bytes 0-1/10\r\n${ct}\r\n\r\n01\r\n--${b}\r\nContent-Range: bytes 8-9/10\r\n${ct}\r\n\r\n89\r\n--${b}--\r\n`);

  const bad = await get('lines=1-2');
  assert.equal(bad.status, 416);
  assert.equal(await bad.text(), 'invalid range\n');

  const none = await get('bytes=50-60');
  assert.equal(none.status, 416);
  assert.equal(none.headers.get('content-range'), 'bytes */10');
  assert.equal(await none.text(), 'invalid range: failed to overlap\n');

  const whole = await get('bytes=0-9,0-9');
  assert.equal(whole.status, 200);
  assert.equal(await whole.text(), '0123456789');

  const ifRange = await fetch(`${s.url}/digits.txt`, { headers: { Range: 'bytes=0-0', 'If-Range': 'Mon, 13 Nov 2023 00:00:00 GMT' } });
  assert.equal(ifRange.status, 200);
});

test('request paths never leave the -web directory', async (t) => {
  const { s } = await webServer(t);
  const cases = [
    ['/../secret.txt', 301, '/secret.txt'],
    ['/../../etc/passwd', 301, '/etc/passwd'],
    ['/%2e%2e/%2e%2e/etc/passwd', 301, '/etc/passwd'],
    ['/%2E%2E/secret.txt', 301, '/secret.txt'],
    ['/..%2f..%2fetc/passwd', 301, '/etc/passwd'],
    ['/docs/..%2f..%2fsecret.txt', 301, '/secret.txt'],
    ['/a%00b', 404, null],
    ['/..%00/secret.txt', 404, null],
    ['/..\\..\\etc\\passwd', 404, null],
    ['/docs\\..\\..\\secret.txt', 404, null],
    ['/%5c..%5csecret.txt', 404, null],
  ];
  for (const [target, status, location] of cases) {
    const r = await rawGet(s, target);
    assert.equal(r.status, status, target);
    if (location) assert.equal(r.headers.location, location, target);
    assert.ok(!r.body.includes(SECRET) && !r.body.includes('root:'), target);
    if (location) {
      const next = await rawGet(s, location);
      assert.equal(next.status, 404, `${target} -> ${location}`);
      assert.equal(next.body, '404 page not found\n');
    }
  }
});

test('the target "*" is refused for GET and HEAD', async (t) => {
  const { s } = await webServer(t);
  for (const method of ['GET', 'HEAD']) {
    // No "Connection: close" from us: the reply itself must end the connection.
    const r = parseRaw(await rawRequest(s.port, `${method} * HTTP/1.1\r\nHost: x\r\n\r\n`, { quietMs: 3000 }));
    assert.equal(r.status, 400, method);
    assert.equal(r.headers.connection, 'close', method);
    assert.equal(r.body, '', method);
  }
});
