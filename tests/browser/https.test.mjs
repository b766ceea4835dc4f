// The page over HTTPS from the real server with access tokens: Chromium
// opens it with ?token=, the token leaves the address bar for the tab's
// session storage, every poll carries it and the traffic flies; a public
// reader's page gets the records without addresses or paths.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { accessLine, launch, newPage, waitFor } from './lib.mjs';
import { startServer, tempDir } from '../lib/server.mjs';

const FULL = 'browser-full-token-0123456789';
const PUBLIC = 'browser-public-token-98765';

let browser;
let tmp;
let s;
let log;
let origin;

before(async () => {
  tmp = tempDir('stormtap-https-');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { cwd: tmp.dir, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  writeFileSync(path.join(tmp.dir, 'tokens'), `wall full ${FULL}\nkiosk public ${PUBLIC}\n`);
  log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, '');
  s = await startServer(['-log', log, '-tls-cert', path.join(tmp.dir, 'cert.pem'), '-tls-key',
    path.join(tmp.dir, 'key.pem'), '-auth-file', path.join(tmp.dir, 'tokens')], { waitReady: false });
  await s.waitForLog(/escuchando en https:/);
  origin = `https://127.0.0.1:${s.port}`;
  // The certificate is its own issuer: the browser is told to take it.
  browser = await launch({ ignoreHTTPSErrors: true });
});

after(async () => {
  await browser?.close();
  if (s) await s.stop();
  tmp?.cleanup();
});

// Opens the page with a token in its address, in a context of its own, and
// records every API request with the status of its answer and its
// Authorization header.
async function openWithToken(token) {
  const context = await browser.newContext();
  const p = await newPage(context);
  const polls = [];
  p.page.on('response', async (res) => {
    const req = res.request();
    if (new URL(req.url()).pathname.startsWith('/api/')) {
      polls.push({ path: new URL(req.url()).pathname, status: res.status(), auth: await req.headerValue('authorization') });
    }
  });
  await p.page.goto(`${origin}/?token=${token}&interval=250`);
  await p.page.waitForFunction(() => typeof launch === 'function');
  // Every connection the page launches, as it launches it.
  await p.page.evaluate(() => {
    const launchOne = launch;
    window.launched = [];
    window.launch = (c) => { window.launched.push(c); return launchOne(c); };
  });
  return { ...p, context, polls };
}

// Appends lines until the page has launched n connections; their records.
async function launchedAfterTraffic(page, n, round) {
  return waitFor(async () => {
    appendFileSync(log, `${accessLine({ ip: `203.0.113.${round.next++ % 250}`, path: '/private/area' })}\n`);
    const got = await page.evaluate(() => window.launched);
    return got.length >= n ? got : null;
  }, { timeout: 30000, interval: 300, what: `${n} connections launched` });
}

test('the page over HTTPS with a full token: token out of the address bar, polls authorised, traffic drawn', async () => {
  const { page, context, errors, polls } = await openWithToken(FULL);
  try {
    assert.equal(page.url(), `${origin}/?interval=250`);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('stormtap.token')), FULL);
    const launched = await launchedAfterTraffic(page, 3, { next: 1 });
    assert.ok(launched.every((c) => c.ip.startsWith('203.0.113.') && c.path === '/private/area'), JSON.stringify(launched[0]));
    const connections = polls.filter((p) => p.path === '/api/connections');
    assert.ok(connections.length > 0);
    for (const p of polls) assert.deepEqual([p.status, p.auth], [200, `Bearer ${FULL}`], JSON.stringify(p));

    // A reload keeps the token from the session, not from the address.
    polls.length = 0;
    await page.reload();
    await page.waitForFunction(() => typeof launch === 'function');
    await waitFor(() => polls.some((p) => p.path === '/api/connections'), { timeout: 10000, what: 'a poll after the reload' });
    for (const p of polls) assert.deepEqual([p.status, p.auth], [200, `Bearer ${FULL}`], JSON.stringify(p));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a public token over HTTPS: the same traffic without addresses or paths', async () => {
  const { page, context, errors, polls } = await openWithToken(PUBLIC);
  try {
    assert.equal(page.url(), `${origin}/?interval=250`);
    const launched = await launchedAfterTraffic(page, 3, { next: 100 });
    for (const c of launched) {
      assert.ok(!('ip' in c) && !('path' in c) && !('ua' in c), JSON.stringify(c));
      assert.equal(c.status, 200);
    }
    assert.ok(polls.length > 0 && polls.every((p) => p.status === 200));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
