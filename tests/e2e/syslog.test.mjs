// stormtap as a syslog receiver, with the real programs on loopback: nginx
// sending its access log straight to it, several web servers relayed by a
// central rsyslogd whose disk-assisted queue carries a burst across a restart
// of stormtap, the service's command line, standard input as a log, bad
// senders, and listen errors at start-up. The README's recipes are read from
// the README itself, so what it shows is what runs here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, freePort, runCli, sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const README = readFileSync(path.join(ROOT, 'README.md'), 'utf8');
const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));
const RSYSLOGD = ['/usr/sbin/rsyslogd'].find((p) => existsSync(p));
const HOSTNAME = os.hostname().toLowerCase(); // nginx writes it in lower case
const LINE = (p) => `203.0.113.7 - - [14/Jun/2025:10:15:02 +0200] "GET ${p} HTTP/1.1" 200 5120 "-" "curl/8.5.0"`;

// The fenced blocks of the README section under a heading.
function recipe(heading) {
  const start = README.indexOf(`### ${heading}\n`);
  assert.ok(start >= 0, `README lacks "${heading}"`);
  const end = README.indexOf('\n#', start + 4);
  const section = README.slice(start, end < 0 ? undefined : end);
  const blocks = [...section.matchAll(/```[a-z]*\n([\s\S]*?)```/g)].map((m) => m[1]);
  return { section, blocks };
}

// The arguments of a "stormtap ..." command line as the README shows it.
function stormtapArgs(line) {
  const words = line.trim().split(/\s+/);
  assert.match(words[0], /(^|\/)stormtap$/, line);
  return words.slice(1);
}

// Every connection the server holds, oldest first.
async function allConnections(srv) {
  const r = await (await fetch(`${srv.url}/api/connections?since=0`)).json();
  return r.connections;
}

async function stats(srv) {
  return (await fetch(`${srv.url}/api/stats`)).json();
}

function sendUdp(port, messages) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    let left = messages.length;
    if (left === 0) { sock.close(); resolve(); return; }
    for (const m of messages) {
      sock.send(Buffer.from(m), port, '127.0.0.1', (err) => {
        if (err) { sock.close(); reject(err); return; }
        if (--left === 0) { sock.close(); resolve(); }
      });
    }
  });
}

// Opens a TCP connection, from `from` when given (any 127.0.0.0/8 address is
// the loopback's own); resolves with the socket and a promise of its close.
function connectTcp(port, from) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1', ...(from ? { localAddress: from } : {}) });
    const closed = new Promise((r) => sock.on('close', r));
    sock.on('error', () => {});
    sock.once('connect', () => resolve({ sock, closed }));
    sock.once('error', reject);
  });
}

const octet = (m) => `${Buffer.byteLength(m)} ${m}`;

