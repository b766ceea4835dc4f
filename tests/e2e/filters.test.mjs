// Filters on /api/connections and the public view (-public) with the real
// binary: each filter against an independent filter of the JSON records, a
// named reader whose cursor passes over what does not match, and the public
// view read under real traffic with no address, path or user agent in any
// byte. The user agents' classes are held to the page's own rules.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { startServer, tempDir, waitFor } from '../lib/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

let dbs;
const cityDb = () => path.join(dbs.dir, 'city.mmdb');
before(() => {
  dbs = tempDir('stormtap-filters-db-');
  const r = spawnSync('perl', [path.join(root, 'tools/make-geoip-db.pl'),
    path.join(root, 'tests/data/geoip/city.json'), cityDb()], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
});
after(() => dbs.cleanup());

// The page's description of a user agent, from web/src/ua.js itself, with
// the page's Spanish words (web/src/i18n.js, over a document with no markup).
const describeUA = (() => {
  const ctx = vm.createContext({
    CONFIG: { LANG: 'es' },
    document: { documentElement: {}, querySelectorAll: () => [] },
  });
  const src = (name) => readFileSync(path.join(root, 'web/src', name), 'utf8');
  vm.runInContext(`${src('i18n.js')}\n${src('ua.js')}\n;globalThis.describeUA = describeUA;`, ctx);
  return ctx.describeUA;
})();

// The class the page's description implies.
function pageClass(ua) {
  if (!ua) return undefined;
  const d = describeUA(ua);
  if (d.endsWith(' · bot')) return 'bot';
  if (d.endsWith(' · script')) return 'script';
  const first = d.split(' · ')[0];
  const families = { Edge: 'edge', Opera: 'opera', Samsung: 'samsung', Yandex: 'yandex', Vivaldi: 'vivaldi',
    Firefox: 'firefox', Chrome: 'chrome', Safari: 'safari', IE: 'ie' };
  const family = families[first.split(' ')[0]];
  if (family && / \d/.test(first)) return family;
  if (/bot|crawl|spider|slurp/i.test(first)) return 'bot';
  return 'other';
}

const UAS = [
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36',
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.0.0',
  'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0',
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Safari/605.1.15',
  'Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)',
  'Mozilla/5.0 (compatible; bingbot/2.0)',
  'curl/8.5.0',
  'python-requests/2.31.0',
  'Dalvik/2.1.0 (Linux; U; Android 13)',
  'Mozilla/5.0 (Linux; Android 13; SM-S918B) SamsungBrowser/23.0 Chrome/115.0 Mobile Safari/537.36',
  'SiteCrawler/3.1 (+https://crawler.example)',
  'Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)',
  'AgentSmith/9',
  '-',
];
const IPS = ['203.0.113.7', '203.0.113.99', '198.51.100.5', '198.51.100.77', '198.51.100.200', '192.0.2.1',
  '10.1.2.3', '2001:db8:1::5', '2001:db8:1:2:8000::1', '2001:db8:ffff::1'];
const METHODS = ['GET', 'GET', 'POST', 'HEAD', 'DELETE'];
const STATUSES = [200, 200, 204, 301, 404, 403, 500, 503];
const PATHS = ['/', '/api/users', '/api/orders/12', '/shop/cart', '/static/app.css', '/café', '/search?q=x'];

// Line n, drawn from the tables by a fixed sequence; its time is n seconds
// after a base, so that a record's time says which line it was.
function line(n, { ip, path: p } = {}) {
  const pick = (t, k) => t[(n * k + Math.floor(n / t.length)) % t.length];
  const t = new Date(Date.UTC(2025, 5, 14, 8, 0, 0) + n * 1000);
  const stamp = `${String(t.getUTCDate()).padStart(2, '0')}/Jun/2025:${String(t.getUTCHours()).padStart(2, '0')}:`
    + `${String(t.getUTCMinutes()).padStart(2, '0')}:${String(t.getUTCSeconds()).padStart(2, '0')} +0000`;
  return `${ip ?? pick(IPS, 7)} - - [${stamp}] "${pick(METHODS, 3)} ${p ?? pick(PATHS, 5)} HTTP/1.1" `
    + `${pick(STATUSES, 11)} ${n} "https://ref.example/from/${n}" "${pick(UAS, 13)}"\n`;
}
const lines = (from, to, opts) => Array.from({ length: to - from + 1 }, (_, i) => line(from + i, opts?.(from + i))).join('');

async function serverWithLog(t, content, args) {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, content);
  const s = await startServer(['-log', log, '-poll', '20ms', '-from-start', '-geoip', cityDb(), ...args]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, log };
}

async function get(s, query) {
  const res = await fetch(`${s.url}/api/connections?${query}`);
  return { status: res.status, text: await res.text() };
}

