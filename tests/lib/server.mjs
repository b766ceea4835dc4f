// Shared helpers for the end-to-end and browser tests: run the real stormtap
// binary on a loopback port with real log files in a temporary directory.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BIN = process.env.STORMTAP_BIN || path.join(root, 'build', 'stormtap');
export const BUILD = process.env.STORMTAP_BUILD || path.dirname(BIN);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A fresh temporary directory, removed by the returned cleanup function.
export function tempDir(prefix = 'stormtap-') {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// A TCP port on 127.0.0.1 that nobody listens on right now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Runs the binary to completion (command-line answers).
export function runCli(args, opts = {}) {
  const r = spawnSync(BIN, args, { encoding: 'utf8', timeout: 10000, ...opts });
  return { code: r.status, signal: r.signal, stdout: r.stdout, stderr: r.stderr };
}

// Polls fn until it returns a truthy value or the time runs out.
export async function waitFor(fn, { timeout = 5000, interval = 20, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

// Under a sanitizer build any report is a failure, whatever the test checked.
function checkSanitizers(result) {
  const report = result.stderr.match(/^.*(AddressSanitizer|ThreadSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer|runtime error:).*$/m);
  if (report) throw new Error(`sanitizer report from stormtap: ${report[0]}\n${result.stderr.slice(-4000)}`);
  return result;
}

// Starts stormtap with the given arguments (-addr 127.0.0.1 and a free -port
// are added unless given) and waits until /healthz answers, or, with
// {waitReady:false}, returns at once. Further options, for the benchmarks:
// bin (another binary), readyTimeout (ms), logLimit (the characters of
// standard error and output kept, the newest), onSpawn(proc) (called at once,
// e.g. to track the process by its pid).
export async function startServer(args = [], {
  waitReady = true, cwd, env, bin = BIN, readyTimeout = 10000, logLimit = Infinity, onSpawn,
} = {}) {
  const hasPort = args.some((a) => /^--?port(=|$)/.test(a));
  const hasAddr = args.some((a) => /^--?addr(=|$)/.test(a));
  const port = hasPort ? Number(args[args.findIndex((a) => /^--?port/.test(a)) + 1]) : await freePort();
  const full = [...(hasAddr ? [] : ['-addr', '127.0.0.1']), ...(hasPort ? [] : ['-port', String(port)]), ...args];
  const proc = spawn(bin, full, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  // Past logLimit, the older half goes.
  const keep = (text) => (text.length > logLimit ? text.slice(-Math.floor(logLimit / 2)) : text);
  proc.stderr.setEncoding('utf8');
  proc.stdout.setEncoding('utf8');
  proc.stderr.on('data', (d) => { stderr = keep(stderr + d); });
  proc.stdout.on('data', (d) => { stdout = keep(stdout + d); });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let exitInfo = null;
  exited.then((e) => { exitInfo = e; });
  if (onSpawn) onSpawn(proc);

  const s = {
    proc,
    pid: proc.pid,
    port,
    url: `http://127.0.0.1:${port}`,
    get stderr() { return stderr; },
    get stdout() { return stdout; },
    get exitInfo() { return exitInfo; },
    exited,
    // Log lines without their date prefix.
    logLines() {
      return stderr.split('\n').filter(Boolean).map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, ''));
    },
    async waitForLog(re, timeout = 5000) {
      return waitFor(() => s.logLines().find((l) => re.test(l)), { timeout, what: `log line ${re}` });
    },
    signal(sig = 'SIGTERM') { process.kill(proc.pid, sig); },
    // Stops the process by its pid and returns its exit status and log.
    async stop(sig = 'SIGTERM', timeout = 10000) {
      if (exitInfo) return checkSanitizers({ ...exitInfo, stderr });
      process.kill(proc.pid, sig);
      const t = setTimeout(() => { try { process.kill(proc.pid, 'SIGKILL'); } catch {} }, timeout);
      const e = await exited;
      clearTimeout(t);
      return checkSanitizers({ ...e, stderr });
    },
  };
  if (waitReady) {
    try {
      await waitFor(async () => {
        if (exitInfo) throw new Error(`stormtap exited early (${JSON.stringify(exitInfo)}): ${stderr}`);
        try {
          const r = await fetch(`${s.url}/healthz`);
          return r.ok;
        } catch {
          return false;
        }
      }, { timeout: readyTimeout, what: 'stormtap to answer /healthz' });
    } catch (e) {
      try { process.kill(proc.pid, 'SIGKILL'); } catch {}
      throw e;
    }
  }
  return s;
}

// Sends raw bytes on a fresh connection and collects everything the server
// sends until it closes the connection or the quiet time passes.
export function rawRequest(port, bytes, { quietMs = 300, timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    let timer;
    const finish = () => { clearTimeout(timer); sock.destroy(); resolve(Buffer.concat(chunks)); };
    const arm = () => { clearTimeout(timer); timer = setTimeout(finish, quietMs); };
    const hard = setTimeout(finish, timeout);
    sock.on('connect', () => { sock.write(bytes); arm(); });
    sock.on('data', (d) => { chunks.push(d); arm(); });
    sock.on('end', () => { clearTimeout(hard); finish(); });
    sock.on('error', (e) => { clearTimeout(hard); clearTimeout(timer); reject(e); });
  });
}
