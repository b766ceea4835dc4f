// A page opened with filters in its address, on the real server: every poll
// carries them, only matching connections fly, and the filter is shown in
// the HUD and, in wall mode, on the server's LCD.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, newPage, startStormtap, waitFor } from './lib.mjs';

let browser;
let st;
before(async () => {
  browser = await launch();
  st = await startStormtap();
});
after(async () => {
  await browser?.close();
  await st?.stop();
});

const STATUSES = [200, 404, 500, 503, 301, 200];

test('a page opened with a filter draws only matching missiles and shows the filter', async () => {
  const { page, errors } = await newPage(browser.context);
  try {
    const polls = [];
    page.on('request', (r) => { if (r.url().includes('/api/connections')) polls.push(new URL(r.url())); });
    await page.goto(`${st.url}?wall=1&live=0&interval=250&status=5xx&method=GET,POST`);
    await page.waitForFunction(() => typeof launch === 'function' && typeof lcdLines === 'object');
    // Every connection the page launches, as it launches it.
    await page.evaluate(() => {
      const launchOne = launch;
      window.launched = [];
      window.launch = (c) => { window.launched.push(c); return launchOne(c); };
    });
    for (let round = 0; round < 4; round += 1) {
      st.append(...STATUSES.map((status, i) => ({
        status, method: i % 2 ? 'POST' : 'GET', ip: `203.0.113.${round * 10 + i}`,
      })), { status: 502, method: 'HEAD' });
      await page.waitForTimeout(300);
    }
    const got = await waitFor(() => page.evaluate(() => (window.launched.length >= 8 ? {
      launched: window.launched.map((c) => [c.status, c.method]),
      hud: document.getElementById('filter') ? document.getElementById('filterText').textContent : null,
      lcd: lcdLines.map((l) => l.text),
    } : null)), { timeout: 30000, what: 'eight matching missiles' });
    // 500 and 503 by GET or POST, four rounds: eight, and nothing else.
    assert.equal(got.launched.length, 8);
    for (const [status, method] of got.launched) {
      assert.ok(status >= 500 && status <= 599 && method !== 'HEAD', `${status} ${method}`);
    }
    assert.equal(got.hud, 'status=5xx method=GET,POST');
    assert.equal(got.lcd[1], 'filtro: status=5xx method=GET,POST');
    assert.ok(polls.length > 0);
    for (const u of polls) {
      assert.equal(u.searchParams.get('status'), '5xx');
      assert.equal(u.searchParams.get('method'), 'GET,POST');
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
  // Without parameters the HUD has no filter and the polls carry none.
  const plain = await newPage(browser.context);
  try {
    const polls = [];
    plain.page.on('request', (r) => { if (r.url().includes('/api/connections')) polls.push(r.url()); });
    await plain.page.goto(`${st.url}?interval=250`);
    await waitFor(() => polls.length > 0, { what: 'a poll' });
    assert.equal(await plain.page.evaluate(() => document.getElementById('filter')), null);
    assert.doesNotMatch(polls[0], /status=|method=/);
  } finally {
    await plain.page.close();
  }
});

test('a public record is labelled by its place and user-agent class; a virtual host joins the label', async () => {
  const { page, errors } = await newPage(browser.context);
  try {
    await page.goto(`${st.url}?interval=250`);
    await page.waitForFunction(() => typeof launch === 'function');
    const labels = await page.evaluate(() => [
      { status: 200, method: 'GET', geo: { cc: 'ES', city: 'Madrid' }, ua_class: 'bot', vhost: 'shop.example.com' },
      { status: 200, method: 'GET', geo: { cc: 'FR' }, ua_class: 'firefox' },
      { status: 200, method: 'GET', ip: '203.0.113.9', path: '/', ua: '', vhost: 'api.example.com' },
    ].map((c) => {
      launch(c);
      const m = missiles[missiles.length - 1];
      return [labelText(m), m.uaText];
    }));
    assert.deepEqual(labels, [
      ['Madrid @ shop.example.com', 'bot'],
      ['FR', 'Firefox'],
      ['203.0.113.9 @ api.example.com', 'sin user-agent'],
    ]);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
