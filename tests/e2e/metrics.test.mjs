// -metrics scraped by a real Prometheus (run in the foreground with its own
// configuration, rules and storage in a temporary directory): lines appended
// to a followed log come back through Prometheus's query API, the exposition
// passes promtool, and README's scrape configuration and alert rules work as
// written. Without -metrics, /metrics is a path like any other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort, startServer, tempDir, waitFor } from '../lib/server.mjs';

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

  const prom = await startPrometheus(t, dir,
    `global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files:\n  - rules.yml\n${scrape}`);
  await waitFor(async () => (await prom.scalar('up{job="stormtap"}')) === 1,
    { timeout: 30000, interval: 200, what: 'up{job="stormtap"} == 1' });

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
