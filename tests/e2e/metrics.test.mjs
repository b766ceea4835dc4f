// -metrics scraped by a real Prometheus (run in the foreground with its own
// configuration, rules and storage in a temporary directory): lines appended
// to a followed log come back through Prometheus's query API, the exposition
// passes promtool, and README's scrape configurations (plain, and HTTPS with
// a bearer token) and alert rules work as written. Lines that arrive by syslog or on standard input count under
// their own source. Without -metrics, /metrics is a path like any other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, freePort, startServer, tempDir, waitFor } from '../lib/server.mjs';

const PROMETHEUS = '/usr/bin/prometheus';
const PROMTOOL = '/usr/bin/promtool';
const missing = !existsSync(PROMETHEUS) || !existsSync(PROMTOOL);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The README's fenced yaml block that starts with `first`.
function readmeYaml(first) {
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const block = [...readme.matchAll(/```yaml\n([\s\S]*?)```/g)].map((m) => m[1]).find((b) => b.startsWith(first));
  assert.ok(block, `README has a yaml block starting with ${first}`);
  return block;
}

const line = (ip, method, target, status, bytes) =>
  `${ip} - - [03/Nov/2026:10:00:00 +0100] "${method} ${target} HTTP/1.1" ${status} ${bytes} "-" "curl/8.5.0"\n`;

// Runs Prometheus in the foreground; resolves once it is ready.
async function startPrometheus(t, dir, config) {
  const port = await freePort();
  writeFileSync(path.join(dir, 'prometheus.yml'), config);
  const proc = spawn(PROMETHEUS, [
    `--config.file=${path.join(dir, 'prometheus.yml')}`,
    `--storage.tsdb.path=${path.join(dir, 'data')}`,
    `--web.listen-address=127.0.0.1:${port}`,
  ], { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr = (stderr + d).slice(-20000); });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  t.after(async () => {
    try { process.kill(proc.pid, 'SIGTERM'); } catch {}
    const timer = setTimeout(() => { try { process.kill(proc.pid, 'SIGKILL'); } catch {} }, 10000);
    await exited;
    clearTimeout(timer);
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error(`prometheus exited: ${stderr}`);
    try { return (await fetch(`${url}/-/ready`)).ok; } catch { return false; }
  }, { timeout: 60000, interval: 100, what: 'prometheus to be ready' });
  // An instant query: [{metric, value}] with the value as a number.
  const query = async (expr) => {
    const r = await (await fetch(`${url}/api/v1/query?query=${encodeURIComponent(expr)}`)).json();
    assert.equal(r.status, 'success', `${expr}: ${JSON.stringify(r)}`);
    return r.data.result.map((s) => ({ metric: s.metric, value: Number(s.value[1]) }));
  };
  const scalar = async (expr) => {
    const r = await query(expr);
    return r.length === 1 ? r[0].value : undefined;
  };
  return { url, query, scalar, get stderr() { return stderr; } };
}

const SCRAPE_TOKEN = 'prometheus-token-0123456789';

// A server with -metrics over HTTPS (a self-signed certificate for
// 127.0.0.1) whose token file holds one reader for Prometheus, following a
// log of one line; the token and a wrong one in files of their own.
async function startTlsServer(t, dir) {
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', 'key.pem', '-out', 'cert.pem', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { cwd: dir, encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  writeFileSync(path.join(dir, 'tokens'), `prometheus full ${SCRAPE_TOKEN}\n`);
  writeFileSync(path.join(dir, 'prometheus.token'), SCRAPE_TOKEN);
  writeFileSync(path.join(dir, 'wrong.token'), 'not-the-token-0123456789');
  const log = path.join(dir, 'tls-access.log');
  writeFileSync(log, line('203.0.113.9', 'GET', '/', 200, 1));
  const srv = await startServer(['-metrics', '-log', log, '-from-start', '-tls-cert', path.join(dir, 'cert.pem'),
    '-tls-key', path.join(dir, 'key.pem'), '-auth-file', path.join(dir, 'tokens')], { waitReady: false });
  t.after(() => srv.stop());
  await srv.waitForLog(/escuchando en https:/);
  return srv;
}

