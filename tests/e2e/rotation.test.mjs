// The follower under the real logrotate: a writer appends a few thousand
// numbered lines a second while logrotate rotates the log every 1.2 s with
// its own state file and configuration; every line written must come out of
// /api/connections exactly once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';

const LOGROTATE = ['/usr/sbin/logrotate', '/usr/bin/logrotate'].find((p) => existsSync(p));
const WRITER = path.join(path.dirname(fileURLToPath(import.meta.url)), '../lib/log_writer.mjs');

const RATE = 3000; // lines per second
const ROTATIONS = 5;
const EVERY_MS = 1200;

const rows = [
  { name: 'create, writer reopens at once', conf: 'create 0644', reopen: 0 },
  { name: 'create, writer reopens 800 ms late', conf: 'create 0644', reopen: 800 },
  { name: 'copytruncate', conf: 'copytruncate', reopen: null },
  // The copies' names carry the second; rotations are more than a second apart.
  { name: 'copytruncate with dateext', conf: 'copytruncate\n  dateext\n  dateformat -%Y%m%d-%s', reopen: null },
];

// Every line the writer wrote is numbered: /w/ID. Counts each number seen.
function tally(paths) {
  const seen = new Map();
  for (const p of paths) {
    const m = /^\/w\/(\d+)$/.exec(p);
    if (m) seen.set(Number(m[1]), (seen.get(Number(m[1])) || 0) + 1);
  }
  return seen;
}

function describe(seen, written) {
  const missing = [];
  const twice = [];
  for (let i = 0; i < written; i++) {
    const n = seen.get(i) || 0;
    if (n === 0) missing.push(i);
    if (n > 1) twice.push(i);
  }
  const extra = [...seen.keys()].filter((k) => k >= written);
  return { missing, twice, extra };
}

for (const row of rows) {
  test(`every line once under logrotate: ${row.name}`, { skip: !LOGROTATE && 'logrotate not installed', timeout: 60000 }, async (t) => {
    const { dir, cleanup } = tempDir('stormtap-rotate-');
    t.after(cleanup);
    const log = path.join(dir, 'access.log');
    writeFileSync(log, '');
    const srv = await startServer(['-log', log, '-max-conns', '100000']);
    t.after(() => srv.stop());
    await srv.waitForLog(/\[tail\] siguiendo/);

    const writer = spawn(process.execPath, [WRITER, log, String(RATE), '60000', String(row.reopen ?? 0)], { stdio: ['ignore', 'pipe', 'inherit'] });
    t.after(() => { try { process.kill(writer.pid, 'SIGKILL'); } catch {} });
    let out = '';
    writer.stdout.on('data', (d) => { out += d; });
    const done = new Promise((resolve) => writer.on('exit', resolve));
    // A SIGHUP before the writer handles it would end the writer.
    await waitFor(() => out.includes('ready'), { what: 'the writer' });

    const conf = path.join(dir, 'logrotate.conf');
    writeFileSync(conf, `${log} {
  rotate 20
  nocompress
  missingok
  ${row.conf}
${row.reopen === null ? '' : `  postrotate\n    kill -HUP ${writer.pid}\n  endscript\n`}}
`);
    chmodSync(conf, 0o644); // logrotate run as root refuses a config others can write
    for (let i = 0; i < ROTATIONS; i++) {
      await sleep(i === 0 ? EVERY_MS - 200 : EVERY_MS);
      const r = spawnSync(LOGROTATE, ['-f', '-s', path.join(dir, 'logrotate.state'), conf], { encoding: 'utf8', timeout: 10000 });
      assert.equal(r.status, 0, `logrotate: ${r.stderr}`);
    }
    // The writer runs until the last rotation is over, however slow the
    // machine is; then it stops and reports.
    await sleep(500);
    process.kill(writer.pid, 'SIGTERM');
    await done;
    const written = Number(/written (\d+)/.exec(out)[1]);
    assert.ok(written > RATE * 5, `writer wrote ${written} lines`);

    // What the files hold, for the message: a line lost by logrotate itself
    // (written between its copy and its truncation) shows here.
    const files = readdirSync(dir).filter((f) => f.startsWith('access'));
    const inFiles = tally(files.flatMap((f) => readFileSync(path.join(dir, f), 'utf8').split('\n').map((l) => / "GET (\S+) /.exec(l)?.[1])));
    assert.equal(files.length, ROTATIONS + 1, `files: ${files.join(' ')}`);

    let received = new Map();
    await waitFor(async () => {
      const r = await (await fetch(`${srv.url}/api/connections?since=0`)).json();
      received = tally(r.connections.map((c) => c.path));
      return received.size >= written;
    }, { timeout: 10000, what: 'every line' }).catch(() => {});
    await sleep(300); // anything delivered twice would show by now
    const r = await (await fetch(`${srv.url}/api/connections?since=0`)).json();
    received = tally(r.connections.map((c) => c.path));
    const got = describe(received, written);
    // A line written between logrotate's copy and its truncation is in no
    // file: it arrives only if the follower read it before the truncation.
    // Every other line must arrive, and none twice.
    const missing = got.missing.filter((id) => inFiles.has(id));
    assert.deepEqual(
      { missing: missing.length, twice: got.twice.length, extra: got.extra.length },
      { missing: 0, twice: 0, extra: 0 },
      `written ${written}, in the files ${inFiles.size}, received ${received.size}; ` +
      `first missing ${missing.slice(0, 10)}; first twice ${got.twice.slice(0, 10)}`,
    );
    if (row.reopen !== null) assert.equal(inFiles.size, written, 'a rename loses nothing');
    if (inFiles.size < written) t.diagnostic(`logrotate left ${written - inFiles.size} lines in no file; ${written - inFiles.size - got.missing.length} of them arrived all the same`);
    assert.match(srv.stderr, row.reopen === null ? /truncado/ : /archivo rotado/);
  });
}
