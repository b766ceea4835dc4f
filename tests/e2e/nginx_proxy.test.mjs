// stormtap behind nginx on a sub-path, with the recipe README gives: the page
// and its API through the proxy, and the page's polls kept out of the access
// log that nginx writes and stormtap follows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { PAGE_FILE } from '../lib/page.mjs';
import { freePort, startServer, tempDir, waitFor } from '../lib/server.mjs';

const NGINX = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));
const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// The nginx block of README's "Behind nginx on a sub-path"; the manual page
// shows the same lines.
function recipe() {
  const readme = readFileSync(path.join(ROOT, 'README.md'), 'utf8');
  const m = readme.match(/### Behind nginx on a sub-path\n[^]*?```nginx\n([^]*?)```/);
  assert.ok(m, 'README has no nginx recipe');
  return m[1];
}

test('README and the manual page give the same proxy recipe', () => {
  const man = readFileSync(path.join(ROOT, 'packaging/stormtap.1'), 'utf8').replace(/\\-/g, '-');
  assert.ok(man.includes(`.nf\n${recipe()}.fi\n`), `manual page lacks the recipe:\n${recipe()}`);
  assert.match(recipe(), /^\s*access_log off;$/m);
});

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
  // nginx logs, in the combined format, into the very file stormtap follows.
  const location = recipe().replace('http://127.0.0.1:8080/', `http://127.0.0.1:${srv.port}/`);
  assert.notEqual(location, recipe(), 'the recipe proxies to http://127.0.0.1:8080/');
  writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/logs/error.log;
events { worker_connections 64; }
http {
  access_log ${log} combined;
  client_body_temp_path ${dir}/tmp_body;
  proxy_temp_path ${dir}/tmp_proxy;
  fastcgi_temp_path ${dir}/tmp_fcgi;
  uwsgi_temp_path ${dir}/tmp_uwsgi;
  scgi_temp_path ${dir}/tmp_scgi;
  server {
    listen 127.0.0.1:${port};
${location}
    location = /elsewhere { return 204; }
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

  // Polls as the page makes them, then one request nginx does log. A reader
  // that misses nothing (dropped 0) sees every logged line in order, so a
  // logged poll would come before /elsewhere.
  const seen = [];
  let cursor = got.next;
  const poll = async () => {
    const r = await (await fetch(new URL(`api/connections?client=tab-1&since=${cursor}`, base))).json();
    assert.equal(r.dropped, 0);
    seen.push(...r.connections);
    cursor = r.next;
    return r;
  };
  for (let i = 0; i < 5; i++) await poll();
  assert.equal((await fetch(`http://127.0.0.1:${port}/elsewhere`)).status, 204);
  await waitFor(async () => { await poll(); return seen.some((c) => c.path === '/elsewhere'); },
    { what: 'the logged request to /elsewhere' });
  assert.deepEqual(seen.map((c) => `${c.method} ${c.path}`), ['GET /elsewhere']);
  assert.equal(seen[0].ip, '127.0.0.1');
});
