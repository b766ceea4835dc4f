// stormtap behind nginx on a sub-path: the page and its API through the proxy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { PAGE_FILE } from '../lib/page.mjs';
import { freePort, startServer, tempDir, waitFor } from '../lib/server.mjs';

const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));

test('the page and the API work behind nginx at /stormtap/', { skip: !NGINX && 'nginx not installed', timeout: 60000 }, async (t) => {
  const { dir, cleanup } = tempDir('stormtap-nginx-');
  t.after(cleanup);
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const srv = await startServer(['-log', log, '-poll', '20ms']);
  t.after(() => srv.stop());

  const port = await freePort();
  mkdirSync(path.join(dir, 'logs'));
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/tmp_body;
  proxy_temp_path ${dir}/tmp_proxy;
  fastcgi_temp_path ${dir}/tmp_fcgi;
  uwsgi_temp_path ${dir}/tmp_uwsgi;
  scgi_temp_path ${dir}/tmp_scgi;
  server {
    listen 127.0.0.1:${port};
    location /stormtap/ { proxy_pass http://127.0.0.1:${srv.port}/; }
  }
}
`);
  const check = spawnSync(NGINX, ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
  assert.equal(check.status, 0, check.stderr);
  const nginx = spawn(NGINX, ['-p', dir, '-c', conf], { stdio: 'ignore' });
  t.after(() => { try { process.kill(nginx.pid, 'SIGTERM'); } catch {} });
  const base = `http://127.0.0.1:${port}/stormtap/`;
  await waitFor(async () => { try { return (await fetch(base)).ok; } catch { return false; } }, { what: 'nginx' });

  const page = await fetch(base);
  assert.equal(page.status, 200);
  assert.equal(page.headers.get('content-type'), 'text/html; charset=utf-8');
  const html = await page.text();
  assert.equal(html, readFileSync(PAGE_FILE, 'utf8'));
  // The page asks for its API relative to itself, so it stays under the sub-path.
  assert.match(html, /["']api\/connections["']/);

  const first = await (await fetch(new URL('api/connections?client=proxy', base))).json();
  appendFileSync(log, '203.0.113.7 - - [14/Jun/2025:10:15:02 +0200] "GET /a HTTP/1.1" 200 5120 "-" "curl/8.5.0"\n');
  const got = await waitFor(async () => {
    const r = await (await fetch(new URL(`api/connections?client=proxy&since=${first.next}`, base))).json();
    return r.count > 0 && r;
  }, { what: 'the appended line through the proxy' });
  assert.equal(got.connections[0].ip, '203.0.113.7');
  assert.equal(got.connections[0].ua, 'curl/8.5.0');
});
