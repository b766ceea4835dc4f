// stormtap on a NATS JetStream bus, with the real nats-server on loopback:
// publishers following logs and hubs reading the stream, across restarts of
// each and of the bus. The stream is made by the test over the JetStream API
// with the configuration the README gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, existsSync, renameSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, runCli, sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';
import { NATS_SERVER, createStream, messageTime, natsRequest, startNats, startNatsCluster, streamLines, streamState } from '../lib/nats.mjs';
import { newKey, newOperator, userCreds } from '../lib/nats_creds.mjs';
import dgram from 'node:dgram';
import { execFileSync, spawnSync } from 'node:child_process';

const LOGROTATE = ['/usr/sbin/logrotate', '/usr/bin/logrotate'].find((p) => existsSync(p));

const HOST = os.hostname();
const line = (tag, i) => `203.0.113.${i % 250 + 1} - - [14/Jun/2025:10:15:02 +0200] "GET /${tag}/${i} HTTP/1.1" 200 512 "-" "curl/8.5.0"`;
const lines = (tag, from, to) => Array.from({ length: to - from }, (_, k) => `${line(tag, from + k)}\n`).join('');

async function stats(srv) {
  return (await fetch(`${srv.url}/api/stats`)).json();
}

// The paths of every connection the hub holds, oldest first.
async function paths(srv) {
  const r = await (await fetch(`${srv.url}/api/connections?since=0&limit=100000`)).json();
  return r.connections.map((c) => c.path);
}

// Waits until the hub has stored `n` connections in all, then checks that
// the stored paths are exactly `expected`, each once.
async function expectExactly(srv, expected, what) {
  await waitFor(async () => (await stats(srv)).store.total >= expected.length,
    { timeout: 45000, what: `${what}: ${expected.length} lines` });
  const got = await paths(srv);
  assert.equal(got.length, expected.length, `${what}: stored ${got.length}`);
  assert.deepEqual([...got].sort(), [...expected].sort(), what);
}

// Rotates `log` to log.1 and makes it anew, empty: by logrotate with its
// own configuration and state file under dir when it is installed, else by
// the same rename and create.
function rotate(log, dir) {
  if (!LOGROTATE) {
    renameSync(log, `${log}.1`);
    writeFileSync(log, '');
    return;
  }
  const conf = path.join(dir, 'logrotate.conf');
  writeFileSync(conf, `${log} {\n  rotate 2\n  create\n  nocompress\n  nocopytruncate\n  missingok\n}\n`);
  execFileSync(LOGROTATE, ['-f', '-s', path.join(dir, 'logrotate.state'), conf]);
}

const pathsOf = (tag, from, to) => Array.from({ length: to - from }, (_, k) => `/${tag}/${from + k}`);

// Checks that the stream holds the access lines of `expected` paths, each
// once, and `others` lines besides.
async function expectStreamHolds(port, expected, others, what) {
  const held = await streamLines(port, 'LOGS');
  const got = held.map((l) => / (\/[a-z]+\/\d+) /.exec(l)?.[1]).filter(Boolean);
  assert.deepEqual([...got].sort(), [...expected].sort(), what);
  assert.equal(held.length - got.length, others, `${what}: other lines`);
}

