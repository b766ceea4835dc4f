// The Debian package: builds it, checks it with lintian, unpacks it into a
// scratch root and checks the binary, the manual page, the systemd unit and
// the Debian files it carries, and runs its maintainer scripts against
// stand-in systemd helpers that record what they are asked. Also the unit of
// a `cmake --install` under another prefix.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { gunzipSync } from 'node:zlib';
import { BUILD, tempDir } from '../lib/server.mjs';

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  return { code: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '', error: r.error };
}

// Built once for every test of this file.
let built;
function buildDeb() {
  if (!built) {
    execFileSync('cmake', ['--build', BUILD, '--target', 'package'], { stdio: 'pipe' });
    const deb = readdirSync(BUILD).find((f) => /^stormtap_.*\.deb$/.test(f));
    assert.ok(deb, 'no stormtap_*.deb in the build directory');
    built = path.join(BUILD, deb);
  }
  return built;
}

test('the .deb installs a working binary, manual page and service unit', { timeout: 300000 }, (t) => {
  const debPath = buildDeb();

  const depends = execFileSync('dpkg-deb', ['-f', debPath, 'Depends'], { encoding: 'utf8' });
  assert.match(depends, /libabsl/);
  assert.match(depends, /libjemalloc/);

  const { dir, cleanup } = tempDir('stormtap-deb-');
  t.after(cleanup);
  execFileSync('dpkg', ['-x', debPath, dir]);

  const bin = path.join(dir, 'usr/bin/stormtap');
  const v = sh(bin, ['-version']);
  assert.equal(v.code, 0);
  assert.equal(v.stdout, 'stormtap 2026.11.03\n');

  const man = path.join(dir, 'usr/share/man/man1/stormtap.1.gz');
  assert.ok(existsSync(man));
  const rendered = sh('man', ['--warnings', '-l', man], { env: { ...process.env, MANWIDTH: '80', MAN_KEEP_FORMATTING: '' } });
  assert.equal(rendered.code, 0, rendered.stderr);
  assert.equal(rendered.stderr, '', 'man page warnings');
  assert.match(rendered.stdout, /-max-conns/);

  // Every option of the usage text is in the manual page with the same help text.
  const usage = sh(bin, ['-h']).stderr;
  const raw = execFileSync('sh', ['-c', `gzip -dc '${man}'`], { encoding: 'utf8' }).replace(/\\-/g, '-');
  for (const [, help] of usage.matchAll(/\n    \t([^\n]+)/g)) {
    assert.ok(raw.includes(help), `manual page lacks: ${help}`);
  }

  const unit = path.join(dir, 'usr/lib/systemd/system/stormtap.service');
  const text = readFileSync(unit, 'utf8');
  for (const want of ['SupplementaryGroups=adm', 'NoNewPrivileges=yes', 'ProtectSystem=strict', 'ProtectHome=yes',
    'PrivateTmp=yes', 'Restart=on-failure', 'KillSignal=SIGTERM']) {
    assert.ok(text.includes(want), `unit lacks ${want}`);
  }
  const analyze = sh('systemd-analyze', ['--version']);
  if (analyze.error || analyze.code !== 0) {
    t.diagnostic('systemd-analyze not available: unit not verified');
    return;
  }
  // Verify against the unpacked binary and manual page.
  const local = path.join(dir, 'stormtap.service');
  writeFileSync(local, text.replaceAll('/usr/bin/stormtap', bin));
  const verify = sh('systemd-analyze', ['verify', local], {
    env: { ...process.env, MANPATH: path.join(dir, 'usr/share/man') },
  });
  assert.equal(verify.code, 0, verify.stderr);
});