// A foreground nginx in dir whose http block holds `body`.
async function startNginx(t, dir, body) {
  mkdirSync(path.join(dir, 'logs'), { recursive: true });
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log;
events { worker_connections 64; }
http {
  client_body_temp_path ${dir}/tmp_body;
  proxy_temp_path ${dir}/tmp_proxy;
  fastcgi_temp_path ${dir}/tmp_fcgi;
  uwsgi_temp_path ${dir}/tmp_uwsgi;
  scgi_temp_path ${dir}/tmp_scgi;
${body}
}
`);
  const check = spawnSync(NGINX, ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  const proc = spawn(NGINX, ['-p', dir, '-c', conf], { stdio: 'ignore' });
  t.after(() => { try { process.kill(proc.pid, 'SIGTERM'); } catch {} });
  return proc;
}

test('recipe: nginx sends its access log straight to stormtap', { skip: !NGINX && 'nginx not installed', timeout: 60000 }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-syslog-nginx-');
  t.after(cleanup);
  const { blocks } = recipe('Recipe: nginx straight to stormtap');
  const [directiveBlock, commandBlock] = blocks;
  const sp = await freePort();
  const hp = await freePort();

  // The README's stormtap command on loopback ports, plus a log file.
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const args = stormtapArgs(commandBlock)
    .map((a) => a.replace('udp://:5140', `udp://127.0.0.1:${sp}`).replace(/^8080$/, String(hp)));
  const srv = await startServer([...args, '-log', log, '-poll', '20ms']);
  t.after(() => srv.stop());
  assert.equal(srv.port, hp);

  // The README's directive, and the same without the host name.
  const directive = directiveBlock.trim().replace('stormtap.example:5140', `127.0.0.1:${sp}`);
  assert.match(directive, /^access_log syslog:server=127\.0\.0\.1:\d+,tag=nginx combined;$/);
  const np = await freePort();
  await startNginx(t, dir, `
  server {
    listen 127.0.0.1:${np};
    ${directive}
    location / { return 200 "hi\\n"; }
    location /anonymous/ {
      ${directive.replace('tag=nginx', 'tag=nginx,nohostname')}
      return 404;
    }
  }`);
  const base = `http://127.0.0.1:${np}`;
  await waitFor(async () => { try { await fetch(`${base}/ready`); return true; } catch { return false; } }, { what: 'nginx' });
  await fetch(`${base}/a?x=1&y=<2>`, { headers: { 'User-Agent': 'syslog-e2e/1.0' } });
  await fetch(`${base}/b`, { method: 'POST', body: 'z', headers: { 'User-Agent': 'syslog-e2e/1.0' } });
  await fetch(`${base}/anonymous/c`, { headers: { 'User-Agent': 'syslog-e2e/1.0' } });
  appendFile(log, LINE('/from-the-file'));

  const conns = await waitFor(async () => {
    const c = await allConnections(srv);
    return c.length >= 5 && c;
  }, { what: 'the requests as connections' });
  const byPath = Object.fromEntries(conns.map((c) => [c.path, c]));
  for (const [p, method, status, bytes, host] of [
    ['/a?x=1&y=%3C2%3E', 'GET', 200, 3, HOSTNAME],
    ['/b', 'POST', 200, 3, HOSTNAME],
    ['/anonymous/c', 'GET', 404, null, '127.0.0.1'],
  ]) {
    const c = byPath[p];
    assert.ok(c, `no connection for ${p}: ${JSON.stringify(conns)}`);
    assert.equal(c.ip, '127.0.0.1');
    assert.equal(c.method, method);
    assert.equal(c.status, status);
    if (bytes !== null) assert.equal(c.bytes, bytes);
    assert.equal(c.ua, 'syslog-e2e/1.0');
    assert.equal(c.host, host);
    // The host is the record's last member.
    assert.equal(Object.keys(c).at(-1), 'host');
  }
  // A line of a file keeps its record exactly as before: no host.
  assert.deepEqual(Object.keys(byPath['/from-the-file']), ['ip', 'time', 'method', 'path', 'status', 'bytes', 'ua']);

  const s = await stats(srv);
  assert.deepEqual(Object.keys(s), ['heap_mb', 'logs', 'store', 'version', 'inputs', 'syslog']);
  const [l] = s.syslog.listeners;
  assert.equal(l.listen, `udp://127.0.0.1:${sp}`);
  assert.equal(l.received, 4); // the readiness probe is one of them
  assert.equal(l.unrecognised, 0);
  assert.equal(l.too_long, 0);
  assert.equal(l.connections, 0);
  assert.deepEqual(l.senders, [{ host: HOSTNAME, messages: 3 }, { host: '127.0.0.1', messages: 1 }]);
  assert.ok(srv.logLines().includes(`[syslog] escuchando en udp://127.0.0.1:${sp}`));
});

function appendFile(file, line) {
  writeFileSync(file, `${line}\n`, { flag: 'a' });
}

