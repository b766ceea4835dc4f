// Driver of bench/rotation.sh: the follower of two stormtap binaries
// ("before" and "after") side by side. Run through rotation.sh, which builds
// the binary before and ends everything started here.
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, chmodSync, closeSync, mkdirSync, openSync, readdirSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { f1, freePort, killAll, now, setPidFile, sleep, startStormtap, summary, waitFor } from './load_lib.mjs';

const { values: opt } = parseArgs({
  options: {
    before: { type: 'string' }, 'before-name': { type: 'string', default: 'before' },
    after: { type: 'string' }, nginx: { type: 'string', default: '/usr/sbin/nginx' },
    tmp: { type: 'string' }, pidfile: { type: 'string', default: '' },
    samples: { type: 'string', default: '200' },
  },
});
setPidFile(opt.pidfile);
process.on('SIGTERM', () => { killAll(); process.exit(143); });

const binaries = [
  { name: `before (${opt['before-name']})`, bin: opt.before },
  { name: 'after', bin: opt.after },
];

function track(proc) {
  if (opt.pidfile) appendFileSync(opt.pidfile, `${proc.pid}\n`);
  return proc;
}

function stopProc(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    proc.on('exit', resolve);
    try { process.kill(proc.pid, 'SIGTERM'); } catch { resolve(); }
  });
}

// Seconds of CPU a process has used, from /proc.
function cpuSeconds(pid) {
  const f = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(rest[11]) + Number(rest[12])) / 100; // utime + stime in ticks
}

const line = (p) => `127.0.0.1 - - [16/Dec/2026:10:00:00 +0000] "GET ${p} HTTP/1.1" 200 5 "-" "bench"\n`;

// ------------------------------------------------------------ latency

// Appends one line at a random moment, then asks /api/connections without
// pause until the line is there: the time between is the latency.
async function latency(bin, dir, samples) {
  mkdirSync(dir, { recursive: true });
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const s = await startStormtap(bin, ['-log', log]);
  await waitFor(() => s.logLines().some((l) => l.includes('siguiendo')), 5000);
  const base = `http://127.0.0.1:${s.port}/api/connections?client=latency`;
  let since = (await (await fetch(base)).json()).next;
  const fd = openSync(log, 'a');
  const out = [];
  for (let i = 0; i < samples; i++) {
    // A pause longer than the poll interval, so the append falls at any
    // phase of the follower's polls.
    await sleep(5 + Math.random() * 300);
    const want = `/l/${i}`;
    const t0 = now();
    writeSync(fd, line(want));
    for (;;) {
      const r = await (await fetch(`${base}&since=${since}`)).json();
      since = r.next;
      if (r.connections.some((c) => c.path === want)) break;
      if (now() - t0 > 5000) throw new Error(`line ${i} not visible after 5 s`);
    }
    out.push(now() - t0);
  }
  closeSync(fd);
  await s.stop();
  return summary(out);
}

// ------------------------------------------------------------ loss

// nginx writes one line per request; its log format puts a unique
// connection/request pair in the path so each line can be told apart.
function nginxConf(dir, port) {
  return `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
  log_format rot '$remote_addr - - [$time_local] "$request_method /r/$connection/$connection_requests HTTP/1.1" $status $body_bytes_sent "-" "wrk"';
  access_log ${dir}/logs/access.log rot;
  keepalive_requests 1000000;
  client_body_temp_path ${dir}/tmp_body;
  proxy_temp_path ${dir}/tmp_proxy;
  fastcgi_temp_path ${dir}/tmp_fcgi;
  uwsgi_temp_path ${dir}/tmp_uwsgi;
  scgi_temp_path ${dir}/tmp_scgi;
  server {
    listen 127.0.0.1:${port};
    location / { return 200 "ok"; }
  }
}
`;
}

function paths(text) {
  const out = [];
  for (const l of text.split('\n')) {
    const m = / "GET (\/r\/\S+) /.exec(l);
    if (m) out.push(m[1]);
  }
  return out;
}

