// The command line of the real binary: answers, messages and exit statuses.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runCli } from '../lib/server.mjs';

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
