// Helpers of the load and fault scenarios (bench/load.mjs): starting and
// stopping the real stormtap (with the tests' tests/lib/server.mjs) and
// stormtap-loggen processes by their pid, /proc readings, keep-alive HTTP
// requests whose answers are scanned as they stream in, and plain figures
// (percentiles, checks).
import { spawn } from 'node:child_process';
import { appendFileSync, createReadStream, readdirSync, readFileSync } from 'node:fs';
import http from 'node:http';
import { freePort, sleep, startServer } from '../tests/lib/server.mjs';

export { freePort, sleep };
export const now = () => performance.now();

// ---------------------------------------------------------------- processes

// Every process started here, by pid, so that an interrupted run can end
// them all (and load.sh can, from the pid file, if this process dies).
const children = new Map();
let pidFile = '';

export function setPidFile(p) { pidFile = p; }

export function track(proc, name) {
  children.set(proc.pid, { proc, name });
  if (pidFile) appendFileSync(pidFile, `${proc.pid}\n`);
  proc.on('exit', () => children.delete(proc.pid));
}

export function killAll(sig = 'SIGKILL') {
  for (const pid of children.keys()) {
    try { process.kill(pid, sig); } catch { /* already gone */ }
  }
}

// Polls fn until it returns a truthy value or the time runs out (then null).
export async function waitFor(fn, timeoutMs, intervalMs = 50) {
  const end = now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (now() > end) return null;
    await sleep(intervalMs);
  }
}

// Starts stormtap (the binary at bin) on 127.0.0.1 and a free port with the
// tests' helper, tracked by its pid, and waits until /healthz answers. Its
// log is kept bounded, and the guard's lines are counted as they come.
export async function startStormtap(bin, args) {
  let memCount = 0; // guard lines seen so far
  let partial = '';
  let exitInfo = null;
  let exited;
  let s;
  try {
    s = await startServer(args, {
      bin,
      readyTimeout: 15000,
      // The log grows with every rotation and guard pass; keep it bounded.
      logLimit: 4 << 20,
      onSpawn: (proc) => {
        track(proc, 'stormtap');
        proc.stderr.on('data', (d) => {
          const lines = (partial + d).split('\n');
          partial = lines.pop();
          for (const l of lines) if (/^\S+ \S+ \[mem\] /.test(l)) memCount++;
        });
        exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
          exitInfo = { code, signal, at: now() };
          resolve(exitInfo);
        }));
      },
    });
  } catch (e) {
    throw new Error(`stormtap did not come up: ${e.message}`);
  }
  return {
    proc: s.proc,
    pid: s.pid,
    port: s.port,
    get exitInfo() { return exitInfo; },
    get memCount() { return memCount; },
    exited,
    // Log lines without their date prefix.
    logLines: () => s.logLines(),
    // SIGTERM, then SIGKILL after timeoutMs; the exit, with its time.
    async stop(timeoutMs = 15000) {
      await s.stop('SIGTERM', timeoutMs);
      return exitInfo;
    },
  };
}

// Runs stormtap-loggen; returns a handle whose done promise gives its exit.
export function startLoggen(bin, args) {
  const proc = spawn(bin, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  track(proc, 'stormtap-loggen');
  let stderr = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { if (stderr.length < 65536) stderr += d; });
  const done = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal, stderr })));
  return {
    pid: proc.pid,
    done,
    async stop() {
      try { process.kill(proc.pid, 'SIGTERM'); } catch { /* gone */ }
      const t = setTimeout(() => { try { process.kill(proc.pid, 'SIGKILL'); } catch { /* gone */ } }, 5000);
      const e = await done;
      clearTimeout(t);
      return e;
    },
  };
}

export async function runLoggen(bin, args) {
  const r = await startLoggen(bin, args).done;
  if (r.code !== 0) throw new Error(`stormtap-loggen ${args.join(' ')}: exit ${r.code} ${r.signal ?? ''} ${r.stderr}`);
}

// ------------------------------------------------------------------- /proc

// Resident memory in MiB, or NaN once the process is gone.
export function rssMB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) / 1024 : NaN;
  } catch {
    return NaN;
  }
}