test('Prometheus scrapes the counters of lines appended to a followed log', { skip: missing && 'prometheus not installed', timeout: 180000 }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-metrics-');
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  const gone = path.join(dir, 'gone.log');  // never created: every open fails
  writeFileSync(log, '');
  // -max-mem 1 with room for 200,000 connections: the store's index alone
  // (8 bytes a slot) is over it from the start, so the guard drops what comes
  // in and the second alert has something to see.
  const srv = await startServer(['-metrics', '-log', `${log},${gone}`, '-poll', '50ms',
    '-max-mem', '1', '-max-conns', '200000']);
  t.after(() => srv.stop());
  const startedAt = Date.now() / 1000;

  // README's scrape configuration and rules, pointed at this server.
  const scrape = readmeYaml('scrape_configs:').replace('localhost:8080', `127.0.0.1:${srv.port}`);
  assert.notEqual(scrape, readmeYaml('scrape_configs:'));
  writeFileSync(path.join(dir, 'rules.yml'), readmeYaml('groups:'));
  const rules = spawnSync(PROMTOOL, ['check', 'rules', path.join(dir, 'rules.yml')], { encoding: 'utf8' });
  assert.equal(rules.status, 0, rules.stdout + rules.stderr);
  assert.match(rules.stdout, /SUCCESS: 2 rules found/);

  // A second server over HTTPS with access tokens, scraped by README's
  // HTTPS job with its reader's token, and by the same job with a wrong one.
  // Its series are renamed with an https_ prefix, so that the queries of
  // the first server's metrics below find that server's alone.
  const tlsSrv = await startTlsServer(t, dir);
  const httpsJob = readmeYaml('  - job_name: stormtap-https')
    .replace('stormtap.example:8443', `127.0.0.1:${tlsSrv.port}`)
    .replace('/etc/stormtap/ca.pem', path.join(dir, 'cert.pem'))
    .replace('/etc/stormtap/prometheus.token', path.join(dir, 'prometheus.token')) +
    '    metric_relabel_configs:\n      - source_labels: [__name__]\n        target_label: __name__\n' +
    '        replacement: https_$1\n';
  const wrongJob = httpsJob.replace('stormtap-https', 'stormtap-https-wrong')
    .replace(path.join(dir, 'prometheus.token'), path.join(dir, 'wrong.token'));

  const prom = await startPrometheus(t, dir,
    `global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files:\n  - rules.yml\n${scrape}${httpsJob}${wrongJob}`);
  await waitFor(async () => (await prom.scalar('up{job="stormtap"}')) === 1,
    { timeout: 30000, interval: 200, what: 'up{job="stormtap"} == 1' });
  await waitFor(async () => (await prom.scalar('up{job="stormtap-https"}')) === 1
      && (await prom.scalar('up{job="stormtap-https-wrong"}')) === 0,
    { timeout: 30000, interval: 200, what: 'the HTTPS job up, the one with a wrong token down' });
  assert.equal(await prom.scalar('https_stormtap_store_added_connections_total{job="stormtap-https"}'), 1);
  assert.ok(tlsSrv.logLines().some((l) => l.startsWith('[auth] token no válido desde 127.0.0.1')), tlsSrv.stderr);

  // Lines go in only now, after a scrape that saw none of them.
  appendFileSync(log,
    line('203.0.113.1', 'GET', '/', 200, 1000) +
    line('203.0.113.2', 'GET', '/a', 200, 510) +
    line('203.0.113.3', 'POST', '/form', 302, 0) +
    line('203.0.113.4', 'GET', '/x', 404, 150) +
    line('203.0.113.5', 'PROPFIND', '/dav', 207, 10) +
    'not an access-log line\n\n');
  const src = `source="${log}"`;
  await waitFor(async () => (await prom.scalar(`stormtap_lines_read_total{${src}}`)) === 6,
    { timeout: 30000, interval: 200, what: 'six lines read, through Prometheus' });
  assert.equal(await prom.scalar(`stormtap_lines_unrecognised_total{${src}}`), 1);
  const requests = (await prom.query(`stormtap_site_requests_total{${src}}`))
    .map((s) => `${s.metric.method} ${s.metric.status_class} ${s.value}`).sort();
  assert.deepEqual(requests, ['GET 2xx 2', 'GET 4xx 1', 'POST 3xx 1', 'other 2xx 1']);
  const bytes = (await prom.query(`stormtap_site_response_bytes_total{${src}}`))
    .map((s) => `${s.metric.status_class} ${s.value}`).sort();
  assert.deepEqual(bytes, ['2xx 1520', '3xx 0', '4xx 150']);
  assert.equal(await prom.scalar('stormtap_store_added_connections_total'), 5);

  // Rotation, truncation and an over-long line, each seen by the follower.
  renameSync(log, `${log}.1`);
  writeFileSync(log, line('203.0.113.6', 'GET', '/after-rotation', 200, 1));
  await waitFor(async () => (await prom.scalar(`stormtap_log_rotations_total{${src}}`)) === 1,
    { timeout: 30000, interval: 200, what: 'the rotation counted' });
  writeFileSync(log, line('203.0.113.7', 'GET', '/t', 200, 1));  // shorter: a truncation
  await waitFor(async () => (await prom.scalar(`stormtap_log_truncations_total{${src}}`)) === 1,
    { timeout: 30000, interval: 200, what: 'the truncation counted' });
  appendFileSync(log, `${'x'.repeat(70000)}\n${line('203.0.113.8', 'GET', '/b', 200, 1)}`);
  await waitFor(async () => (await prom.scalar(`stormtap_long_lines_dropped_total{${src}}`)) === 1,
    { timeout: 30000, interval: 200, what: 'the over-long line counted' });
  assert.equal(await prom.scalar(`stormtap_lines_read_total{${src}}`), 9);

  // Both README alerts go off: pending for the one with a `for:`.
  assert.ok(await prom.scalar(`stormtap_log_reopen_failures_total{source="${gone}"}`) > 0);
  await waitFor(async () => (await prom.query(`ALERTS{alertname="StormtapLogReopenFailing",source="${gone}"}`)).length === 1,
    { timeout: 30000, interval: 250, what: 'StormtapLogReopenFailing for the missing log' });
  assert.deepEqual(await prom.query(`ALERTS{alertname="StormtapLogReopenFailing",${src}}`), []);
  await waitFor(async () => (await prom.query('ALERTS{alertname="StormtapMemoryGuardDropping",alertstate="firing"}')).length === 1,
    { timeout: 30000, interval: 250, what: 'StormtapMemoryGuardDropping' });
  assert.ok(await prom.scalar('stormtap_memory_trims_total') > 0);
  assert.equal(await prom.scalar('stormtap_heap_limit_bytes'), 1048576);
  assert.ok(await prom.scalar('stormtap_store_memory_bytes') > 1048576);

  // The server and the process.
  assert.ok(await prom.scalar('stormtap_http_requests_total{endpoint="/metrics",code="200"}') >= 2);
  assert.ok(await prom.scalar('stormtap_http_open_connections') >= 1);  // Prometheus keeps one
  const started = await prom.scalar('process_start_time_seconds');
  assert.ok(Math.abs(started - startedAt) < 30, `process_start_time_seconds ${started}, started at ${startedAt}`);
  assert.ok(await prom.scalar('process_open_fds') > 3);
  assert.ok(await prom.scalar('process_resident_memory_bytes') > 1e6);

  // Straight from the server: headers, promtool's verdict, and every metric
  // README lists.
  const res = await fetch(`${srv.url}/metrics`);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
  assert.equal(res.headers.get('access-control-allow-origin'), '*');
  const text = await res.text();
  const lint = spawnSync(PROMTOOL, ['check', 'metrics'], { input: text, encoding: 'utf8' });
  assert.equal(lint.status, 0, lint.stdout + lint.stderr);
  assert.equal(lint.stdout + lint.stderr, '');
  const exposed = new Set([...text.matchAll(/^# TYPE (\S+) /gm)].map((m) => m[1]));
  const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
  const table = readme.slice(readme.indexOf('### Prometheus metrics'), readme.indexOf('Scrape configuration'));
  const documented = [...new Set([...table.matchAll(/`((?:stormtap|process)_[a-z_]+)`/g)].map((m) => m[1]))];
  assert.ok(documented.length >= 25, documented.join(' '));
  for (const name of documented) assert.ok(exposed.has(name), `README lists ${name}; /metrics has no such family`);
  for (const name of exposed) assert.ok(documented.includes(name), `/metrics has ${name}; README does not list it`);
});

// The samples of an exposition, by series as written ('name{labels}').
function samples(text) {
  const out = new Map();
  for (const l of text.split('\n')) {
    if (l === '' || l.startsWith('#')) continue;
    const at = l.lastIndexOf(' ');
    out.set(l.slice(0, at), Number(l.slice(at + 1)));
  }
  return out;
}

function sendUdp(port, messages) {
  return new Promise((resolve, reject) => {
    const sock = dgram.createSocket('udp4');
    let left = messages.length;
    for (const m of messages) {
      sock.send(Buffer.from(m), port, '127.0.0.1', (err) => {
        if (err) { sock.close(); reject(err); return; }
        if (--left === 0) { sock.close(); resolve(); }
      });
    }
  });
}

test('lines sent by syslog and read on standard input count under their own source', { timeout: 60000 }, async (t) => {
  const hp = await freePort();
  const sp = await freePort();
  const proc = spawn(BIN, ['-metrics', '-log', '-', '-syslog', `udp://127.0.0.1:${sp},tcp://127.0.0.1:${sp}`,
    '-addr', '127.0.0.1', '-port', String(hp), '-no-web'], { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => proc.on('exit', r));
  t.after(async () => {
    try { process.kill(proc.pid, 'SIGTERM'); } catch {}
    await exited;
  });
  const url = `http://127.0.0.1:${hp}`;
  await waitFor(async () => {
    if (proc.exitCode !== null) throw new Error(`stormtap exited: ${stderr}`);
    try { return (await fetch(`${url}/healthz`)).ok; } catch { return false; }
  }, { timeout: 10000, what: 'stormtap' });
  // The listeners open after the server answers: wait for both.
  await waitFor(() => stderr.includes(`[syslog] escuchando en udp://127.0.0.1:${sp}`) &&
    stderr.includes(`[syslog] escuchando en tcp://127.0.0.1:${sp}`), { what: 'the syslog listeners' });
  const scrape = async () => samples(await (await fetch(`${url}/metrics`)).text());

  const udp = `source="udp://127.0.0.1:${sp}"`;
  const tcp = `source="tcp://127.0.0.1:${sp}"`;
  const before = await scrape();
  assert.equal(before.get(`stormtap_lines_read_total{${udp}}`), 0);
  assert.equal(before.get(`stormtap_lines_read_total{${tcp}}`), 0);
  assert.equal(before.get('stormtap_long_lines_dropped_total{source="-"}'), 0);

  await sendUdp(sp, [
    `<190>Jun 14 10:15:02 web1 nginx: ${line('203.0.113.1', 'GET', '/', 200, 1000).trimEnd()}`,
    `<190>Jun 14 10:15:02 web1 nginx: ${line('203.0.113.2', 'POST', '/form', 404, 10).trimEnd()}`,
    '<190>Jun 14 10:15:02 web1 nginx: not an access-log line',
  ]);
  // An over-long line on standard input is dropped and counted; the next one
  // is read.
  proc.stdin.write(`${'x'.repeat(70000)}\n${line('203.0.113.3', 'GET', '/in', 301, 5)}`);

  const s = await waitFor(async () => {
    const m = await scrape();
    return m.get(`stormtap_lines_read_total{${udp}}`) === 3 && m.get('stormtap_lines_read_total{source="-"}') === 1 && m;
  }, { timeout: 10000, what: 'the syslog and standard-input lines counted' });
  assert.equal(s.get(`stormtap_lines_unrecognised_total{${udp}}`), 1);
  assert.equal(s.get(`stormtap_site_requests_total{method="GET",${udp},status_class="2xx"}`), 1);
  assert.equal(s.get(`stormtap_site_requests_total{method="POST",${udp},status_class="4xx"}`), 1);
  assert.equal(s.get(`stormtap_site_response_bytes_total{${udp},status_class="2xx"}`), 1000);
  assert.equal(s.get(`stormtap_lines_read_total{${tcp}}`), 0);
  assert.equal(s.get('stormtap_long_lines_dropped_total{source="-"}'), 1);
  assert.equal(s.get('stormtap_site_requests_total{method="GET",source="-",status_class="3xx"}'), 1);
  assert.equal(s.get(`stormtap_log_rotations_total{${udp}}`), undefined);
  assert.equal(s.get('stormtap_store_added_connections_total'), 3);
});

test('/metrics answers the methods and CORS headers the API does', async (t) => {
  const { dir, cleanup } = tempDir('stormtap-metrics-');
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const srv = await startServer(['-metrics', '-log', log]);
  t.after(() => srv.stop());
  for (const method of ['OPTIONS', 'POST', 'DELETE']) {
    const api = await fetch(`${srv.url}/api/stats`, { method });
    const m = await fetch(`${srv.url}/metrics`, { method });
    assert.equal(m.status, api.status, method);
    for (const h of ['access-control-allow-origin', 'access-control-allow-methods', 'content-type'])
      assert.equal(m.headers.get(h), api.headers.get(h), `${method} ${h}`);
    assert.equal(await m.text(), await api.text(), method);
  }
  const head = await fetch(`${srv.url}/metrics`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-type'), 'text/plain; version=0.0.4; charset=utf-8');
  assert.equal(await head.text(), '');
  // The requests just made are counted, by endpoint and status code.
  const text = await (await fetch(`${srv.url}/metrics`)).text();
  assert.match(text, /^stormtap_http_requests_total\{code="405",endpoint="\/metrics"\} 2$/m);
  assert.match(text, /^stormtap_http_requests_total\{code="204",endpoint="\/api\/stats"\} 1$/m);
});

test('without -metrics, /metrics is answered as any unknown path', async (t) => {
  const { dir, cleanup } = tempDir('stormtap-metrics-');
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  for (const extra of [[], ['-no-web']]) {
    const srv = await startServer(['-log', log, ...extra]);
    try {
      for (const method of ['GET', 'HEAD']) {
        const m = await fetch(`${srv.url}/metrics`, { method });
        const other = await fetch(`${srv.url}/no-such-path`, { method });
        assert.equal(m.status, 404, `${extra} ${method}`);
        assert.equal(m.status, other.status, `${extra} ${method}`);
        assert.equal(m.headers.get('content-type'), other.headers.get('content-type'));
        assert.equal(await m.text(), await other.text());
      }
    } finally {
      await srv.stop();
    }
  }
});