test('publisher and hubs: each line exactly once across restarts of a hub, the publisher and the bus', { skip: !NATS_SERVER && 'nats-server missing' }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-nats-');
  let nats = await startNats(path.join(dir, 'bus'));
  const stopAll = [];
  t.after(async () => {
    for (const s of stopAll) await s.stop().catch(() => {});
    await nats.stop();
    cleanup();
  });
  const bus = ['-nats', nats.url];
  await createStream(nats.port, 'LOGS', ['logs.>']);

  // A publisher following a log that already holds 300 lines, a blank
  // line among them, and a line that is no access line; it publishes only.
  const log = path.join(dir, 'access.log');
  writeFileSync(log, `${lines('a', 0, 150)}\r\n${lines('a', 150, 300)}not an access line\n`);
  const pubArgs = ['-log', log, '-from-start', ...bus, '-nats-publish', 'logs.web1', '-nats-publish-only', '-no-web', '-metrics'];
  let pub = await startServer(pubArgs);
  stopAll.push(pub);

  // A durable hub from the oldest message: every line once, with this
  // machine as the host; the stray line counted, not stored.
  const hubArgs = [...bus, '-nats-consume', 'LOGS', '-nats-durable', 'hub1', '-from-start', '-metrics'];
  let hub = await startServer(hubArgs);
  stopAll.push(hub);
  await expectExactly(hub, pathsOf('a', 0, 300), 'first hub');
  const first = await (await fetch(`${hub.url}/api/connections?since=0&limit=1`)).json();
  assert.equal(first.connections[0].host, HOST);
  await waitFor(async () => (await stats(hub)).inputs[0].unrecognised === 1, { what: 'the stray line counted' });
  const hs = await stats(hub);
  assert.equal(hs.inputs[0].kind, 'nats');
  assert.equal(hs.inputs[0].state, 'following');
  // The lines the publisher had at once travel in one message, the blank
  // one too.
  assert.deepEqual(
    { ...hs.nats, server: typeof hs.nats.server },
    { server: 'string', reconnects: 0, subject: null, published: 0, retried: 0, lost: 0, in_flight: 0,
      stream: 'LOGS', consumer: 'hub1', pending: 0, delivered: 1, redelivered: 0, lines: 301, skipped: 0 });
  const ps = await stats(pub);
  assert.equal(ps.store.total, 0, 'publish only: nothing stored');
  assert.equal(ps.inputs[0].lines, 301, 'publish only: the lines counted');
  assert.equal(ps.nats.published, 301);
  assert.equal(ps.nats.subject, 'logs.web1');
  assert.match(await (await fetch(`${pub.url}/metrics`)).text(), /^stormtap_nats_published_total 301$/m);
  assert.match(await (await fetch(`${hub.url}/metrics`)).text(), /^stormtap_nats_lines_total 301$/m);

  // A new hub without a durable starts at new messages; another one 10
  // minutes back gets everything kept.
  const fresh = await startServer([...bus, '-nats-consume', 'LOGS']);
  stopAll.push(fresh);
  const since = await startServer([...bus, '-nats-consume', 'LOGS', '-nats-since', '10m']);
  stopAll.push(since);
  await expectExactly(since, pathsOf('a', 0, 300), '-nats-since 10m');
  await waitFor(async () => (await stats(fresh)).inputs[0].state === 'following', { what: 'the new hub reading' });

  // The durable hub stops; lines written meanwhile reach it once it is back,
  // and nothing it had is delivered again. They are written at least two
  // seconds after the first ones, for -nats-since below.
  await hub.stop();
  const aSeq = (await streamState(nats.port, 'LOGS')).last_seq;
  const aEnd = await messageTime(nats.port, 'LOGS', aSeq);
  await sleep(Math.max(0, aEnd + 2000 - Date.now()));
  // Written in four steps, each published before the next: four messages,
  // cut otherwise than a publisher reading them at once would cut them.
  for (let k = 0; k < 4; k++) {
    appendFileSync(log, lines('b', k * 50, k * 50 + 50));
    await waitFor(async () => (await stats(pub)).nats.published === 351 + k * 50, { what: `step ${k} published` });
  }
  await expectExactly(fresh, pathsOf('b', 0, 200), 'hub at new messages');
  assert.equal((await streamState(nats.port, 'LOGS')).last_seq, aSeq + 4);
  // A new hub going back to halfway between the two: only the second lines.
  const bStart = await messageTime(nats.port, 'LOGS', aSeq + 1);
  const back = Date.now() - Math.round((aEnd + bStart) / 2);
  const middle = await startServer([...bus, '-nats-consume', 'LOGS', '-nats-since', `${back}ms`]);
  stopAll.push(middle);
  await expectExactly(middle, pathsOf('b', 0, 200), `-nats-since ${back}ms`);
  await middle.stop();
  // The new hub's consumer is deleted on the server: it makes another that
  // starts right after what it had (checked at the end).
  const lostConsumer = (await stats(fresh)).nats.consumer;
  await natsRequest(nats.port, `$JS.API.CONSUMER.DELETE.LOGS.${lostConsumer}`, '');
  hub = await startServer(hubArgs);
  stopAll.push(hub);
  await expectExactly(hub, pathsOf('b', 0, 200), 'durable hub after its restart');

  // The publisher stops mid-file and starts again from the start of the
  // log, which it now reads at once: of its messages, cut otherwise, what
  // the stream holds is left out, and the rest arrives.
  await pub.stop('SIGKILL');
  appendFileSync(log, lines('c', 0, 100));
  pub = await startServer(pubArgs);
  stopAll.push(pub);
  await expectExactly(hub, [...pathsOf('b', 0, 200), ...pathsOf('c', 0, 100)], 'hub after the publisher restarted');
  await waitFor(async () => (await stats(pub)).nats.published === 601, { what: 'the publisher acknowledged' });
  await expectStreamHolds(nats.port, [...pathsOf('a', 0, 300), ...pathsOf('b', 0, 200), ...pathsOf('c', 0, 100)], 1,
    'the stream holds each line once');

  // No stream takes the subject: the server refuses each publish, the file
  // waits once a window of them is refused, and they are sent again.
  const strayLog = path.join(dir, 'stray.log');
  writeFileSync(strayLog, lines('x', 0, 5));
  const stray = await startServer(['-log', strayLog, '-from-start', ...bus, '-nats-publish', 'nowhere.web1', '-nats-window', '2']);
  stopAll.push(stray);
  await waitFor(async () => {
    const s = await stats(stray);
    return s.inputs[0].reason === 'el bus NATS no confirma las publicaciones' && s.nats.retried > 2;
  }, { what: 'refused publishes waiting' });
  assert.equal((await stats(stray)).nats.published, 0);
  await stray.waitForLog(/^\[nats\] publicación sin confirmar \(1 en total\): /);
  await stray.stop();

  // The bus goes away: the file waits, a syslog listener's lines are lost
  // and counted; back on the same port and storage, the file's lines
  // arrive once and the hub resumes.
  const syslogPort = await freePort();
  const pub2Log = path.join(dir, 'second.log');
  writeFileSync(pub2Log, '');
  await nats.stop();
  const pub2 = await startServer(['-log', pub2Log, ...bus, '-nats-publish', 'logs.web2', '-syslog', `udp://127.0.0.1:${syslogPort}`, '-metrics']);
  stopAll.push(pub2);
  appendFileSync(pub2Log, lines('d', 0, 1000));
  appendFileSync(log, lines('e', 0, 50));
  // The file's reading pauses once it holds a message's worth of lines
  // (64 KiB), shown as waiting.
  await waitFor(async () => (await stats(pub2)).inputs[0].state === 'waiting', { what: 'the file waiting for the bus' });
  const waiting = await stats(pub2);
  assert.equal(waiting.inputs[0].reason, 'sin conexión con el bus NATS');
  assert.ok(waiting.store.total < 1000, `read on while the bus was away: ${waiting.store.total}`);
  const sock = dgram.createSocket('udp4');
  for (let i = 0; i < 3; i++) await new Promise((r) => sock.send(`<190>Jun 14 10:15:02 web3 nginx: ${line('lost', i)}`, syslogPort, '127.0.0.1', r));
  sock.close();
  await waitFor(async () => (await stats(pub2)).nats.lost === 3, { what: 'syslog lines counted as lost' });
  const down = await stats(pub2);
  assert.equal(down.nats.server, null);
  assert.equal(down.nats.published, 0);
  assert.match(await (await fetch(`${pub2.url}/metrics`)).text(), /^stormtap_nats_lost_total 3$/m);

  nats = await startNats(path.join(dir, 'bus'), { port: nats.port });
  await expectExactly(hub, [...pathsOf('b', 0, 200), ...pathsOf('c', 0, 100), ...pathsOf('d', 0, 1000), ...pathsOf('e', 0, 50)],
    'hub after the bus came back');
  await waitFor(async () => (await stats(hub)).nats.reconnects >= 1, { what: 'the hub reconnected' });
  await expectExactly(fresh, [...pathsOf('b', 0, 200), ...pathsOf('c', 0, 100), ...pathsOf('d', 0, 1000), ...pathsOf('e', 0, 50)],
    'the hub whose consumer was deleted');
  assert.notEqual((await stats(fresh)).nats.consumer, lostConsumer);
  await expectStreamHolds(nats.port,
    [...pathsOf('a', 0, 300), ...pathsOf('b', 0, 200), ...pathsOf('c', 0, 100), ...pathsOf('d', 0, 1000), ...pathsOf('e', 0, 50)],
    1, 'the stream in the end');
});