test('recipe: several nginx through a central rsyslog; a burst sent while stormtap restarts arrives from its disk queue', {
  skip: (!NGINX && 'nginx not installed') || (!RSYSLOGD && 'rsyslogd not installed'),
  timeout: 120000,
}, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-syslog-relay-');
  t.after(cleanup);
  const { section, blocks } = recipe('Recipe: several nginx, a central rsyslog that queues on disk');
  const sp = await freePort();
  const rp = await freePort();
  const hp = await freePort();

  const command = section.match(/`(stormtap -syslog tcp:[^`]*)`/)[1];
  const args = stormtapArgs(command)
    .map((a) => a.replace('tcp://:5140', `tcp://127.0.0.1:${sp}`).replace(/^8080$/, String(hp)));
  let srv = await startServer(args);
  t.after(() => srv.stop());

  // The README's rsyslog configuration on loopback ports, with its own work
  // directory, a quick retry, and a small memory part of the queue so that
  // the burst below goes to disk.
  const spool = path.join(dir, 'spool');
  mkdirSync(spool);
  let conf = blocks[0];
  for (const [from, to] of [
    ['input(type="imudp" port="514")', `input(type="imudp" address="127.0.0.1" port="${rp}")`],
    ['target="stormtap.example" port="5140"', `target="127.0.0.1" port="${sp}"`],
    ['action.resumeInterval="10"', 'action.resumeInterval="1"'],
    ['queue.filename="stormtap"', 'queue.filename="stormtap" queue.size="10000" queue.highWatermark="20" queue.lowWatermark="5"'],
  ]) {
    assert.ok(conf.includes(from), `README's rsyslog configuration lacks ${from}`);
    conf = conf.replace(from, to);
  }
  const confPath = path.join(dir, 'rsyslog.conf');
  writeFileSync(confPath, `global(workDirectory="${spool}")\n${conf}`);
  const check = spawnSync(RSYSLOGD, ['-N1', '-f', confPath], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr + check.stdout);
  let rsyslogErr = '';
  const rsyslog = spawn(RSYSLOGD, ['-n', '-f', confPath, '-i', path.join(dir, 'rsyslogd.pid')], { stdio: ['ignore', 'ignore', 'pipe'] });
  rsyslog.stderr.on('data', (d) => { rsyslogErr += d; });
  t.after(() => { try { process.kill(rsyslog.pid, 'SIGTERM'); } catch {} });

  // One real nginx sends to the central rsyslog; a second web server, web2,
  // sends what nginx would send.
  const directive = section.match(/`(access_log syslog:server=central\.example:514[^`]*)`/)[1]
    .replace('central.example:514', `127.0.0.1:${rp}`);
  const np = await freePort();
  await startNginx(t, dir, `
  server {
    listen 127.0.0.1:${np};
    ${directive}
    location / { return 204; }
  }`);
  const base = `http://127.0.0.1:${np}`;
  const web2 = (p) => `<190>Jun 14 10:15:02 web2 nginx: ${LINE(p)}`;

  // Until rsyslog listens, what is sent is lost: repeat until both hosts show.
  const seen = await waitFor(async () => {
    try { await fetch(`${base}/hello-from-nginx`, { headers: { 'User-Agent': 'relay/1' } }); } catch { return false; }
    await sendUdp(rp, [web2('/hello-from-web2'), '<13>Jun 14 10:15:02 web2 other: not for stormtap']);
    await sleep(200);
    const c = await allConnections(srv);
    return c.some((x) => x.host === HOSTNAME) && c.some((x) => x.host === 'web2') && c;
  }, { timeout: 20000, interval: 100, what: 'both web servers through rsyslog' });
  const fromNginx = seen.find((x) => x.host === HOSTNAME);
  assert.equal(fromNginx.path, '/hello-from-nginx');
  assert.equal(fromNginx.status, 204);
  assert.equal(fromNginx.ua, 'relay/1');
  const fromWeb2 = seen.find((x) => x.host === 'web2');
  assert.equal(fromWeb2.path, '/hello-from-web2');
  assert.equal(fromWeb2.ip, '203.0.113.7');
  const before = (await stats(srv)).syslog.listeners[0];
  assert.equal(before.connections, 1); // rsyslog's one TCP connection
  assert.equal(before.unrecognised, 0); // only nginx lines are forwarded

  // stormtap goes away; a burst arrives at rsyslog meanwhile.
  const stopped = await srv.stop();
  assert.equal(stopped.code, 0);
  const burst = 200;
  for (let i = 0; i < burst; i += 20) {
    await Promise.all(Array.from({ length: 20 }, (_, k) => fetch(`${base}/burst/${i + k}`)));
  }
  await sendUdp(rp, Array.from({ length: burst }, (_, i) => web2(`/burst2/${i}`)));
  // Beyond the queue's memory part: rsyslog keeps the rest on disk.
  await waitFor(() => readdirSync(spool).some((f) => f.startsWith('stormtap.')), {
    timeout: 20000, what: `rsyslog's queue files in its work directory (${rsyslogErr})`,
  });

  // stormtap is back on the same port: rsyslog delivers the burst.
  srv = await startServer(args);
  const want = new Set([
    ...Array.from({ length: burst }, (_, i) => `${HOSTNAME} /burst/${i}`),
    ...Array.from({ length: burst }, (_, i) => `web2 /burst2/${i}`),
  ]);
  const got = await waitFor(async () => {
    const c = await allConnections(srv);
    const keys = new Set(c.map((x) => `${x.host} ${x.path}`));
    return [...want].every((k) => keys.has(k)) && c;
  }, { timeout: 60000, interval: 200, what: 'the burst after the restart' });
  // At least once: rsyslog may send again the message a broken connection took.
  assert.ok(got.length < 2 * burst + 10, `got ${got.length}`);
  const after = (await stats(srv)).syslog.listeners[0];
  assert.equal(after.unrecognised, 0);
  assert.deepEqual(new Set(after.senders.map((x) => x.host)), new Set([HOSTNAME, 'web2']));
});

