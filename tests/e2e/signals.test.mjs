// Signals and a standard error nobody reads: SIGHUP reloads and does not stop, the
// user signals and SIGPIPE are ignored, and a log line written to a closed
// pipe never ends the process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { sleep, startServer, tempDir, waitFor } from '../lib/server.mjs';

const LINE = '203.0.113.9 - - [10/Oct/2000:13:55:36 -0700] "GET /x HTTP/1.1" 200 5 "-" "curl/8"\n';

async function stats(s) {
  return (await fetch(`${s.url}/api/stats`)).json();
}

function logFile(dir) {
  const p = path.join(dir, 'a.log');
  writeFileSync(p, '');
  return p;
}

test('SIGHUP reloads and the server goes on; SIGTERM then stops it once', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const s = await startServer(['-log', logFile(dir)]);
  s.signal('SIGHUP');
  await s.waitForLog(/^SIGHUP: nada que recargar$/);
  assert.equal(s.exitInfo, null);
  assert.equal((await fetch(`${s.url}/healthz`)).status, 200);
  const r = await s.stop('SIGTERM');
  assert.deepEqual([r.code, r.signal], [0, null]);
  const lines = s.logLines();
  assert.equal(lines.at(-1), 'detenido');
  assert.equal(lines.filter((l) => l === 'detenido').length, 1);
});

test('SIGUSR1, SIGUSR2 and SIGPIPE are ignored', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const s = await startServer(['-log', logFile(dir)]);
  for (const sig of ['SIGUSR1', 'SIGUSR2', 'SIGPIPE']) s.signal(sig);
  await sleep(200);
  assert.equal(s.exitInfo, null);
  assert.equal((await fetch(`${s.url}/healthz`)).status, 200);
  const r = await s.stop('SIGTERM');
  assert.deepEqual([r.code, r.signal], [0, null]);
  assert.equal(s.logLines().at(-1), 'detenido');
});

test('log lines written to a closed standard error do not end the process', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const log = logFile(dir);
  const s = await startServer(['-log', log, '-poll', '20ms']);
  await s.waitForLog(/^\[tail\] siguiendo /);
  // The reading end goes away, as with `stormtap ... 2>&1 | head -c 10`.
  s.proc.stderr.destroy();
  // Unrecognised lines each call for a log line; a recognised one proves the
  // follower still runs after them.
  appendFileSync(log, 'not a log line\n'.repeat(3));
  await sleep(200);
  appendFileSync(log, LINE);
  await waitFor(async () => (await stats(s)).store.total === 1, { what: 'the line to be stored' });
  assert.equal(s.exitInfo, null);
  s.signal('SIGTERM');
  const e = await s.exited;
  assert.deepEqual([e.code, e.signal], [0, null]);
});
