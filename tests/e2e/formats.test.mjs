// Logs in other formats on one server: an nginx log_format string for every
// log, a rotated gzip log in combined, JSON lines written by a real nginx
// with escape=json, and a log whose first lines are in another preset (the
// hint names it); a format without a status, and a live .gz, refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import http from 'node:http';
import path from 'node:path';
import { freePort, runCli, startServer, tempDir, waitFor } from '../lib/server.mjs';

const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));

const CUSTOM = '$remote_addr - $remote_user [$time_local] "$request" $status $body_bytes_sent "$http_referer" "$http_user_agent" $host $request_time';
const JSON_FORMAT = `'{"time_local":"$time_local","remote_addr":"$remote_addr","request":"$request","status":"$status",'
  '"body_bytes_sent":"$body_bytes_sent","http_user_agent":"$http_user_agent","host":"$host","request_time":"$request_time"}'`;

test('custom format, .gz and JSON lines in one process', { timeout: 30000 }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-formats-');
  t.after(cleanup);
  const custom = path.join(dir, 'custom.log');
  writeFileSync(custom, '2001:db8::5 - - [17/Dec/2026:07:00:03 +0000] "GET /c?q=\\"x\\" HTTP/1.1" 200 10 "-" "curl/8" Shop.Example:8443 0.250\n');
  const gz = path.join(dir, 'access.log.2.gz');
  let combined = '';
  for (let i = 1; i <= 3; i++) combined += `192.0.2.${i} - - [17/Dec/2026:06:00:0${i} +0000] "GET /old${i} HTTP/1.1" 200 ${i} "-" "old"\n`;
  writeFileSync(gz, gzipSync(combined));
  const vhostLines = path.join(dir, 'other_vhosts_access.log');
  writeFileSync(vhostLines, 'example.com:443 203.0.113.8 - - [17/Dec/2026:07:00:03 +0000] "GET /d HTTP/1.1" 200 512 "-" "curl/8.0"\n'.repeat(20));
  const jsonl = path.join(dir, 'json.log');
  writeFileSync(jsonl, '');

  const srv = await startServer(['-log', `${custom},${gz}=combined,${jsonl}=json,${vhostLines}`,
    '-log-format', CUSTOM, '-from-start', '-poll', '20ms']);
  t.after(() => srv.stop());
  const all = async () => (await (await fetch(`${srv.url}/api/connections?since=0&limit=1000`)).json()).connections;

  await waitFor(async () => (await all()).length >= 4, { what: 'the custom and the gzip lines' });
  const got = await all();
  const c = got.find((r) => r.path === '/c?q=\\"x\\"');
  assert.deepEqual(c, {
    ip: '2001:db8::5', time: '2026-12-17T07:00:03Z', method: 'GET', path: '/c?q=\\"x\\"',
    status: 200, bytes: 10, ua: 'curl/8', vhost: 'shop.example', rt: 0.25,
  });
  assert.deepEqual(got.filter((r) => r.ua === 'old').map((r) => r.path), ['/old1', '/old2', '/old3']);
  assert.ok(got.filter((r) => r.ua === 'old').every((r) => !('vhost' in r) && !('rt' in r)));
  const stats = await (await fetch(`${srv.url}/api/stats`)).json();
  assert.equal(stats.inputs.find((i) => i.source === gz).state, 'finished');
  await srv.waitForLog(/^\[parse\] las primeras 20 líneas de .*other_vhosts_access\.log no son \$remote_addr.*; parecen vhost_combined: use -log-format vhost_combined$/);

  if (!NGINX) { t.diagnostic('nginx not installed: no JSON lines written by nginx'); return; }
  const port = await freePort();
  mkdirSync(path.join(dir, 'logs'));
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log;
events { worker_connections 16; }
http {
  log_format j escape=json ${JSON_FORMAT};
  access_log ${jsonl} j;
  client_body_temp_path ${dir}/tmp_body;
  proxy_temp_path ${dir}/tmp_proxy;
  fastcgi_temp_path ${dir}/tmp_fcgi;
  uwsgi_temp_path ${dir}/tmp_uwsgi;
  scgi_temp_path ${dir}/tmp_scgi;
  server { listen 127.0.0.1:${port}; location / { return 204; } }
}
`);
  const check = spawnSync(NGINX, ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  const nginx = spawn(NGINX, ['-p', dir, '-c', conf], { stdio: 'ignore' });
  t.after(() => { try { process.kill(nginx.pid, 'SIGTERM'); } catch {} });
  await waitFor(async () => { try { return (await fetch(`http://127.0.0.1:${port}/ready`)).status === 204; } catch { return false; } }, { what: 'nginx' });
  // A quote in the agent, and a byte that is not UTF-8 (escape=json keeps it).
  await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/q?a="b"', headers: { 'User-Agent': 'agent "quoted" \u00e9', Host: 'API.Example:81' } },
      (res) => { res.resume(); res.on('end', resolve); }).on('error', reject);
  });
  const j = await waitFor(async () => (await all()).find((r) => r.path === '/q?a="b"'), { what: 'the JSON line nginx wrote' });
  assert.equal(j.ip, '127.0.0.1');
  assert.equal(j.method, 'GET');
  assert.equal(j.status, 204);
  assert.equal(j.ua, 'agent "quoted" \ufffd');
  assert.equal(j.vhost, 'api.example');
  assert.equal(typeof j.rt, 'number');
});

test('formats that cannot be used are refused at start-up', () => {
  const noStatus = runCli(['-log', '/nonexistent.log', '-log-format', '$remote_addr "$request"']);
  assert.equal(noStatus.code, 2);
  assert.equal(noStatus.stderr, 'error: -log-format "$remote_addr \\"$request\\"": el formato no tiene el estado ($status, %>s)\n');
  const live = runCli(['-log', '/var/log/x.log.1.gz']);
  assert.equal(live.code, 2);
  assert.match(live.stderr, /^error: -log \/var\/log\/x\.log\.1\.gz: un log comprimido no crece/);
});
