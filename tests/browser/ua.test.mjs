// The user-agent describer, evaluated in the page itself.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileURL, launch, newPage } from './lib.mjs';

const WIN_CHROME = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36';

// [user agent, description]
const CASES = [
  [WIN_CHROME, 'Chrome 130 · Windows 10/11'],
  [`${WIN_CHROME} Edg/130.0.0.0`, 'Edge 130 · Windows 10/11'],
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Safari/605.1.15', 'Safari 18.1 · macOS'],
  ['Mozilla/5.0 (iPhone; CPU iPhone OS 18_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 Mobile/15E148 Safari/604.1', 'Safari 18.1 · iOS 18.1'],
  ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1', 'Safari 17.0 · iPadOS 17.0'],
  ['Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Mobile Safari/537.36', 'Chrome 129 · Android 14'],
  ['Mozilla/5.0 (Linux; Android 13; SM-A536B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/26.0 Chrome/122.0.0.0 Mobile Safari/537.36', 'Samsung 26 · Android 13'],
  ['Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:132.0) Gecko/20100101 Firefox/132.0', 'Firefox 132 · Ubuntu'],
  ['Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko', 'IE 11 · Windows 7'],
  ['Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)', 'IE 6 · Windows'],
  ['Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)', 'Googlebot · bot'],
  ['Mozilla/5.0 (compatible; GOOGLEBOT/2.1; +http://www.google.com/bot.html)', 'GOOGLEBOT · bot'],
  ['curl/8.5.0', 'curl 8 · script'],
  ['python-requests/2.32.3', 'python-requests 2 · script'],
  ['Dalvik/2.1.0 (Linux; U; Android 11; Pixel 5 Build/RQ3A.210805.001.A1)', 'Dalvik 2 · Android'],
  ['curlie/1.7.2', 'curl · script'],
  ['Mozilla/5.0 (compatible; SomeCrawler/1.0; +https://example.com/about)', 'SomeCrawler'],
  ['Mozilla/5.0', 'Mozilla/5.0'],
  ['abcdefghijklmnopqrstuvwxyzabcdefghijklmn', 'abcdefghijklmnopqrstuvwx'],
  ['(nothing known here)', 'desconocido'],
  // Crawlers come before tools; the earliest crawler wins; whole words only.
  ['curl/8.5.0 (Googlebot/2.1)', 'Googlebot · bot'],
  ['Mozilla/5.0 (compatible; bingbot/2.0; like Googlebot)', 'bingbot · bot'],
  ['Mozilla/5.0 (compatible; NotGooglebotX/1.0)', 'NotGooglebotX'],
  ['Mozilla/5.0 (compatible; my_Googlebot/1.0)', 'my_Googlebot'],
  ['Mozilla/5.0 (compatible; GPTBot/1.2; +https://openai.com/gptbot)', 'GPTBot · bot'],
  // Tools: the name as written, digits only when present, case-insensitive.
  ['WGET/1.21.3', 'WGET 1 · script'],
  ['Java/17.0.2', 'Java 17 · script'],
  ['Go-http-client/2.0', 'Go-http-client 2 · script'],
  ['okhttp', 'okhttp · script'],
  // Chrome relatives before Chrome, CriOS before Safari, Safari needs Version/.
  [`${WIN_CHROME} OPR/106.0.0.0`, 'Opera 106 · Windows 10/11'],
  [`${WIN_CHROME} YaBrowser/24.1.0.0`, 'Yandex 24 · Windows 10/11'],
  [`${WIN_CHROME} Vivaldi/6.5.3206.55`, 'Vivaldi 6 · Windows 10/11'],
  ['Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Mobile Safari/537.36 EdgA/120.0.2210.115', 'Edge 120 · Android 10'],
  ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/120.0.6099.119 Mobile/15E148 Safari/604.1', 'Chrome 120 · iOS 17.1'],
  ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/121.0 Mobile/15E148 Safari/605.1.15', 'Firefox 121 · iOS 17.1'],
  ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)', 'macOS'],
  // Systems.
  ['Mozilla/5.0 (Windows NT 6.3; Win64; x64; rv:109.0) Gecko/20100101 Firefox/115.0', 'Firefox 115 · Windows 8.1'],
  ['Mozilla/5.0 (Windows Phone 10.0; Android 6.0.1) Edge/15.15063', 'Edge 15 · Windows'],
  ['Mozilla/5.0 (Linux; Android 8.1.0; Nexus 5X) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/90.0.4430.91 Mobile Safari/537.36', 'Chrome 90 · Android 8.1'],
  ['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36', 'Chrome 120 · ChromeOS'],
  ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/129.0.0.0 Safari/537.36', 'Chrome 129 · Linux'],
  ['Mozilla/5.0 (X11; Fedora; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0', 'Firefox 120 · Fedora'],
  ['Mozilla/5.0 (X11; FreeBSD amd64; rv:109.0) Gecko/20100101 Firefox/115.0', 'Firefox 115 · FreeBSD'],
  // The cut keeps whole characters.
  ['😀'.repeat(30), '😀'.repeat(24)],
];

