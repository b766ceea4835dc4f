// The Debian package: builds it, unpacks it into a scratch root and checks
// the binary, the manual page and the systemd unit it carries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { BUILD, tempDir } from '../lib/server.mjs';

function sh(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', ...opts });
  return { code: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '', error: r.error };
}

test('the .deb installs a working binary, manual page and service unit', { timeout: 300000 }, (t) => {
  execFileSync('cmake', ['--build', BUILD, '--target', 'package'], { stdio: 'pipe' });
  const deb = readdirSync(BUILD).find((f) => /^stormtap_.*\.deb$/.test(f));
  assert.ok(deb, 'no stormtap_*.deb in the build directory');
  const debPath = path.join(BUILD, deb);

  const depends = execFileSync('dpkg-deb', ['-f', debPath, 'Depends'], { encoding: 'utf8' });
  assert.match(depends, /libre2/);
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