test('hostile messages and a hub stopped for a while: what a hub cannot take is skipped and counted, the rest arrives', { skip: !NATS_SERVER && 'nats-server missing' }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-natsh-');
  // The bus takes messages of up to 4 MiB; a hub takes 1 MiB.
  const nats = await startNats(path.join(dir, 'bus'), { maxPayload: 4 << 20 });
  let hub;
  t.after(async () => {
    if (hub) {
      try { hub.signal('SIGCONT'); } catch {}
      await hub.stop().catch(() => {});
    }
    await nats.stop();
    cleanup();
  });
  await createStream(nats.port, 'LOGS', ['logs.>']);
  hub = await startServer(['-nats', nats.url, '-nats-consume', 'LOGS', '-from-start', '-max-conns', '100', '-metrics']);
  // Published by other clients, acknowledged by the stream.
  const send = async (body) => {
    const ack = await natsRequest(nats.port, 'logs.other', body);
    assert.ok(ack.seq > 0, JSON.stringify(ack));
  };
  // Too big a message (left out whole); a line longer than a followed
  // file's (left out, the line after it kept); lines that are no access
  // lines; one line without a line feed, as Vector or Fluent Bit send it.
  await send('x'.repeat(2 << 20));
  await send(`${'y'.repeat(70000)}\n${line('h', 0)}\n`);
  await send('not an access line\r\nnor this\n\n');
  await send(line('h', 1));
  await waitFor(async () => (await stats(hub)).nats.lines === 4, { what: 'the lines a hub takes' });
  let s = await stats(hub);
  assert.deepEqual([s.nats.delivered, s.nats.skipped, s.inputs[0].unrecognised, s.store.total], [4, 2, 2, 2]);
  assert.deepEqual((await paths(hub)).sort(), ['/h/0', '/h/1']);
  assert.match(await (await fetch(`${hub.url}/metrics`)).text(), /^stormtap_nats_skipped_total 2$/m);

  // The hub stops while 2,000 lines arrive in 20 messages; once it goes on,
  // each reaches it once, into a store that keeps the newest 100.
  hub.signal('SIGSTOP');
  for (let k = 0; k < 20; k++) await send(lines('s', k * 100, k * 100 + 100));
  hub.signal('SIGCONT');
  await waitFor(async () => (await stats(hub)).nats.lines === 2004, { timeout: 15000, what: 'the lines sent while stopped' });
  s = await stats(hub);
  assert.deepEqual([s.nats.delivered, s.nats.skipped, s.store.total, s.nats.pending], [24, 2, 2002, 0]);
  assert.deepEqual(await paths(hub), pathsOf('s', 1900, 2000));
});

