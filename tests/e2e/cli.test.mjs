// The command line of the real binary: answers, messages and exit statuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { freePort, runCli, startServer, tempDir } from '../lib/server.mjs';

const heading = 'stormtap 2026.11.03\n\nUso: stormtap -log /var/log/nginx/access.log -port 8080 [opciones]\n\n';

test('-version prints the version on stdout and ignores other options', () => {
  const r = runCli(['-version', '-port', '0']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, 'stormtap 2026.11.03\n');
  assert.equal(r.stderr, '');
});

test('-h prints the usage text on stderr with status 0', () => {
  const r = runCli(['-h']);
  assert.equal(r.code, 0);
  assert.equal(r.stdout, '');
  assert.ok(r.stderr.startsWith(heading));
  assert.match(r.stderr, /\n  -min-free float\n    \t%% mínimo de RAM libre del host; por debajo se descartan conexiones \(Linux\/Windows\) \(default 10\)\n/);
  assert.match(r.stderr, /\n    \tvalor de Access-Control-Allow-Origin \(vacío para desactivar\) \(default "\*"\)\n/);
  // No date prefix on command-line answers.
  assert.doesNotMatch(r.stderr, /^\d{4}\/\d\d\/\d\d /m);
});

test('errors end with status 2 and the exact message', () => {
  const usage = runCli(['-h']).stderr;
  const cases = [
    [[], usage + '\nerror: falta -log\n'],
    [['-log', ' , '], usage + '\nerror: falta -log\n'],
    [['-log', 'a.log', '-port', '65536'], 'error: -port inválido\n'],
    [['-log', 'a.log', '-port', '0'], 'error: -port inválido\n'],
    [['-log', 'a.log', '-max-conns', '2147483648'], 'invalid value "2147483648" for flag -max-conns: value out of range\n' + usage],
    [['-log', 'a.log', '-poll', '1x'], 'invalid value "1x" for flag -poll: parse error\n' + usage],
    [['-nope'], 'flag provided but not defined: -nope\n' + usage],
    [['---log', 'a'], 'bad flag syntax: ---log\n' + usage],
    [['-log'], 'flag needs an argument: -log\n' + usage],
    [['-log', 'a', '-no-web=maybe'], 'invalid boolean value "maybe" for -no-web: parse error\n' + usage],
    [['-no-web', 'false', '-log', 'a.log'], usage + '\nerror: falta -log\n'],
  ];
  for (const [args, err] of cases) {
    const r = runCli(args);
    assert.equal(r.code, 2, JSON.stringify(args));
    assert.equal(r.stdout, '', JSON.stringify(args));
    assert.equal(r.stderr, err, JSON.stringify(args));
  }
});

test('arguments left after the options are named at start-up; the server starts as without them', async (t) => {
  const { dir, cleanup } = tempDir();
  t.after(cleanup);
  const a = path.join(dir, 'a.log');
  const existing = '203.0.113.9 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 5\n';
  writeFileSync(a, existing);
  const warning = 'argumentos ignorados (las opciones terminan en el primer argumento que no es una opción):';
  // Each line: the arguments after -addr and -port, the ignored ones as the
  // warning quotes them (null: no warning), and the byte the follower starts
  // at (-from-start is on only when it came before the stray argument).
  const cases = [
    [['-log', a, 'b.log', '-from-start'], '"b.log" "-from-start"', existing.length],
    [['-log', a, '-from-start', 'false'], '"false"', 0],
    [['-log', a, '--', '-port', '1'], '"-port" "1"', existing.length],
    [['-log', a, '-', '-no-web'], '"-" "-no-web"', existing.length],
    [['-log', a, 'a b', '\tx'], '"a b" "\\tx"', existing.length],
    [['-log', a, '--'], null, existing.length],
    [['-log', a], null, existing.length],
  ];
  for (const [rest, named, from] of cases) {
    const what = JSON.stringify(rest);
    const port = await freePort();
    const s = await startServer(['-addr', '127.0.0.1', '-port', String(port), ...rest]);
    await s.waitForLog(/^\[tail\] siguiendo /);
    const lines = s.logLines();
    const start = lines.findIndex((l) => l.startsWith('stormtap '));
    assert.equal(lines[start], `stormtap 2026.11.03 escuchando en http://127.0.0.1:${port}  logs=[${a}]  max-conns=50000  max-mem=256MB  min-free=10%`, what);
    if (named === null) {
      assert.equal(lines.filter((l) => l.startsWith('argumentos ignorados')).length, 0, what);
    } else {
      assert.equal(lines[0], `${warning} ${named}`, what);
      assert.ok(start > 0, what);
    }
    assert.ok(lines.includes(`[tail] siguiendo ${a} desde el byte ${from}`), what);
    const r = await s.stop();
    assert.deepEqual([r.code, r.signal], [0, null], what);
  }
});