test('recipe: the service drop-in verifies and its command line listens on UDP and TCP', { timeout: 60000 }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-syslog-unit-');
  t.after(cleanup);
  const { blocks } = recipe('Recipe: the service with a syslog listener');
  const dropIn = blocks[0];
  const execs = dropIn.split('\n').filter((l) => l.startsWith('ExecStart='));
  assert.deepEqual(execs[0], 'ExecStart=', 'the drop-in first clears the packaged ExecStart');
  const line = execs[1].slice('ExecStart='.length);

  // The packaged unit with the drop-in, as systemd would read them.
  const analyze = spawnSync('systemd-analyze', ['--version']);
  if (analyze.error || analyze.status !== 0) {
    t.diagnostic('systemd-analyze not available: drop-in not verified');
  } else {
    const unitText = readFileSync(path.join(ROOT, 'packaging/stormtap.service.in'), 'utf8');
    writeFileSync(path.join(dir, 'stormtap.service'), unitText.replaceAll('@CMAKE_INSTALL_FULL_BINDIR@/stormtap', BIN));
    mkdirSync(path.join(dir, 'stormtap.service.d'));
    writeFileSync(path.join(dir, 'stormtap.service.d/syslog.conf'), dropIn.replaceAll('/usr/bin/stormtap', BIN));
    const verify = spawnSync('systemd-analyze', ['verify', '--man=no', path.join(dir, 'stormtap.service')], { encoding: 'utf8' });
    assert.equal(verify.status, 0, verify.stderr);
    // The unit gives no privilege: the ports must be unprivileged ones.
    for (const m of line.matchAll(/(?:udp|tcp):\/\/[^,\s]*:(\d+)/g)) assert.ok(Number(m[1]) >= 1024, m[0]);
  }

  // The command line itself, on loopback ports.
  const sp = await freePort();
  const hp = await freePort();
  const args = stormtapArgs(line).map((a) => a.replaceAll('://:5140', `://127.0.0.1:${sp}`).replace(/^8080$/, String(hp)));
  const srv = await startServer(args);
  t.after(() => srv.stop());
  await sendUdp(sp, [`<190>Jun 14 10:15:02 web1 nginx: ${LINE('/over-udp')}`]);
  const { sock } = await connectTcp(sp);
  sock.end(`<190>Jun 14 10:15:02 web2 nginx: ${LINE('/over-tcp')}\n`);
  const conns = await waitFor(async () => { const c = await allConnections(srv); return c.length === 2 && c; }, { what: 'both messages' });
  assert.deepEqual(conns.map((c) => `${c.host} ${c.path}`).sort(), ['web1 /over-udp', 'web2 /over-tcp']);
  const listeners = (await stats(srv)).syslog.listeners.map((l) => l.listen);
  assert.deepEqual(listeners, [`udp://127.0.0.1:${sp}`, `tcp://127.0.0.1:${sp}`]);
  assert.ok(srv.logLines()[0].endsWith(`  syslog=[udp://127.0.0.1:${sp} tcp://127.0.0.1:${sp}]`), srv.logLines()[0]);
});