async function getDoc(s, query) {
  const r = await get(s, query);
  assert.equal(r.status, 200, `${query}: ${r.text}`);
  return JSON.parse(r.text);
}

async function waitTotal(s, n) {
  await waitFor(async () => (await (await fetch(`${s.url}/api/stats`)).json()).store.total >= n, { what: `${n} lines` });
}

// The oracle: the filters over a record as JSON.
function blockList(blocks) {
  const list = new net.BlockList();
  for (const b of blocks.split(',')) {
    const [addr, bits] = b.split('/');
    const type = net.isIPv4(addr) ? 'ipv4' : 'ipv6';
    if (bits === undefined) list.addAddress(addr, type);
    else list.addSubnet(addr, Number(bits), type);
  }
  return list;
}

function oracle(query) {
  const p = new URLSearchParams(query);
  const checks = [];
  if (p.get('status')) {
    const items = p.get('status').split(',');
    checks.push((r) => items.some((v) => (/x/i.test(v) ? Math.floor(r.status / 100) === Number(v[0]) : r.status === Number(v))));
  }
  if (p.get('method')) {
    const m = p.get('method').toUpperCase().split(',');
    checks.push((r) => m.includes(r.method ?? ''));
  }
  if (p.get('cc')) {
    const cc = p.get('cc').toUpperCase().split(',');
    checks.push((r) => cc.includes(r.geo?.cc));
  }
  if (p.get('path')) {
    const v = p.get('path');
    if (v.startsWith('~')) {
      const re = new RegExp(v.slice(1));
      checks.push((r) => re.test(r.path ?? ''));
    } else {
      checks.push((r) => (r.path ?? '').startsWith(v));
    }
  }
  if (p.get('ip')) {
    const list = blockList(p.get('ip'));
    checks.push((r) => net.isIP(r.ip) !== 0 && list.check(r.ip, net.isIPv4(r.ip) ? 'ipv4' : 'ipv6'));
  }
  if (p.get('bot')) {
    const want = p.get('bot') === '1';
    checks.push((r) => ['bot', 'script'].includes(pageClass(r.ua)) === want);
  }
  return (r) => checks.every((c) => c(r));
}

const FILTERS = [
  'status=5xx', 'status=4xx,5xx', 'status=404', 'status=2XX,301', 'method=GET,POST', 'method=delete',
  'cc=ES', 'cc=jp,US', 'path=/api/', 'path=/caf%C3%A9', 'path=~%5E/api/(users|orders)', 'path=~%5C.css%24',
  'ip=203.0.113.0/24', 'ip=198.51.100.77', 'ip=198.51.100.0/25', 'ip=2001:db8:1::/48', 'ip=2001:db8:1:2:8000::/65',
  'ip=2001:db8::/32,10.0.0.0/8', 'bot=1', 'bot=0', 'status=2xx&method=GET&cc=ES,JP&bot=0',
  'status=5xx&path=/api/&ip=203.0.113.0/24', 'method=PATCH', 'status=',
];

test('filters agree with an oracle over the JSON records; the cursor passes over every record read', async (t) => {
  const { s, log } = await serverWithLog(t, lines(1, 1200), ['-max-conns', '1000']);
  await waitTotal(s, 1200);
  const all = await getDoc(s, 'since=0');
  assert.equal(all.count, 1000);
  assert.equal(all.dropped, 200);
  const bySeq = new Map(all.connections.map((r, i) => [201 + i, r]));
  for (const f of FILTERS) {
    const doc = await getDoc(s, `since=0&${f}`);
    const want = all.connections.filter(oracle(f));
    assert.deepEqual(doc.connections, want, f);
    assert.equal(doc.count, want.length, f);
    assert.equal(doc.next, 1200, f);
    assert.equal(doc.dropped, 200, f);
    assert.equal(doc.pending, 0, f);
    if (f !== 'status=' && f !== 'method=PATCH') assert.ok(want.length > 0 && want.length < 1000, `${f}: ${want.length}`);
  }
  // An unfiltered answer is byte for byte what it was, empty filters or not.
  const plain = await get(s, 'since=0');
  const empties = await get(s, 'since=0&status=&ip=&path=&bot=');
  const strip = (x) => x.replace(/"server_time":"[^"]*"/, '');
  assert.equal(strip(empties.text), strip(plain.text));
  // With limit, a filtered read stops after the limit-th match.
  const five = await getDoc(s, 'since=0&status=5xx&limit=5');
  assert.deepEqual(five.connections, all.connections.filter(oracle('status=5xx')).slice(0, 5));
  assert.deepEqual(bySeq.get(five.next), five.connections[4]);

  // A named reader with a filter: its cursor moves over what does not match,
  // so across wraps it misses nothing and repeats nothing.
  const f = 'status=4xx,5xx&bot=0';
  const got = [];
  let dropped = 0;
  let doc = await getDoc(s, `client=wall&since=0&limit=40&${f}`);
  for (;;) {
    got.push(...doc.connections);
    dropped += doc.dropped;
    if (doc.pending === 0) break;
    doc = await getDoc(s, `client=wall&limit=40&${f}`);
  }
  assert.equal(doc.next, 1200);
  appendFileSync(log, lines(1201, 1400));
  await waitTotal(s, 1400);
  const later = await getDoc(s, 'since=0');
  // (What every named reader has passed is released: count from the end.)
  later.connections.forEach((r, i) => bySeq.set(later.next - later.count + 1 + i, r));
  do {
    doc = await getDoc(s, `client=wall&limit=40&${f}`);
    got.push(...doc.connections);
    dropped += doc.dropped;
  } while (doc.pending > 0);
  assert.equal(doc.next, 1400);
  assert.equal(dropped, 200);
  const want = [];
  for (let n = 201; n <= 1400; n += 1) if (oracle(f)(bySeq.get(n))) want.push(bySeq.get(n));
  assert.deepEqual(got, want);

  // Bad values: 400, the parameter named.
  for (const [q, msg] of [
    ['status=5x', 'status inválido (5xx, 4xx,5xx o 404)'],
    ['ip=203.0.113.0/40', 'ip inválido (una dirección o un bloque CIDR)'],
    ['path=~a(', 'path inválido (expresión RE2: missing ): a()'],
    ['bot=si', 'bot inválido (0 o 1)'],
    ['cc=ESP', 'cc inválido (códigos de país: ES,FR)'],
  ]) {
    const r = await get(s, q);
    assert.equal(r.status, 400, q);
    assert.equal(r.text, `${msg}\n`, q);
  }
});