async function loss(bin, dir, mode) {
  mkdirSync(path.join(dir, 'logs'), { recursive: true });
  const log = path.join(dir, 'logs', 'access.log');
  writeFileSync(log, '');
  const s = await startStormtap(bin, ['-log', log]);
  await waitFor(() => s.logLines().some((l) => l.includes('siguiendo')), 5000);
  const port = await freePort();
  const conf = path.join(dir, 'nginx.conf');
  writeFileSync(conf, nginxConf(dir, port));
  const nginx = track(spawn(opt.nginx, ['-p', dir, '-c', conf], { stdio: 'ignore' }));
  await waitFor(async () => { try { return (await fetch(`http://127.0.0.1:${port}/`)).ok; } catch { return false; } }, 5000);
  // The probe's own line is not counted: start from what is there now.
  await sleep(300);
  const skip = new Set(paths(readFileSync(log, 'utf8')));

  const rconf = path.join(dir, 'logrotate.conf');
  writeFileSync(rconf, `${log} {
  rotate 100
  nocompress
  missingok
  ${mode === 'create' ? `create 0644\n  postrotate\n    kill -USR1 ${nginx.pid}\n  endscript` : 'copytruncate'}
}
`);
  chmodSync(rconf, 0o644);
  const lua = path.join(dir, 'pace.lua');
  // One millisecond between a connection's requests: about 2,400 requests/s
  // over three keep-alive connections here.
  writeFileSync(lua, 'function delay() return 1 end\n');
  const cpu0 = cpuSeconds(s.pid);
  const wrk = track(spawn('wrk', ['-t1', '-c3', '-d12s', '-s', lua, `http://127.0.0.1:${port}/`], { stdio: ['ignore', 'pipe', 'ignore'] }));
  let wrkOut = '';
  wrk.stdout.on('data', (d) => { wrkOut += d; });
  const wrkDone = new Promise((r) => wrk.on('exit', r));
  let rotations = 0;
  const t0 = now();
  for (;;) {
    await Promise.race([sleep(1500 - ((now() - t0) % 1500)), wrkDone]);
    if (wrk.exitCode !== null) break;
    const r = spawnSync('logrotate', ['-f', '-s', path.join(dir, 'logrotate.state'), rconf], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`logrotate: ${r.stderr}`);
    rotations++;
  }
  await wrkDone;
  await sleep(1000);
  await stopProc(nginx);
  const requests = Number(/(\d+) requests in/.exec(wrkOut)?.[1] ?? NaN);

  const inFiles = new Set();
  for (const f of readdirSync(path.join(dir, 'logs'))) {
    for (const p of paths(readFileSync(path.join(dir, 'logs', f), 'utf8'))) if (!skip.has(p)) inFiles.add(p);
  }
  // Received: every record, once the follower is done (within its grace).
  let got = [];
  let last = -1;
  await waitFor(async () => {
    const r = await (await fetch(`http://127.0.0.1:${s.port}/api/connections?since=0`)).json();
    got = r.connections.map((c) => c.path).filter((p) => p.startsWith('/r/') && !skip.has(p));
    const stable = got.length === last;
    last = got.length;
    return stable && got.length >= inFiles.size;
  }, 8000, 500);
  const cpu = cpuSeconds(s.pid) - cpu0;
  await s.stop();
  const seen = new Map();
  for (const p of got) seen.set(p, (seen.get(p) || 0) + 1);
  let lost = 0;
  for (const p of inFiles) if (!seen.has(p)) lost++;
  let twice = 0;
  for (const n of seen.values()) if (n > 1) twice += n - 1;
  return { requests, inFiles: inFiles.size, received: got.length, lost, twice, rotations, cpu };
}

// ------------------------------------------------------------ report

const pad = (s, n) => String(s).padEnd(n);
const padl = (s, n) => String(s).padStart(n);

async function main() {
  const samples = Number(opt.samples);
  console.log(`== latency: append -> visible in /api/connections, ${samples} samples each, default poll (250ms)`);
  console.log(`${pad('', 26)}${padl('median ms', 10)}${padl('p99 ms', 10)}${padl('max ms', 10)}`);
  for (const [i, b] of binaries.entries()) {
    const r = await latency(b.bin, path.join(opt.tmp, `latency-${i}`), samples);
    console.log(`${pad(b.name, 26)}${padl(f1(r.p50), 10)}${padl(f1(r.p99), 10)}${padl(f1(r.max), 10)}`);
  }
  console.log('');
  console.log('== lines lost: nginx-light + wrk (3 keep-alive connections), logrotate -f every 1.5 s for 12 s');
  console.log(`${pad('rotation', 28)}${pad('binary', 22)}${padl('requests', 9)}${padl('in files', 9)}${padl('received', 9)}${padl('lost', 7)}${padl('twice', 7)}${padl('rot.', 5)}${padl('cpu s', 7)}`);
  let bad = 0;
  for (const mode of ['create', 'copytruncate']) {
    for (const [i, b] of binaries.entries()) {
      const r = await loss(b.bin, path.join(opt.tmp, `loss-${mode}-${i}`), mode);
      const label = i === 0 ? (mode === 'create' ? 'create + postrotate USR1' : 'copytruncate') : '';
      console.log(`${pad(label, 28)}${pad(b.name, 22)}${padl(r.requests, 9)}${padl(r.inFiles, 9)}${padl(r.received, 9)}${padl(r.lost, 7)}${padl(r.twice, 7)}${padl(r.rotations, 5)}${padl(f1(r.cpu), 7)}`);
      if (i === 1 && (r.lost > 0 || r.twice > 0)) bad++;
    }
  }
  process.exitCode = bad ? 1 : 0;
}

main().catch((e) => { console.error(e); killAll(); process.exit(1); });
