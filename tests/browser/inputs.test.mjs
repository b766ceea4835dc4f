// What the page makes of the server's inputs and backlog: ?since=0 starts at
// the oldest buffered connection (a real stormtap after -from-start), and
// wall mode shows a log the server waits for on the LCD until it is
// followed; the default page does neither.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { accessLine, fakeApi, launch, newPage, pageValue, screenshot, waitFor } from './lib.mjs';
import { startServer, tempDir } from '../lib/server.mjs';

const until = (fn, what, timeout = 30000) => waitFor(fn, { timeout, what });
const EMPTY = { connections: [], next: 0, dropped: 0, pending: 0 };

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser?.close(); });

test('?since=0 after -from-start shows every buffered connection', async (t) => {
  const N = 60;
  const tmp = tempDir('stormtap-web-');
  t.after(tmp.cleanup);
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, Array.from({ length: N }, (_, i) => accessLine({ path: `/old/${i}` })).join('\n') + '\n');
  const s = await startServer(['-log', log, '-from-start']);
  t.after(() => s.stop());
  await until(async () => (await (await fetch(`${s.url}/api/stats`)).json()).store.buffered === N, 'the backlog read');

  const { page, errorsExcept } = await newPage(browser.context);
  t.after(() => page.close());
  const reads = [];
  const failed = [];
  page.on('request', (r) => { if (r.url().includes('/api/connections')) reads.push(new URL(r.url())); });
  page.on('response', (r) => { if (r.status() >= 400) failed.push(new URL(r.url()).pathname); });
  await page.goto(`${s.url}/?since=0&interval=250`);
  await until(async () => (await pageValue(page, 'stats.score')) === N && reads.length >= 3, 'the backlog on the page');
  assert.equal(await pageValue(page, 'stats.dropped'), 0);
  // The first read asks from the start under the page's name; the next ones
  // go on from the cursor the server gave.
  const client = reads[0].searchParams.get('client');
  assert.ok(client);
  assert.deepEqual([reads[0].searchParams.get('since'), reads[1].searchParams.get('since'), reads[1].searchParams.get('client')],
    ['0', String(N), client]);
  const st = await (await fetch(`${s.url}/api/stats`)).json();
  assert.deepEqual({ served: st.store.served, released: st.store.released }, { served: N, released: N });
  // The browser's own request for an icon aside, nothing failed.
  assert.deepEqual(failed.filter((p) => p !== '/favicon.ico'), []);
  assert.deepEqual(errorsExcept(/Failed to load resource: .* 404/), []);
});

test('without since the page starts live, as before', async () => {
  const { page, errors } = await newPage(browser.context);
  try {
    const api = await fakeApi(page, () => EMPTY);
    await page.goto(api.url('interval=250'));
    await until(() => api.requests.length >= 2, 'two reads');
    assert.deepEqual(api.requests.slice(0, 2).map((u) => u.searchParams.get('since')), [null, '0']);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// Statistics that report one log waiting while `waiting` is true, then
// following.
function inputsStats(state) {
  return () => ({
    version: 'test',
    inputs: [
      state.waiting
        ? { source: '/var/log/nginx/access.log', kind: 'file', state: 'waiting',
          reason: 'open /var/log/nginx/access.log: permission denied', since: '2026-12-17T09:00:00Z',
          lines: 0, unrecognised: 0, last_line: null }
        : { source: '/var/log/nginx/access.log', kind: 'file', state: 'following', reason: null,
          since: '2026-12-17T09:00:10Z', lines: 0, unrecognised: 0, last_line: null },
      { source: '-', kind: 'stdin', state: 'finished', reason: null, since: '2026-12-17T09:00:00Z',
        lines: 3, unrecognised: 0, last_line: '2026-12-17T09:00:00Z' },
    ],
  });
}

test('wall mode shows a waiting log on the LCD and clears it once the log is followed', async () => {
  const state = { waiting: true };
  const { page, errors } = await newPage(browser.context, { viewport: { width: 1280, height: 720 } });
  try {
    const api = await fakeApi(page, () => EMPTY, { stats: inputsStats(state) });
    await page.goto(api.url('wall=1&interval=250'));
    const lcd = () => pageValue(page, 'lcdLines.map((l) => l.text)');
    const shown = await until(async () => {
      const l = await lcd();
      return l[0] === 'log no disponible: /var/log/nginx/access.log' && l;
    }, 'the waiting log on the LCD');
    assert.equal(shown[1], 'open /var/log/nginx/access.log: permission denied');
    assert.match(shown[2] || '', /conn\/s/);
    await screenshot(page, 'wall-input-waiting-1280x720');
    state.waiting = false;
    // Asked again within 10 s in wall mode.
    await until(async () => (await lcd())[0]?.includes('conn/s'), 'the LCD cleared');
    assert.ok(api.statsRequests.length >= 2);
    assert.ok(!(await lcd()).some((l) => l.includes('no disponible')));
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('the default page asks the statistics once and shows no input', async () => {
  const { page, errors } = await newPage(browser.context);
  try {
    const api = await fakeApi(page, () => EMPTY, { stats: inputsStats({ waiting: true }) });
    await page.goto(api.url('interval=250'));
    await until(() => api.statsRequests.length >= 1 && api.requests.length >= 8, 'some reads');
    await page.waitForTimeout(500);
    assert.equal(api.statsRequests.length, 1);
    assert.deepEqual(await pageValue(page, 'waitingInputs'), []);
    assert.deepEqual(await pageValue(page, 'lcdLines'), []);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