// `cmake --install` with a prefix of one's own: the unit runs the program
// where that prefix put it.
test('an install under another prefix gives a unit that starts the installed program', { timeout: 300000 }, (t) => {
  buildDeb();  // builds what installing needs
  const { dir, cleanup } = tempDir('stormtap-prefix-');
  t.after(cleanup);

  // A staged install for /usr/local names /usr/local/bin/stormtap.
  const staged = path.join(dir, 'staged');
  execFileSync('cmake', ['--install', BUILD, '--prefix', '/usr/local'], { env: { ...process.env, DESTDIR: staged }, stdio: 'pipe' });
  const stagedUnit = readFileSync(path.join(staged, 'usr/local/lib/systemd/system/stormtap.service'), 'utf8');
  assert.deepEqual(stagedUnit.match(/^ExecStart=\S+/gm), ['ExecStart=/usr/local/bin/stormtap']);
  assert.ok(statSync(path.join(staged, 'usr/local/bin/stormtap')).mode & 0o111);

  // Installed for real under a scratch prefix: the unit's program is there
  // and systemd accepts the unit as it lies.
  const prefix = path.join(dir, 'prefix');
  execFileSync('cmake', ['--install', BUILD, '--prefix', prefix], { stdio: 'pipe' });
  const unit = path.join(prefix, 'lib/systemd/system/stormtap.service');
  const execs = readFileSync(unit, 'utf8').match(/^ExecStart=\S+/gm);
  const bin = path.join(prefix, 'bin/stormtap');
  assert.deepEqual(execs, [`ExecStart=${bin}`]);
  assert.equal(sh(bin, ['-version']).stdout, 'stormtap 2026.11.03\n');
  const analyze = sh('systemd-analyze', ['--version']);
  if (analyze.error || analyze.code !== 0) {
    t.diagnostic('systemd-analyze not available: only the program the unit names was checked');
    return;
  }
  const verify = sh('systemd-analyze', ['verify', unit], {
    env: { ...process.env, MANPATH: path.join(prefix, 'share/man') },
  });
  assert.equal(verify.code, 0, verify.stderr);
});

test('lintian finds no error and no warning that is not overridden', { timeout: 300000 }, () => {
  const debPath = buildDeb();
  const r = sh('lintian', ['--fail-on', 'error,warning', '--display-info', debPath]);
  assert.ifError(r.error);
  const tags = r.stdout.split('\n').filter((l) => /^[EW]: /.test(l));
  assert.deepEqual(tags, [], r.stdout);
  assert.equal(r.code, 0, r.stdout + r.stderr);
});