test('-log - reads standard input; its end is logged once and the server goes on', { timeout: 30000 }, async (t) => {
  const hp = await freePort();
  const proc = spawn(BIN, ['-log', '-', '-addr', '127.0.0.1', '-port', String(hp), '-no-web'], { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => proc.on('exit', (code) => r(code)));
  t.after(() => { try { process.kill(proc.pid, 'SIGKILL'); } catch {} });
  const srv = { url: `http://127.0.0.1:${hp}` };
  await waitFor(async () => { try { return (await fetch(`${srv.url}/healthz`)).ok; } catch { return false; } }, { what: 'stormtap' });

  // A line cut across writes, a line that is no access line, and a last
  // line without its line feed.
  const two = LINE('/two');
  proc.stdin.write(`${LINE('/one')}\nnot an access line\n${two.slice(0, 30)}`);
  await sleep(100);
  proc.stdin.write(`${two.slice(30)}\n`);
  proc.stdin.end(LINE('/last-without-a-line-feed'));
  const lines = () => stderr.split('\n').filter(Boolean).map((l) => l.slice(20));
  await waitFor(() => lines().includes('[stdin] fin de la entrada estándar'), { what: 'the end of input' });
  const conns = await allConnections(srv);
  assert.deepEqual(conns.map((c) => c.path), ['/one', '/two', '/last-without-a-line-feed']);
  for (const c of conns) assert.equal(c.host, undefined);
  await sleep(300);
  assert.equal(lines().filter((l) => l === '[stdin] fin de la entrada estándar').length, 1);
  assert.ok(lines().includes('[stdin] leyendo la entrada estándar'));
  assert.ok(lines().some((l) => l.startsWith('[parse] línea no reconocida (1 en total): "not an access line"')));
  assert.ok(lines().find((l) => l.startsWith('stormtap ')).includes('  logs=[-]  '));
  // Still serving, with no syslog member in its statistics.
  const s = await stats(srv);
  assert.deepEqual(Object.keys(s), ['heap_mb', 'logs', 'store', 'version', 'inputs']);
  assert.deepEqual(s.logs, ['-']);
  process.kill(proc.pid, 'SIGTERM');
  assert.equal(await exited, 0);
});

test('bad senders are counted, never crash the listener, and a good message still gets through', { timeout: 30000 }, async (t) => {
  const sp = await freePort();
  const srv = await startServer(['-syslog', `tcp://127.0.0.1:${sp},udp://127.0.0.1:${sp}`, '-syslog-max-conns', '2', '-syslog-idle', '3s',
    '-exclude-path', '^/hidden']);
  t.after(() => srv.stop());
  const good = (p) => `<190>Jun 14 10:15:02 web1 nginx: ${LINE(p)}`;

  // One TCP stream with every kind of bad input between good messages.
  const { sock, closed } = await connectTcp(sp);
  sock.write(octet(good('/first')));
  sock.write('garbage without a PRI\n');
  sock.write('<999>Jun 14 10:15:02 web1 nginx: bad PRI\n');
  sock.write('<13>Jun 14 10:15:02 web1 nginx: a NUL \0 inside\n');
  sock.write('<13>1 2025-06-14T10:15:02Z web1 nginx - - [never closed\n');
  sock.write('<13>Jun 14 10:15:02 web1 nginx: syslog, but no access line\n');
  sock.write('007 a bad octet count is read as a line\n');
  sock.write(`65537 ${'x'.repeat(65537)}`); // over the limit: skipped, not held
  sock.write(octet(good('/after-the-bad-ones')));
  // An excluded line is an access line all the same: not stored, not unrecognised.
  await sendUdp(sp, ['\0\0\0', '<13>', good('/hidden/x'), good('/over-udp')]);

  const conns = await waitFor(async () => { const c = await allConnections(srv); return c.length === 3 && c; }, { what: 'the good messages' });
  assert.deepEqual(conns.map((c) => c.path).sort(), ['/after-the-bad-ones', '/first', '/over-udp']);
  const [tcp, udp] = (await stats(srv)).syslog.listeners;
  assert.deepEqual({ received: tcp.received, unrecognised: tcp.unrecognised, too_long: tcp.too_long, connections: tcp.connections },
    { received: 9, unrecognised: 6, too_long: 1, connections: 1 });
  assert.deepEqual({ received: udp.received, unrecognised: udp.unrecognised }, { received: 4, unrecognised: 2 });
  assert.equal((await stats(srv)).excluded, 1);

  // The connection limit: one address holds half the slots (here one), so a
  // second sender from it takes the place of the first; when every slot is
  // taken, the connection idle the longest makes room for a newcomer.
  const second = await connectTcp(sp);
  await closed;
  const third = await connectTcp(sp, '127.0.0.2');
  await waitFor(async () => (await stats(srv)).syslog.listeners[0].connections === 2, { what: 'two connections' });
  const fourth = await connectTcp(sp, '127.0.0.3');
  await second.closed;
  // The idle limit: quiet senders are let go.
  await Promise.all([third.closed, fourth.closed]);
  assert.equal((await stats(srv)).syslog.listeners[0].connections, 0);
  assert.ok(srv.logLines().some((l) => l.includes('127.0.0.1 ya tiene 1 conexiones, su parte del máximo')));
  assert.ok(srv.logLines().some((l) => l.includes('2 conexiones abiertas, el máximo; se cierra la de 127.0.0.1')));
  assert.ok(srv.logLines().some((l) => l.includes('mensaje de más de 65536 bytes de 127.0.0.1 descartado')));
});

test('256 senders trickling a byte every 2 s cannot lock out a real sender, whose lines all arrive', { timeout: 60000 }, async (t) => {
  const sp = await freePort();
  const srv = await startServer(['-syslog', `tcp://127.0.0.1:${sp}`, '-syslog-idle', '3s']);
  t.after(() => srv.stop());
  // 256 slots, 128 per address: two addresses fill them.
  const tricklers = [];
  for (let i = 0; i < 256; i++) {
    const c = await connectTcp(sp, i % 2 ? '127.0.0.2' : '127.0.0.3');
    c.sock.write('<');
    const timer = setInterval(() => c.sock.write('x'), 2000);
    c.closed.then(() => clearInterval(timer));
    t.after(() => { clearInterval(timer); c.sock.destroy(); });
    tricklers.push(c);
  }
  await waitFor(async () => (await stats(srv)).syslog.listeners[0].connections === 256, { what: '256 tricklers' });

  const real = await connectTcp(sp, '127.0.0.1');
  const N = 100;
  for (let i = 0; i < N; i++) real.sock.write(octet(`<190>Jun 14 10:15:02 web1 nginx: ${LINE(`/real/${i}`)}`));
  const conns = await waitFor(async () => { const c = await allConnections(srv); return c.length === N && c; }, { what: 'every line of the real sender' });
  assert.deepEqual(conns.map((c) => c.path), Array.from({ length: N }, (_, i) => `/real/${i}`));

  // The tricklers completed no message: each is closed at the idle time,
  // whatever it still sends; every cut frame counts as unrecognised.
  await Promise.all(tricklers.map((c) => c.closed));
  real.sock.end();
  await waitFor(async () => (await stats(srv)).syslog.listeners[0].connections === 0, { what: 'every connection closed' });
  const l = (await stats(srv)).syslog.listeners[0];
  assert.equal(l.received - l.unrecognised, N);
  assert.ok(l.unrecognised <= 256, `${l.unrecognised} unrecognised`);
  assert.ok(srv.logLines().some((line) => line.includes('256 conexiones abiertas, el máximo; se cierra la de 127.0.0.')));
});

test('syslog options at start-up: a taken port ends the start like the HTTP server, a bad list is refused', { timeout: 30000 }, async (t) => {
  const taken = net.createServer();
  await new Promise((r) => taken.listen(0, '127.0.0.1', r));
  t.after(() => taken.close());
  const port = taken.address().port;
  const hp = await freePort();
  const r = runCli(['-syslog', `udp://127.0.0.1:${await freePort()},tcp://127.0.0.1:${port}`, '-addr', '127.0.0.1', '-port', String(hp)]);
  assert.equal(r.code, 1);
  const lines = r.stderr.split('\n').filter(Boolean).map((l) => l.slice(20));
  assert.match(lines[0], /^stormtap 2026\.11\.03 escuchando en http:\/\/127\.0\.0\.1:\d+ {2}logs=\[\] .* {2}syslog=\[udp:\/\/127\.0\.0\.1:\d+ tcp:\/\/127\.0\.0\.1:\d+\]$/);
  assert.equal(lines.at(-1), `[syslog] listen tcp 127.0.0.1:${port}: bind: address already in use`);

  for (const bad of ['127.0.0.1:514', 'udp://::1:514', 'tcp://127.0.0.1:65536', 'unix:///dev/log']) {
    const b = runCli(['-syslog', bad]);
    assert.equal(b.code, 2, bad);
    assert.ok(b.stderr.startsWith(`invalid value "${bad.replaceAll('\\', '\\\\')}" for flag -syslog: parse error\n`), b.stderr);
  }
  // Without -log and -syslog there is nothing to show.
  const none = runCli(['-syslog', ' , ']);
  assert.equal(none.code, 2);
  assert.ok(none.stderr.endsWith('\nerror: falta -log\n'));
});
