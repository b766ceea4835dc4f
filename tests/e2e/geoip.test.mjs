// Geolocation (-geoip) and masked addresses (-anonymize-ip) with the real
// binary: databases built by the format's own writer from tests/data/geoip,
// records located by the full address, the statistics, a database replaced
// while the server runs or read again on SIGHUP, the start-up errors, and answers that stay byte for
// byte the same without the options.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { appendFileSync, copyFileSync, mkdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BUILD, runCli, startServer, tempDir, waitFor } from '../lib/server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const writer = path.join(root, 'tools/make-geoip-db.pl');

let dbs;  // { dir, cleanup }
const db = (name) => path.join(dbs.dir, `${name}.mmdb`);

before(() => {
  dbs = tempDir('stormtap-geoip-db-');
  const args = [writer];
  for (const name of ['city', 'city-v2', 'city-v4', 'city-v6', 'country']) {
    args.push(path.join(root, 'tests/data/geoip', `${name}.json`), db(name));
  }
  args.push('-demo', db('demo'));
  // The city database with its records overwritten, its description intact.
  args.push('-damaged', path.join(root, 'tests/data/geoip/city.json'), db('damaged'));
  const r = spawnSync('perl', args, { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, r.stderr);
});
after(() => dbs.cleanup());

let lineNo = 0;
function logLine(ip) {
  lineNo += 1;
  return `${ip} - - [14/Jun/2025:10:15:02 +0200] "GET /n/${lineNo} HTTP/1.1" 200 100 "-" "t"\n`;
}

async function serverWithLog(t, content, args = []) {
  const tmp = tempDir();
  const log = path.join(tmp.dir, 'access.log');
  writeFileSync(log, content);
  const s = await startServer(['-log', log, '-poll', '20ms', '-from-start', ...args]);
  t.after(async () => { await s.stop(); tmp.cleanup(); });
  return { s, log, dir: tmp.dir };
}

async function text(s, p) {
  const res = await fetch(`${s.url}${p}`);
  assert.equal(res.status, 200, p);
  return res.text();
}

async function waitTotal(s, n) {
  await waitFor(async () => JSON.parse(await text(s, '/api/stats')).store.total >= n, { what: `${n} lines` });
}

// Each record of the document as its exact JSON text.
function recordTexts(doc) {
  const m = doc.match(/^\{"connections":\[(.*)\],"count":/);
  assert.ok(m, doc);
  return m[1] === '' ? [] : m[1].split(/,(?=\{"ip":)/);
}

const tail = (n) => `,"time":"2025-06-14T10:15:02+02:00","method":"GET","path":"/n/${n}","status":200,"bytes":100,"ua":"t"`;

const MADRID = '"geo":{"cc":"ES","country":"Spain","city":"Madrid","lat":40.4165,"lon":-3.7026}';

test('records end with where their address is, when the database knows it', async (t) => {
  const first = lineNo + 1;
  const ips = ['203.0.113.7', '::ffff:203.0.113.7', '2001:db8:1::5', '198.18.0.1',
    '198.51.100.200', '2001:db8:2::1', 'proxy.example'];
  const { s } = await serverWithLog(t, ips.map(logLine).join(''), ['-geoip', db('city')]);
  await waitTotal(s, ips.length);
  const records = recordTexts(await text(s, '/api/connections?since=0'));
  const want = [
    `{"ip":"203.0.113.7"${tail(first)},${MADRID}}`,
    `{"ip":"::ffff:203.0.113.7"${tail(first + 1)},${MADRID}}`,
    `{"ip":"2001:db8:1::5"${tail(first + 2)},"geo":{"cc":"US","country":"United States","city":"New York","lat":40.7128,"lon":-74.006}}`,
    `{"ip":"198.18.0.1"${tail(first + 3)}}`,
    // Known by country only: the country's point from the time-zone table.
    `{"ip":"198.51.100.200"${tail(first + 4)},"geo":{"cc":"FR","country":"France","lat":48.8667,"lon":2.3333}}`,
    `{"ip":"2001:db8:2::1"${tail(first + 5)},"geo":{"cc":"BR","country":"Brazil","city":"São Paulo","lat":-23.5475,"lon":-46.6361}}`,
    `{"ip":"proxy.example"${tail(first + 6)}}`,
  ];
  assert.deepEqual(records, want);

  const stats = await text(s, '/api/stats');
  assert.match(stats, /,"version":"2026\.11\.03","inputs":\[\{[^{}]*\}\],"geoip":\{[^{}]*\}\}\n$/);
  const geoip = JSON.parse(stats).geoip;
  assert.deepEqual(geoip, {
    type: 'GeoLite2-City', build: '2026-11-03T00:00:00Z', path: db('city'),
    lookups: 7, cache_hits: 1, not_found: 2,
  });
});

test('a country database places records at their country', async (t) => {
  const first = lineNo + 1;
  const { s } = await serverWithLog(t, ['203.0.113.9', '2001:db8:1::1'].map(logLine).join(''),
    ['-geoip', db('country')]);
  await waitTotal(s, 2);
  assert.deepEqual(recordTexts(await text(s, '/api/connections?since=0')), [
    `{"ip":"203.0.113.9"${tail(first)},"geo":{"cc":"ES","country":"Spain","lat":40.4,"lon":-3.6833}}`,
    `{"ip":"2001:db8:1::1"${tail(first + 1)},"geo":{"cc":"US","country":"United States","lat":40.7142,"lon":-74.0064}}`,
  ]);
  assert.equal(JSON.parse(await text(s, '/api/stats')).geoip.type, 'GeoLite2-Country');
});

test('without -geoip the answers are what they always were', async (t) => {
  const ips = ['203.0.113.7', '2001:db8:1::5', '198.18.0.1'];
  const content = ips.map(logLine).join('');
  const plain = await serverWithLog(t, content);
  const empty = await serverWithLog(t, content, ['-geoip=']);
  const located = await serverWithLog(t, content, ['-geoip', db('city')]);
  for (const x of [plain, empty, located]) await waitTotal(x.s, ips.length);

  const docs = [];
  for (const x of [plain, empty, located]) {
    docs.push((await text(x.s, '/api/connections?since=0')).replace(/"server_time":"[^"]*"/, ''));
  }
  assert.doesNotMatch(docs[0], /"geo"/);
  assert.equal(docs[1], docs[0]);
  // With the database the same records, each with its location appended.
  assert.match(docs[2], /"geo"/);
  assert.equal(docs[2].replace(/,"geo":\{[^{}]*\}/g, ''), docs[0]);

  for (const x of [plain, empty]) {
    assert.match(await text(x.s, '/api/stats'),
      /^\{"heap_mb":[0-9.e-]+,"logs":\["[^"]+"\],"store":\{[^{}]*\},"version":"2026\.11\.03","inputs":\[\{[^{}]*\}\]\}\n$/);
  }
});

test('-anonymize-ip masks both families after locating the full address', async (t) => {
  const first = lineNo + 1;
  // 198.51.100.77 and 2001:db8:1:2:8000::/65 have records of their own that
  // the masked addresses (198.51.100.0, 2001:db8:1:2::) do not fall in.
  const ips = ['198.51.100.77', '2001:db8:1:2:8000::42', '::ffff:203.0.113.7', 'fe80::1%eth0', 'proxy.example'];
  const content = ips.map(logLine).join('');
  const { s } = await serverWithLog(t, content, ['-geoip', db('city'), '-anonymize-ip']);
  const bare = await serverWithLog(t, content, ['-anonymize-ip']);
  await waitTotal(s, ips.length);
  await waitTotal(bare.s, ips.length);

  const doc = await text(s, '/api/connections?since=0');
  assert.deepEqual(recordTexts(doc), [
    `{"ip":"198.51.100.0"${tail(first)},"geo":{"cc":"JP","country":"Japan","city":"Osaka","lat":34.6937,"lon":135.5023}}`,
    `{"ip":"2001:db8:1:2::"${tail(first + 1)},"geo":{"cc":"US","country":"United States","city":"Boston","lat":42.3601,"lon":-71.0589}}`,
    `{"ip":"::ffff:203.0.113.0"${tail(first + 2)},${MADRID}}`,
    `{"ip":"fe80::"${tail(first + 3)}}`,
    `{"ip":"-"${tail(first + 4)}}`,
  ]);
  for (const full of ['198.51.100.77', '8000::42', '203.0.113.7', 'eth0', 'proxy.example']) {
    assert.ok(!doc.includes(full), full);
  }
  const bareRecords = recordTexts(await text(bare.s, '/api/connections?since=0'));
  assert.deepEqual(bareRecords.map((r) => JSON.parse(r).ip),
    ['198.51.100.0', '2001:db8:1:2::', '::ffff:203.0.113.0', 'fe80::', '-']);
  assert.ok(bareRecords.every((r) => !r.includes('"geo"')));
});

test('a replaced database is picked up while running; a broken one is kept out', async (t) => {
  const liveDir = path.join(dbs.dir, 'live');
  mkdirSync(liveDir);
  const live = path.join(liveDir, 'City.mmdb');
  copyFileSync(db('city'), live);
  const { s, log, dir } = await serverWithLog(t, logLine('203.0.113.7'), ['-geoip', live]);
  await waitTotal(s, 1);
  const cityOf = async (ip) => {
    const before = JSON.parse(await text(s, '/api/stats')).store.total;
    appendFileSync(log, logLine(ip));
    await waitTotal(s, before + 1);
    const doc = JSON.parse(await text(s, `/api/connections?since=${before}`));
    return doc.connections[0].geo?.city ?? 'none';
  };
  assert.equal(await cityOf('203.0.113.8'), 'Madrid');

  // The way update tools do it: a complete new file renamed over the old one.
  const next = path.join(dir, 'next.mmdb');
  copyFileSync(db('city-v2'), next);
  renameSync(next, live);
  await s.waitForLog(/^\[geoip\] .*City\.mmdb recargada: GeoLite2-City de 2026-11-10T00:00:00Z$/, 30000);
  // The address seen before is not answered from the old database's cache.
  assert.equal(await cityOf('203.0.113.8'), 'Lisbon');
  assert.equal(JSON.parse(await text(s, '/api/stats')).geoip.build, '2026-11-10T00:00:00Z');

  writeFileSync(next, 'not a database');
  renameSync(next, live);
  await s.waitForLog(/^\[geoip\] .*City\.mmdb: no es una base de datos MaxMind DB; se sigue usando la base anterior$/, 30000);
  assert.equal(await cityOf('203.0.113.99'), 'Lisbon');
  // One line for that file, however many times it is looked at.
  await new Promise((r) => setTimeout(r, 11000));
  assert.equal(s.logLines().filter((l) => l.includes('no es una base de datos MaxMind DB')).length, 1, s.stderr);
});

test('split files: each family from its own file, each reloaded on its own, damaged ones refused', async (t) => {
  const liveDir = path.join(dbs.dir, 'split');
  mkdirSync(liveDir);
  const v4 = path.join(liveDir, 'City-IPv4.mmdb');
  const v6 = path.join(liveDir, 'City-IPv6.mmdb');
  copyFileSync(db('city-v4'), v4);
  copyFileSync(db('city-v6'), v6);
  const first = lineNo + 1;
  const { s, log, dir } = await serverWithLog(t, ['203.0.113.7', '2001:db8:1::5', '198.18.0.1'].map(logLine).join(''),
    ['-geoip', `${v4},${v6}`]);
  await waitTotal(s, 3);
  assert.deepEqual(recordTexts(await text(s, '/api/connections?since=0')), [
    `{"ip":"203.0.113.7"${tail(first)},${MADRID}}`,
    `{"ip":"2001:db8:1::5"${tail(first + 1)},"geo":{"cc":"US","country":"United States","city":"New York","lat":40.7128,"lon":-74.006}}`,
    `{"ip":"198.18.0.1"${tail(first + 2)}}`,
  ]);
  // The first file's description as with one file, then each file.
  assert.deepEqual(JSON.parse(await text(s, '/api/stats')).geoip, {
    type: 'GeoLite2-City', build: '2026-11-03T00:00:00Z', path: v4,
    lookups: 3, cache_hits: 0, not_found: 1,
    files: [
      { type: 'GeoLite2-City', build: '2026-11-03T00:00:00Z', path: v4 },
      { type: 'GeoLite2-City-IPv6', build: '2026-11-03T00:00:00Z', path: v6 },
    ],
  });
  for (const p of [v4, v6]) assert.ok(s.logLines().some((l) => l.startsWith(`[geoip] ${p}: GeoLite2-City`)), s.stderr);

  const cityOf = async (ip) => {
    const before = JSON.parse(await text(s, '/api/stats')).store.total;
    appendFileSync(log, logLine(ip));
    await waitTotal(s, before + 1);
    const doc = JSON.parse(await text(s, `/api/connections?since=${before}`));
    return doc.connections[0].geo?.city ?? 'none';
  };
  // A damaged file in place of the IPv6 one: one line, the one in use stays.
  const next = path.join(dir, 'next.mmdb');
  copyFileSync(db('damaged'), next);
  renameSync(next, v6);
  await s.waitForLog(/^\[geoip\] .*City-IPv6\.mmdb: registros dañados; se sigue usando la base anterior$/, 30000);
  assert.equal(await cityOf('2001:db8:1::6'), 'New York');
  // A sound one: that path's database changes, the other's stays.
  copyFileSync(db('city-v2'), next);
  renameSync(next, v6);
  await s.waitForLog(/^\[geoip\] .*City-IPv6\.mmdb recargada: GeoLite2-City de 2026-11-10T00:00:00Z$/, 30000);
  assert.equal(await cityOf('2001:db8:1::7'), 'Toronto');
  assert.equal(await cityOf('203.0.113.50'), 'Madrid');
  assert.equal(s.logLines().filter((l) => l.includes('registros dañados')).length, 1, s.stderr);
});

test('SIGHUP reads every database again at once: one line names each loaded and each refused', async (t) => {
  const liveDir = path.join(dbs.dir, 'hup');
  mkdirSync(liveDir);
  const v4 = path.join(liveDir, 'City-IPv4.mmdb');
  const v6 = path.join(liveDir, 'City-IPv6.mmdb');
  copyFileSync(db('city-v4'), v4);
  copyFileSync(db('city-v6'), v6);
  const { s, log, dir } = await serverWithLog(t, logLine('2001:db8:1::5'), ['-geoip', `${v4},${v6}`]);
  await waitTotal(s, 1);
  const cityOf = async (ip) => {
    const before = JSON.parse(await text(s, '/api/stats')).store.total;
    appendFileSync(log, logLine(ip));
    await waitTotal(s, before + 1);
    const doc = JSON.parse(await text(s, `/api/connections?since=${before}`));
    return doc.connections[0].geo?.city ?? 'none';
  };
  assert.equal(await cityOf('2001:db8:1::6'), 'New York');

  // Replaced just now: the regular looks, 5 s apart, would take one more
  // look before loading it; the signal loads it at once.
  const next = path.join(dir, 'next.mmdb');
  copyFileSync(db('city-v2'), next);
  renameSync(next, v6);
  writeFileSync(next, 'not a database');
  renameSync(next, v4);
  s.signal('SIGHUP');
  assert.equal(await s.waitForLog(/^SIGHUP:/),
    `SIGHUP: recargado: geoip ${v6} (GeoLite2-City de 2026-11-10T00:00:00Z); rechazado, se mantiene el anterior: ` +
    `no se puede abrir la base de datos ${v4} (-geoip): no es una base de datos MaxMind DB`);
  assert.equal(await cityOf('2001:db8:1::6'), 'Toronto');
  assert.equal(await cityOf('203.0.113.50'), 'Madrid');
  assert.deepEqual(JSON.parse(await text(s, '/api/stats')).geoip.files.map((f) => f.build),
    ['2026-11-03T00:00:00Z', '2026-11-10T00:00:00Z']);
  assert.ok(!s.logLines().some((l) => l.startsWith('[geoip]') && !l.endsWith(': GeoLite2-City de 2026-11-03T00:00:00Z')
    && !l.endsWith(': GeoLite2-City-IPv6 de 2026-11-03T00:00:00Z')), s.stderr);
});

test('start-up errors: one line naming the path and the reason, status 1', () => {
  const tmp = tempDir();
  try {
    const notDb = path.join(tmp.dir, 'notes.txt');
    writeFileSync(notDb, 'hello\n');
    const cases = [
      [path.join(tmp.dir, 'missing.mmdb'), 'no existe'],
      [tmp.dir, 'es un directorio'],
      [notDb, 'no es una base de datos MaxMind DB'],
      [db('damaged'), 'registros dañados'],
    ];
    for (const [p, reason] of cases) {
      const r = runCli(['-log', path.join(tmp.dir, 'a.log'), '-port', '1', '-geoip', p]);
      assert.equal(r.code, 1, p);
      assert.equal(r.stdout, '');
      assert.match(r.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d [^\n]*\n$/, r.stderr);
      assert.equal(r.stderr.slice(20), `no se puede abrir la base de datos ${p} (-geoip): ${reason}\n`);
    }
  } finally {
    tmp.cleanup();
  }
});

test('the demo database places every address the demo generator writes', async (t) => {
  const tmp = tempDir();
  t.after(() => tmp.cleanup());
  const log = path.join(tmp.dir, 'access.log');
  const gen = spawnSync(path.join(BUILD, 'stormtap-loggen'),
    ['-count', '3000', '-seed', '7', '-rate', '0', '-malformed', '0', '-out', log], { timeout: 30000 });
  assert.equal(gen.status, 0, String(gen.stderr));
  const s = await startServer(['-log', log, '-from-start', '-geoip', db('demo')]);
  t.after(() => s.stop());
  await waitTotal(s, 3000);
  const g = JSON.parse(await text(s, '/api/stats')).geoip;
  assert.equal(g.lookups, 3000);
  assert.equal(g.not_found, 0);
  assert.ok(g.cache_hits > 1000, JSON.stringify(g));
});