test('the package carries copyright, changelog and a description that renders', { timeout: 300000 }, (t) => {
  const debPath = buildDeb();
  const field = (name) => execFileSync('dpkg-deb', ['-f', debPath, name], { encoding: 'utf8' }).replace(/\n$/, '');
  const { dir, cleanup } = tempDir('stormtap-deb-');
  t.after(cleanup);
  execFileSync('dpkg', ['-x', debPath, dir]);
  const doc = path.join(dir, 'usr/share/doc/stormtap');

  // The README links only to files the package holds beside it.
  const readme = readFileSync(path.join(doc, 'README.md'), 'utf8');
  const links = [...readme.matchAll(/\]\(([^)#\s]+)\)/g)].map((m) => m[1]).filter((l) => !/^[a-z]+:/.test(l));
  assert.ok(links.length >= 2, 'README has relative links');
  for (const link of links) assert.ok(existsSync(path.join(doc, link)), `README links to ${link}, not in the package`);

  const copyright = readFileSync(path.join(doc, 'copyright'), 'utf8');
  assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
  assert.match(copyright, /\nFiles: \*\nCopyright: [^\n]+\nLicense: \S+/);

  // The newest changelog entry is the package's version, so raising one
  // without the other fails here.
  const changelog = gunzipSync(readFileSync(path.join(doc, 'changelog.Debian.gz'))).toString('utf8');
  const top = changelog.match(/^stormtap \(([^)]+)\) \S+; urgency=\S+\n/);
  assert.ok(top, changelog);
  assert.equal(top[1], field('Version'));
  assert.match(top[1], /^\d{4}\.\d\d\.\d\d-\d+$/);

  // Line one is the synopsis; the extended part neither repeats it nor has
  // lines indented by two spaces, which would render as preformatted text.
  const [synopsis, ...extended] = field('Description').split('\n');
  assert.equal(synopsis, "live show of a web server's access log");
  assert.ok(extended.length >= 3);
  for (const line of extended) {
    assert.match(line, /^ (\.|\S.*)$/, `extended description line ${JSON.stringify(line)}`);
    assert.ok(!line.includes(synopsis), `extended description repeats the synopsis: ${line}`);
  }
  assert.match(extended.join('\n'), /Spanish/);
});

// The maintainer scripts run from the package's control area with stand-ins
// for deb-systemd-helper, deb-systemd-invoke and systemctl first on PATH.
// Each run gets a private /run (a tmpfs in its own mount namespace) that
// holds /run/systemd/system only where systemd is to seem to run the system.
test('maintainer scripts enable, start, restart, stop and forget the service', { timeout: 300000 }, (t) => {
  if (sh('unshare', ['--mount', 'sh', '-c', 'mount -t tmpfs tmpfs /run']).code !== 0) {
    t.skip('cannot make a private /run here (unshare --mount needs root)');
    return;
  }
  const debPath = buildDeb();
  const { dir, cleanup } = tempDir('stormtap-maint-');
  t.after(cleanup);
  const control = path.join(dir, 'control');
  execFileSync('dpkg-deb', ['-e', debPath, control]);
  for (const s of ['postinst', 'prerm', 'postrm']) {
    assert.equal(statSync(path.join(control, s)).mode & 0o777, 0o755, `${s} mode`);
  }

  const bin = path.join(dir, 'bin');
  mkdirSync(bin);
  const record = path.join(dir, 'calls');
  const disabled = path.join(dir, 'disabled');
  // Each stand-in records its name and arguments; was-enabled answers "no"
  // only when the administrator is to have disabled the service.
  for (const name of ['deb-systemd-helper', 'deb-systemd-invoke', 'systemctl']) {
    const f = path.join(bin, name);
    writeFileSync(f, `#!/bin/sh
echo "${name} $*" >> "$RECORD"
case "$*" in *was-enabled*) [ ! -e "$DISABLED" ] ;; esac
`);
    chmodSync(f, 0o755);
  }
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, RECORD: record, DISABLED: disabled };
  delete env.DPKG_ROOT;

  // Runs one maintainer script with its arguments, returns what it asked for.
  function run(systemd, script, ...args) {
    writeFileSync(record, '');
    const setup = `mount -t tmpfs tmpfs /run && ${systemd ? 'mkdir -p /run/systemd/system && ' : ''}exec "$0" "$@"`;
    const r = sh('unshare', ['--mount', 'sh', '-c', setup, path.join(control, script), ...args], { env });
    assert.equal(r.code, 0, `${script} ${args.join(' ')}: ${r.stderr}`);
    return readFileSync(record, 'utf8').split('\n').filter(Boolean);
  }

  const unit = 'stormtap.service';
  const enable = [`deb-systemd-helper unmask ${unit}`, `deb-systemd-helper --quiet was-enabled ${unit}`,
    `deb-systemd-helper enable ${unit}`];
  const reload = ['systemctl --system daemon-reload'];
  const cases = [
    // dpkg's order for each event: install runs postinst configure with no
    // old version; upgrade runs the old prerm, the old postrm, then the new
    // postinst with the old version; removal runs prerm, then postrm.
    { what: 'install', systemd: true, steps: [['postinst', 'configure']],
      want: [[...enable, ...reload, `deb-systemd-invoke start ${unit}`]] },
    { what: 'upgrade', systemd: true,
      steps: [['prerm', 'upgrade', '2026.11.03-2'], ['postrm', 'upgrade', '2026.11.03-2'], ['postinst', 'configure', '2026.11.03-1']],
      want: [[], [], [...enable, ...reload, `deb-systemd-invoke restart ${unit}`]] },
    { what: 'upgrade after the administrator disabled the service', systemd: true, disabled: true,
      steps: [['postinst', 'configure', '2026.11.03-1']],
      want: [[enable[0], enable[1], `deb-systemd-helper update-state ${unit}`, ...reload, `deb-systemd-invoke restart ${unit}`]] },
    { what: 'removal', systemd: true, steps: [['prerm', 'remove'], ['postrm', 'remove']],
      want: [[`deb-systemd-invoke stop ${unit}`], [...reload, `deb-systemd-helper mask ${unit}`]] },
    { what: 'purge', systemd: true, steps: [['postrm', 'purge']],
      want: [[`deb-systemd-helper purge ${unit}`, `deb-systemd-helper unmask ${unit}`]] },
    // Without systemd the enablement state is still kept, nothing is started
    // or stopped, and every script succeeds.
    { what: 'install without systemd', systemd: false, steps: [['postinst', 'configure']], want: [enable] },
    { what: 'upgrade without systemd', systemd: false, steps: [['postinst', 'configure', '2026.11.03-1']], want: [enable] },
    { what: 'removal without systemd', systemd: false, steps: [['prerm', 'remove'], ['postrm', 'remove']],
      want: [[], [`deb-systemd-helper mask ${unit}`]] },
  ];
  for (const c of cases) {
    rmSync(disabled, { force: true });
    if (c.disabled) writeFileSync(disabled, '');
    const got = c.steps.map(([script, ...args]) => run(c.systemd, script, ...args));
    assert.deepEqual(got, c.want, c.what);
  }
});