test('TLS with a test CA, with a user and password: the lines arrive; without the CA or with a wrong password the file waits', { skip: !NATS_SERVER && 'nats-server missing' }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-natst-');
  const openssl = (args) => {
    const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8', timeout: 10000 });
    if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
  };
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=stormtap test CA']);
  writeFileSync(path.join(dir, 'san.ext'), 'subjectAltName=IP:127.0.0.1\n');
  openssl(['req', ...ec, '-keyout', 'bus.key', '-out', 'bus.csr', '-subj', '/CN=127.0.0.1']);
  openssl(['x509', '-req', '-in', 'bus.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'bus.pem',
    '-days', '2', '-extfile', 'san.ext']);
  const nats = await startNats(path.join(dir, 'bus'), {
    extra: `tls { cert_file: "${dir}/bus.pem", key_file: "${dir}/bus.key" }\nauthorization { user: web, password: s3cret }\n`,
  });
  const stopAll = [];
  t.after(async () => {
    for (const s of stopAll) await s.stop().catch(() => {});
    await nats.stop();
    cleanup();
  });
  const ca = path.join(dir, 'ca.pem');
  await createStream(nats.port, 'LOGS', ['logs.>'], { ca, user: 'web', pass: 's3cret' });
  const log = path.join(dir, 'access.log');
  writeFileSync(log, lines('t', 0, 20));
  const url = (password) => `tls://web:${password}@127.0.0.1:${nats.port}`;
  // The client trusts the CAs OpenSSL is told of.
  const trusted = { env: { SSL_CERT_FILE: ca } };
  const start = async (args, opts) => { const s = await startServer(args, opts); stopAll.push(s); return s; };
  await start(['-log', log, '-from-start', '-nats', url('s3cret'), '-nats-publish', 'logs.web1', '-nats-publish-only'], trusted);
  const hub = await start(['-nats', url('s3cret'), '-nats-consume', 'LOGS', '-from-start'], trusted);
  const untrusted = await start(['-log', log, '-from-start', '-nats', url('s3cret'), '-nats-publish', 'logs.web2']);
  const refused = await start(['-log', log, '-from-start', '-nats', url('wrong'), '-nats-publish', 'logs.web3'], trusted);
  await expectExactly(hub, pathsOf('t', 0, 20), 'over TLS');
  // The password is shown as *** in the log and in the statistics.
  const hubStats = await stats(hub);
  assert.equal(hubStats.nats.server, `tls://web:***@127.0.0.1:${nats.port}`);
  await hub.waitForLog(/^\[nats\] conectado a tls:\/\/web:\*\*\*@/);
  assert.ok(!hub.stderr.includes('s3cret') && !JSON.stringify(hubStats).includes('s3cret'), hub.stderr);
  for (const s of [untrusted, refused]) {
    await waitFor(async () => (await stats(s)).inputs[0].state === 'waiting', { what: 'the file waiting' });
    const st = await stats(s);
    assert.deepEqual([st.nats.server, st.nats.published, st.inputs[0].reason], [null, 0, 'sin conexión con el bus NATS']);
  }
});