test('the public view holds no address, path or user agent in any byte, under real traffic', async (t) => {
  // Every line has an address, path and referrer of its own.
  const ipOf = (n) => (n % 3 === 0 ? `2001:db8:1::${(n % 4000).toString(16)}` : `203.0.113.${n % 250}`);
  const own = (n) => ({ ip: n % 5 === 0 ? `198.51.100.${n % 200}` : ipOf(n), path: `/private/u${n}x/profile` });
  const { s, log } = await serverWithLog(t, lines(1, 300, own), ['-max-conns', '400', '-public']);
  await waitTotal(s, 300);
  const answers = [];
  const records = [];
  let cursor = null;
  for (let round = 0; round < 12; round += 1) {
    appendFileSync(log, lines(301 + round * 50, 350 + round * 50, own));
    for (const q of ['since=0', 'client=public-wall&limit=70', 'since=0&status=4xx,5xx&bot=0&cc=ES,US',
      'since=0&limit=10&method=GET']) {
      const r = await get(s, q);
      assert.equal(r.status, 200, q);
      answers.push(r.text);
      if (q.startsWith('client')) {
        const doc = JSON.parse(r.text);
        records.push(...doc.connections);
        cursor = doc.next;
      }
    }
  }
  await waitTotal(s, 900);
  const all = answers.join('');
  const ua = new Set(UAS.filter((u) => u !== '-'));
  for (let n = 1; n <= 900; n += 1) {
    const { ip, path: p } = own(n);
    assert.ok(!all.includes(`"${ip}"`) && !all.includes(ip), `address of line ${n}`);
    assert.ok(!all.includes(`u${n}x`), `path of line ${n}`);
    assert.ok(!all.includes(`from/${n}"`), `referrer of line ${n}`);
    assert.ok(!all.includes(p));
  }
  for (const u of ua) assert.ok(!all.includes(u.slice(0, 20)), u);
  assert.doesNotMatch(all, /"(ip|path|ua|host|referer|referrer)":/);
  // What stays: time, method, status, bytes, place and the user agent's class,
  // the class the page's own rules give.
  assert.ok(cursor > 0 && records.length > 0);
  for (const r of records) {
    const n = r.bytes;
    const source = line(n, own(n));
    const agent = source.match(/"([^"]*)"\n$/)[1];
    assert.equal(r.ua_class, agent === '-' ? undefined : pageClass(agent), agent);
    assert.deepEqual(Object.keys(r).filter((k) => !['time', 'method', 'status', 'bytes', 'geo', 'ua_class'].includes(k)), []);
    assert.match(r.time, /^2025-06-14T/);
  }
  assert.ok(records.some((r) => r.geo?.city === 'Madrid'));
  // A public reader may not ask after an address or a path.
  for (const q of ['ip=203.0.113.7', 'path=/private/']) {
    const r = await get(s, q);
    assert.equal(r.status, 400);
    assert.equal(r.text, `${q.split('=')[0]} no disponible en la vista pública\n`);
  }
});