export function fdCount(pid) {
  try {
    return readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
}

// Counts the lines of a file (line feeds), streaming.
export async function countLines(path) {
  let n = 0;
  for await (const chunk of createReadStream(path, { highWaterMark: 1 << 20 })) {
    for (let i = chunk.indexOf(10); i !== -1; i = chunk.indexOf(10, i + 1)) n++;
  }
  return n;
}

// Calls fn(line) for every line of a file, in order.
export async function forEachLine(path, fn) {
  let rest = '';
  for await (const chunk of createReadStream(path, { encoding: 'latin1', highWaterMark: 1 << 20 })) {
    const parts = (rest + chunk).split('\n');
    rest = parts.pop();
    for (const l of parts) fn(l);
  }
  if (rest) fn(rest);
}

// -------------------------------------------------------------------- HTTP

export function keepAliveAgent(maxSockets = Infinity) {
  return new http.Agent({ keepAlive: true, maxSockets });
}

const RECORD_START = Buffer.from('{"ip":"');
const TAIL_RE = /"count":(\d+),"dropped":(\d+),"next":(\d+),"pending":(\d+),"reset":(true|false),"server_time":"[^"]*"\}\n$/;

// GET on 127.0.0.1. The body is scanned as it arrives: the records are
// counted by their opening bytes (which cannot occur inside a JSON string,
// where quotes are escaped) and the document's closing counters are read
// from its tail, so a large answer is never held whole unless full is set.
// Resolves to { status, ms, bytes, records, doc, body, error }.
export function getScan(port, path, { agent, full = false, timeoutMs = 120000 } = {}) {
  return new Promise((resolve) => {
    const t0 = now();
    let settled = false;
    const done = (r) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve({ ms: now() - t0, ...r });
    };
    const req = http.get({ host: '127.0.0.1', port, path, agent }, (res) => {
      let bytes = 0;
      let records = 0;
      let carry = Buffer.alloc(0);
      let tail = Buffer.alloc(0);
      const chunks = [];
      res.on('data', (chunk) => {
        bytes += chunk.length;
        if (full || res.statusCode !== 200) chunks.push(chunk);
        const b = carry.length ? Buffer.concat([carry, chunk]) : chunk;
        for (let i = b.indexOf(RECORD_START); i !== -1; i = b.indexOf(RECORD_START, i + RECORD_START.length)) records++;
        carry = b.subarray(Math.max(0, b.length - (RECORD_START.length - 1)));
        tail = Buffer.concat([tail, chunk]);
        if (tail.length > 1024) tail = tail.subarray(tail.length - 512);
      });
      res.on('end', () => {
        const body = chunks.length ? Buffer.concat(chunks).toString('utf8') : undefined;
        let doc = null;
        if (res.statusCode === 200) {
          const m = TAIL_RE.exec(tail.toString('latin1'));
          if (m) doc = { count: Number(m[1]), dropped: Number(m[2]), next: Number(m[3]), pending: Number(m[4]), reset: m[5] === 'true' };
        }
        done({ status: res.statusCode, bytes, records, doc, body });
      });
      res.on('aborted', () => done({ status: res.statusCode, bytes, records, error: 'aborted mid-body' }));
      res.on('error', (e) => done({ status: res.statusCode, bytes, records, error: e.message }));
    });
    req.on('error', (e) => done({ status: 0, bytes: 0, records: 0, error: e.message }));
    const timer = setTimeout(() => { req.destroy(new Error('client time-out')); }, timeoutMs);
  });
}

export async function getJSON(port, path) {
  const r = await fetch(`http://127.0.0.1:${port}${path}`);
  return r.json();
}

// -------------------------------------------------------------- figures

export function percentile(sorted, q) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1));
  return sorted[i];
}

export function summary(values) {
  const s = [...values].sort((a, b) => a - b);
  return { n: s.length, min: s[0], p50: percentile(s, 0.5), p99: percentile(s, 0.99), max: s[s.length - 1] };
}

export const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : String(x));
export const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : String(x));

// Checks are printed as they are made and remembered for the exit status.
const failures = [];
export function check(name, ok, detail = '') {
  console.log(`  [${ok ? 'ok' : 'FAIL'}] ${name}${detail ? `: ${detail}` : ''}`);
  if (!ok) failures.push(name);
  return ok;
}
export function failed() { return failures; }

export function say(...a) { console.log(...a); }