test('operator mode with .creds files: the lines arrive; a user of an unknown account or with a seed not its own waits, an unreadable file stops the start', { skip: !NATS_SERVER && 'nats-server missing' }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-natsk-');
  // An operator trusting a system account and one with JetStream, both
  // held in memory by the server.
  const op = newOperator();
  const operatorFile = path.join(dir, 'operator.jwt');
  writeFileSync(operatorFile, op.operatorJwt);
  const nats = await startNats(path.join(dir, 'bus'), { extra: op.conf(operatorFile) });
  const stopAll = [];
  t.after(async () => {
    for (const s of stopAll) await s.stop().catch(() => {});
    await nats.stop();
    cleanup();
  });
  const credsFile = (name, creds) => {
    const file = path.join(dir, `${name}.creds`);
    writeFileSync(file, creds.text, { mode: 0o600 });
    return file;
  };
  const web = userCreds(op.account);
  const good = credsFile('web', web);
  await createStream(nats.port, 'LOGS', ['logs.>'], { creds: web });
  const log = path.join(dir, 'access.log');
  writeFileSync(log, lines('k', 0, 20));
  const bus = (file) => ['-nats', nats.url, '-nats-creds', file];
  const start = async (args) => { const s = await startServer(args); stopAll.push(s); return s; };
  await start(['-log', log, '-from-start', ...bus(good), '-nats-publish', 'logs.web1', '-nats-publish-only']);
  const hub = await start([...bus(good), '-nats-consume', 'LOGS', '-from-start']);
  // Users the server refuses: one whose account it was never given, one
  // whose file holds another user's seed.
  const refused = await Promise.all([
    credsFile('stranger', userCreds(newKey('account'))),
    credsFile('mismatched', userCreds(op.account, { seedOf: newKey('user') })),
  ].map((file) => start(['-log', log, '-from-start', ...bus(file), '-nats-publish', 'logs.web2'])));
  await expectExactly(hub, pathsOf('k', 0, 20), 'with .creds');
  appendFileSync(log, lines('k', 20, 30));
  await expectExactly(hub, pathsOf('k', 0, 30), 'lines written later');
  assert.equal((await stats(hub)).nats.server, nats.url);
  for (const s of refused) {
    await waitFor(async () => (await stats(s)).inputs[0].state === 'waiting', { what: 'the file waiting' });
    const st = await stats(s);
    assert.deepEqual([st.nats.server, st.nats.published, st.inputs[0].reason], [null, 0, 'sin conexión con el bus NATS']);
  }

  // A file it cannot read stops the start at once, rather than leaving the
  // bus unreachable without a word.
  writeFileSync(path.join(dir, 'empty.creds'), '');
  const port = String(await freePort());
  for (const file of ['missing.creds', 'empty.creds', '.'].map((f) => path.join(dir, f))) {
    const r = runCli(['-log', log, ...bus(file), '-nats-publish', 'logs.web1', '-port', port]);
    assert.deepEqual([r.code, r.stderr.split('\n').filter((l) => l.includes(file)).map((l) => l.replace(/^\S+ \S+ /, ''))],
      [1, [`nats: ${file}: no se puede leer`]], r.stderr);
  }
});