// The ten agents of demo mode, in their order in the page.
const DEMO_DESCRIPTIONS = [
  'Chrome 130 · Windows 10/11', 'Edge 130 · Windows 10/11', 'Safari 18.1 · macOS',
  'Safari 18.1 · iOS 18.1', 'Chrome 129 · Android 14', 'Samsung 26 · Android 13',
  'Firefox 132 · Ubuntu', 'Googlebot · bot', 'curl 8 · script', 'python-requests 2 · script',
];

describe('user-agent describer', () => {
  let browser;
  let page;
  let errors;

  before(async () => {
    browser = await launch();
    ({ page, errors } = await newPage(browser.context));
    await page.goto(fileURL('demo'));
  });
  after(async () => { await browser?.close(); });

  test('parseUA and describeUA describe each agent', async () => {
    const got = await page.evaluate((cases) => cases.map(([ua]) => [parseUA(ua), describeUA(ua)]), CASES);
    CASES.forEach(([ua, want], i) => {
      assert.equal(got[i][0], want, `parseUA(${JSON.stringify(ua)})`);
      assert.equal(got[i][1], want, `describeUA(${JSON.stringify(ua)})`);
    });
  });

  test('the demo agents are described as listed', async () => {
    const got = await page.evaluate(() => DEMO_AGENTS.map(describeUA));
    assert.deepEqual(got, DEMO_DESCRIPTIONS);
  });

  test('a missing user agent is described and not cached', async () => {
    const got = await page.evaluate(() => {
      uaCache.clear();
      const texts = [undefined, null, ''].map(describeUA);
      return { texts, size: uaCache.size };
    });
    assert.deepEqual(got, { texts: ['sin user-agent', 'sin user-agent', 'sin user-agent'], size: 0 });
  });

  test('descriptions come from the cache, which stays bounded', async () => {
    const got = await page.evaluate(() => {
      uaCache.clear();
      uaCache.set('curl/1.0', 'cached');
      const fromCache = describeUA('curl/1.0');
      for (let i = 0; uaCache.size < 1001; i++) describeUA(`agent-${i}`);
      const full = uaCache.size;
      const again = describeUA('agent-5'); // already stored: no growth, no emptying
      const sizeAfterHit = uaCache.size;
      describeUA('one-more-agent');
      return { fromCache, full, again, sizeAfterHit, sizeAfterNew: uaCache.size, stored: uaCache.get('one-more-agent') };
    });
    assert.deepEqual(got, {
      fromCache: 'cached', full: 1001, again: 'agent-5', sizeAfterHit: 1001, sizeAfterNew: 1, stored: 'one-more-agent',
    });
  });

  test('the page reported no errors', () => {
    assert.deepEqual(errors, []);
  });
});