test('three-node cluster: a node killed and restarted while the log rotates, every line once', { skip: !NATS_SERVER && 'nats-server missing' }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-natsc-');
  const cluster = await startNatsCluster(path.join(dir, 'bus'), 3);
  const stopAll = [];
  t.after(async () => {
    for (const s of stopAll) await s.stop().catch(() => {});
    for (const n of cluster.nodes) await n.stop();
    cleanup();
  });
  const urls = cluster.urls();
  // The meta leader may take a moment after the nodes are up.
  await waitFor(() => createStream(cluster.nodes[0].port, 'LOGS', ['logs.>'], { replicas: 3, timeout: 1000 }).then(() => true, () => false),
    { timeout: 15000, interval: 250, what: 'the replicated stream' });

  const log = path.join(dir, 'access.log');
  writeFileSync(log, lines('a', 0, 200));
  const pub = await startServer(['-log', log, '-from-start', '-nats', urls, '-nats-publish', 'logs.web1', '-nats-publish-only']);
  stopAll.push(pub);
  const hub = await startServer(['-nats', urls, '-nats-consume', 'LOGS', '-nats-durable', 'wall', '-from-start']);
  stopAll.push(hub);
  await expectExactly(hub, pathsOf('a', 0, 200), 'before the node is killed');

  try {
    // The node the publisher uses goes down hard; the log is rotated while it
    // is down, and written on both sides of the rotation.
    const server = (await stats(pub)).nats.server;
    const victim = cluster.nodes.findIndex((n) => n.url === server);
    assert.ok(victim >= 0, `publisher connected to ${server}`);
    await cluster.nodes[victim].stop('SIGKILL');
    appendFileSync(log, lines('b', 0, 200));
    await waitFor(async () => (await stats(pub)).nats.server !== null, { timeout: 45000, what: 'the publisher on another node' });
    rotate(log, dir);
    appendFileSync(`${log}.1`, lines('c', 0, 50));
    appendFileSync(log, lines('d', 0, 200));
    await cluster.restart(victim);
    appendFileSync(log, lines('e', 0, 100));
    await expectExactly(hub,
      [...pathsOf('a', 0, 200), ...pathsOf('b', 0, 200), ...pathsOf('c', 0, 50), ...pathsOf('d', 0, 200), ...pathsOf('e', 0, 100)],
      'after the node came back');
    // The hub's durable consumer, replicated, outlived the node: in the
    // quiet spells (seconds without a message) the hub never took it for
    // gone.
    assert.deepEqual(hub.logLines().filter((l) => l.includes('ya no existe')), []);
    // The publisher counts each line once as acknowledged, those it sent
    // again after the node went down too, and waits for nothing more.
    await waitFor(async () => { const n = (await stats(pub)).nats; return n.published === 750 && n.in_flight === 0; },
      { what: 'every line acknowledged once' });
    // Stopped, it waits on its publishes and ends cleanly, after its input
    // let go of its publisher.
    const end = await pub.stop();
    assert.deepEqual([end.code, end.signal], [0, null], end.stderr);
  } catch (e) {
    // What each side saw, to tell a stalled publisher from a hub that does
    // not read.
    for (const [name, s] of [['publisher', pub], ['hub', hub]]) {
      const got = await fetch(`${s.url}/api/stats`, { signal: AbortSignal.timeout(2000) })
        .then((r) => r.json()).then((j) => JSON.stringify(j.nats), (err) => `no answer (${err.message})`);
      e.message += `\n--- ${name} (pid ${s.pid}, exit ${JSON.stringify(s.exitInfo)}) stats: ${got}\n${s.stderr.slice(-4000)}`;
    }
    throw e;
  }
});
