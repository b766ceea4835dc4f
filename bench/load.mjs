// Load and fault scenarios against the real stormtap binary on 127.0.0.1,
// one per run, each bounded in time and count:
//   slow      1,000 connections stall half-way through their request headers
//             while a normal reader polls: its latency, the header-read time
//             limit, and the process's descriptors.
//   readers   500 named readers polling every 2 s while a generator appends
//             20,000 lines/s with rotation by rename: every line reaches every
//             reader once and in order (or is counted as dropped), the store's
//             counters add up, and resident memory stays flat.
//   memory    a small -max-mem: the guard discards connections and resident
//             memory falls back.
//   shutdown  200 requests in flight at SIGTERM: each completes or is cut by
//             the 5-second deadline, "detenido", status 0.
//   hostile   held request bodies, clients that never read a large answer,
//             connections that never send: peak resident memory, the store's
//             count before and after, /healthz latency meanwhile.
//   files     a 2 GiB file under -web: whole, by range, to two clients that
//             never read and three at once: peak resident memory, time to the
//             first byte, /healthz latency meanwhile, the store's count kept;
//             20,000 suffix ranges; nginx serving the same file beside it.
//   trickle   every TCP syslog slot held by senders trickling a byte every
//             2 s, then a real sender: its lines all arrive, the tricklers go.
//   slowcap   a file read at 40 kB/s, whole; 1,000 connections under
//             ulimit -n 256 (open sockets against the cap, a fresh /healthz
//             meanwhile, the log); the framing cases HTTP/1.0 with
//             Transfer-Encoding and folded field lines.
//
//   node bench/load.mjs SCENARIO --build DIR --tmp DIR [--pidfile FILE] [--quick]
// Run through bench/load.sh, which runs them all and cleans up after them.
// Exit status 1 when a check failed.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, truncateSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import {
  check, countLines, f1, f2, failed, fdCount, forEachLine, freePort, getJSON, getScan, keepAliveAgent, killAll,
  now, rssMB, runLoggen, say, setPidFile, sleep, startLoggen, startStormtap, summary, track, waitFor,
} from './load_lib.mjs';

// ------------------------------------------------------------ arguments

const argv = process.argv.slice(2);
const scenario = argv[0];
const opt = (name, def) => {
  const i = argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < argv.length ? argv[i + 1] : def;
};
const quick = argv.includes('--quick');
const BUILD = path.resolve(opt('build', 'build'));
const TMP = path.resolve(opt('tmp', '/tmp'));
const BIN = path.join(BUILD, 'stormtap');
const LOGGEN = path.join(BUILD, 'stormtap-loggen');
const envInt = (name, def) => (process.env[name] ? Number(process.env[name]) : def);
setPidFile(opt('pidfile', ''));

// Whatever ends this process early ends its children first.
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    killAll('SIGKILL');
    process.exit(130);
  });
}
process.on('uncaughtException', (e) => {
  console.error(e);
  killAll('SIGKILL');
  process.exit(2);
});

const LOGGEN_LINE = (out, extra) => ['-out', out, '-malformed', '0', ...extra];

async function storeStats(port) {
  return (await getJSON(port, '/api/stats')).store;
}

function mkdir(name) {
  const d = path.join(TMP, name);
  mkdirSync(d, { recursive: true });
  return d;
}

// One connection that sends half of a request's header and then stalls; it
// records when the server closes it.
function stalledClient(port) {
  return new Promise((resolve) => {
    const c = { sentAt: NaN, closedAt: NaN, byServer: false, gotBytes: 0, error: '' };
    const sock = net.connect(port, '127.0.0.1');
    c.sock = sock;
    sock.on('connect', () => {
      sock.write('GET /api/connections?since=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: stall');
      c.sentAt = now();
      resolve(c);
    });
    sock.on('data', (d) => { c.gotBytes += d.length; });
    sock.on('end', () => { c.byServer = true; sock.destroy(); });
    sock.on('close', () => { if (Number.isNaN(c.closedAt)) c.closedAt = now(); });
    sock.on('error', (e) => {
      c.error = e.code || e.message;
      c.byServer = c.byServer || e.code === 'ECONNRESET';
      resolve(c);
    });
  });
}

async function openStalled(port, n) {
  const all = [];
  for (let i = 0; i < n; i += 50) {
    const batch = [];
    for (let j = i; j < Math.min(n, i + 50); j++) batch.push(stalledClient(port));
    all.push(...await Promise.all(batch));
  }
  return all;
}

// ------------------------------------------------------- 1. slow clients

async function slowClients() {
  say(`\n== 1. slow clients: 1000 half-sent request headers vs a polling reader${quick ? ' (quick)' : ''}`);
  const dir = mkdir('slow');
  const log = path.join(dir, 'access.log');
  await runLoggen(LOGGEN, LOGGEN_LINE(log, ['-count', '1000', '-rate', '0', '-seed', '1']));
  const s = await startStormtap(BIN, ['-log', log, '-from-start']);
  try {
    await waitFor(async () => (await storeStats(s.port)).total === 1000, 15000);
    const agent = keepAliveAgent(1);
    const poll = '/api/connections?since=900';
    const measure = async (until, maxN) => {
      const ms = [];
      let bad = 0;
      while (ms.length < maxN && now() < until) {
        const r = await getScan(s.port, poll, { agent, timeoutMs: 15000 });
        if (r.status !== 200 || r.doc?.count !== 100 || r.records !== 100) bad++;
        ms.push(r.ms);
      }
      return { ms, bad };
    };
    await measure(Infinity, 20); // warm-up; the reader's keep-alive connection stays open
    const fdBase = fdCount(s.pid);
    // The same kind of window as the loaded one below: back-to-back polls for
    // about 8 s.
    const unloaded = await measure(now() + 8000, 100000);

    const SLOW = 1000;
    const tOpen = now();
    const stalled = await openStalled(s.port, SLOW);
    const sent = stalled.filter((c) => !Number.isNaN(c.sentAt));
    const firstSent = Math.min(...sent.map((c) => c.sentAt));
    const lastSent = Math.max(...sent.map((c) => c.sentAt));
    say(`  opened ${sent.length}/${SLOW} stalled connections in ${f1((lastSent - tOpen) / 1000)} s` +
      (sent.length < SLOW ? ` (errors: ${stalled.filter((c) => c.error).map((c) => c.error).slice(0, 3).join(', ')})` : ''));
    const fdPeak = fdCount(s.pid);
    // Loaded figures while every stalled connection is still held open.
    const loaded = await measure(firstSent + 9500, 100000);
    await waitFor(() => sent.every((c) => !Number.isNaN(c.closedAt)), Math.max(0, lastSent + 16000 - now()), 100);

    const u = summary(unloaded.ms);
    const l = summary(loaded.ms);
    say(`  reader latency unloaded: n=${u.n} median ${f2(u.p50)} ms  p99 ${f2(u.p99)} ms`);
    say(`  reader latency loaded:   n=${l.n} median ${f2(l.p50)} ms  p99 ${f2(l.p99)} ms`);
    const r50 = l.p50 / u.p50;
    const r99 = l.p99 / u.p99;
    say(`  ratio loaded/unloaded: median ${f2(r50)}x  p99 ${f2(r99)}x  (target <= 2x; shared machine, read with care)`);
    check('every reader answer was 200 with its 100 records', unloaded.bad + loaded.bad === 0,
      `${unloaded.bad + loaded.bad} bad of ${u.n + l.n}`);
    check('median latency under 1000 stalled connections within 2x', r50 <= 2, `${f2(r50)}x`);

    const closeAfter = sent.map((c) => (c.closedAt - c.sentAt) / 1000);
    const early = closeAfter.filter((t) => t < 9.95).length;
    // 50 ms of slack below 10 s: the client stamps its send after the write
    // returns, and under load the two clocks' readings drift by a few ms.
    const inWindow = closeAfter.filter((t) => t >= 9.95 && t <= 12).length;
    const late = closeAfter.filter((t) => t > 12).length;
    const open = closeAfter.filter((t) => Number.isNaN(t)).length;
    const byServer = sent.filter((c) => c.byServer).length;
    const closed = closeAfter.filter((t) => !Number.isNaN(t)).sort((a, b) => a - b);
    say(`  stalled connections closed: ${inWindow} between 10 and 12 s, ${early} before 9.95 s, ${late} after 12 s, ${open} still open; ` +
      `${byServer} closed by the server; close time min ${f2(closed[0])} s, max ${f2(closed[closed.length - 1])} s; ` +
      `${sent.filter((c) => c.gotBytes > 0).length} got bytes before the close`);
    check('every stalled connection closed by the server 10-12 s after its first byte',
      inWindow === SLOW && byServer === SLOW, `${inWindow}/${SLOW}`);

    const fdAfter = await waitFor(() => { const n = fdCount(s.pid); return n <= fdBase ? n : 0; }, 5000, 100);
    say(`  open descriptors: baseline ${fdBase}, with stalled connections ${fdPeak}, after ${fdAfter || fdCount(s.pid)}`);
    check('descriptors back to their baseline', Boolean(fdAfter), `baseline ${fdBase}, now ${fdCount(s.pid)}`);
    const h = await getScan(s.port, '/healthz', { timeoutMs: 5000 });
    check('server still answers afterwards', h.status === 200);
    agent.destroy();
  } finally {
    const e = await s.stop();
    check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
  }
}

// -------------------------------------------------------- 2. many readers

// FNV-1a over the fields that identify one record.
function fingerprint(ip, method, p, status, bytes) {
  const s = `${ip}|${method}|${p}|${status}|${bytes}`;
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h >>> 0;
}

// Fingerprints by sequence number, for a reader that checks record contents.
class SeqPrints {
  constructor(n) { this.h = new Uint32Array(n); this.seen = new Uint8Array(n); this.dups = 0; }
  put(seq, h) {
    if (seq >= this.h.length) {
      const n = Math.max(seq + 1, this.h.length * 2);
      const h2 = new Uint32Array(n); h2.set(this.h); this.h = h2;
      const s2 = new Uint8Array(n); s2.set(this.seen); this.seen = s2;
    }
    if (this.seen[seq]) this.dups++;
    this.seen[seq] = 1;
    this.h[seq] = h;
  }
}

const LINE_RE = /^(\S+) \S+ .*?\] "(\S*) (\S*)[^"]*" (\d+) (\d+|-) /;

async function manyReaders() {
  const READERS = envInt('LOAD_READERS', 500);
  const RATE = envInt('LOAD_RATE', 20000);
  const DURATION = envInt('LOAD_SECONDS', quick ? 30 : 300) * 1000;
  const ROTATE = envInt('LOAD_ROTATE_SECONDS', quick ? 10 : 60) * 1000;
  const AUDITORS = Math.min(READERS, 2);
  const POLL = 2000;
  const CAPACITY = 200000;
  const TTL = 30000; // the default -client-ttl
  const WARMUP = quick ? 10000 : 60000;
  const RSS_CAP = envInt('LOAD_RSS_CAP_MB', 4096);
  say(`\n== 2. many readers: ${READERS} named readers every 2 s, ${RATE} lines/s for ${DURATION / 1000} s, ` +
    `rotation every ${ROTATE / 1000} s${quick ? ' (quick)' : ''}`);
  const dir = mkdir('readers');
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const s = await startStormtap(BIN, ['-log', log, '-max-conns', String(CAPACITY), '-max-clients', String(Math.max(1000, READERS + 10))]);
  const agent = keepAliveAgent();
  const readers = Array.from({ length: READERS }, (_, i) => ({
    id: `lector-${String(i).padStart(3, '0')}`,
    cursor: 0, received: 0, dropped: 0, polls: 0, errors: 0, timeouts: 0, firstError: '', breaks: 0, firstBreak: '',
    resets: 0, pending: 0, done: false, prevStart: NaN, memPrev: 0, couldDrop: false, unexplained: 0, firstUnexplained: '', prints: i < AUDITORS ? new SeqPrints(RATE * (DURATION / 1000) * 1.2 + 16) : null,
  }));
  const lat = [];
  let bytesIn = 0;
  let stopReaders = false;
  let target = Infinity; // the final total once the generator has stopped
  let aborted = '';

  const readerLoop = async (r, delay) => {
    await sleep(delay);
    while (!stopReaders && r.cursor < target) {
      const tStart = now();
      const res = await getScan(s.port, `/api/connections?client=${r.id}&since=${r.cursor}`,
        { agent, full: Boolean(r.prints), timeoutMs: 60000 });
      const memNow = s.memCount;
      r.polls++;
      if (lat.length < 200000) lat.push(res.ms);
      bytesIn += res.bytes;
      const d = res.doc;
      if (res.error === 'client time-out') {
        // Overload, not a wrong answer: counted and reported apart.
        r.timeouts++;
      } else if (res.status !== 200 || !d) {
        r.errors++;
        if (!r.firstError) r.firstError = `${res.status} ${res.error ?? ''} ${res.body?.slice(0, 80) ?? ''}`;
      } else {
        const want = r.cursor + d.dropped + d.count;
        if (d.next !== want || d.count !== res.records || d.reset) {
          r.breaks++;
          if (!r.firstBreak) r.firstBreak = `since ${r.cursor}: next ${d.next}, dropped ${d.dropped}, count ${d.count}, records ${res.records}, reset ${d.reset}`;
        }
        // Lines may leave the buffer before this reader read them only when
        // it lagged by more than the capacity, when the guard discarded, or
        // when it was idle long enough to be forgotten (its cursor then no
        // longer holds back the release of what the others have read).
        const lag = d.count + d.dropped;
        const mayDrop = lag > CAPACITY || memNow !== r.memPrev || (Number.isFinite(r.prevStart) && now() - r.prevStart > TTL - 1000);
        if (mayDrop) r.couldDrop = true;
        if (d.dropped > 0 && !mayDrop) {
          r.unexplained++;
          if (!r.firstUnexplained) r.firstUnexplained = `since ${r.cursor}: dropped ${d.dropped}, count ${d.count}`;
        }
        if (d.reset) r.resets++;
        if (d.pending) r.pending++;
        if (r.prints) {
          const doc = JSON.parse(res.body);
          let seq = r.cursor + d.dropped;
          for (const c of doc.connections) r.prints.put(++seq, fingerprint(c.ip, c.method ?? '', c.path ?? '', c.status, c.bytes));
        }
        r.cursor = d.next;
        r.received += d.count;
        r.dropped += d.dropped;
      }
      r.prevStart = tStart;
      r.memPrev = memNow;
      if (r.cursor >= target) break;
      await sleep(POLL);
    }
    r.done = true;
  };
  // The readers start before the first line and spread over one poll interval.
  const loops = readers.map((r, i) => readerLoop(r, (i * POLL) / READERS));
  await sleep(POLL + 500);

  // Memory and progress every 5 s.
  const t0 = now();
  const series = [];
  let statsBusy = false;
  const sampler = setInterval(() => {
    const p = { t: Math.round((now() - t0) / 1000), rss: rssMB(s.pid), total: NaN };
    series.push(p);
    if (p.rss > RSS_CAP && !aborted) aborted = `resident memory ${f1(p.rss)} MB above the ${RSS_CAP} MB safety cap`;
    if (statsBusy) return;
    statsBusy = true;
    getScan(s.port, '/api/stats', { full: true, timeoutMs: 4500 }).then((r) => {
      try { p.total = JSON.parse(r.body).store.total; } catch { /* busy: left out */ }
      statsBusy = false;
    });
  }, 5000);

  // The generator, stopped and restarted around each rotation so that the
  // old file holds whole lines only when it is renamed away.
  const files = [];
  const genArgs = (out) => LOGGEN_LINE(out, ['-rate', String(RATE)]);
  let gen = startLoggen(LOGGEN, genArgs(log));
  const tEnd = t0 + DURATION;
  let rotations = 0;
  while (now() < tEnd && !aborted) {
    await sleep(Math.min(ROTATE, tEnd - now(), 1000));
    if (now() >= tEnd || aborted) break;
    if (now() - t0 >= (rotations + 1) * ROTATE) {
      await gen.stop();
      const old = `${log}.${++rotations}`;
      renameSync(log, old);
      files.push(old);
      writeFileSync(log, '');
      gen = startLoggen(LOGGEN, genArgs(log));
    }
  }
  await gen.stop();
  const genSeconds = (now() - t0) / 1000;
  files.push(log);
  let written = 0;
  for (const f of files) written += await countLines(f);
  say(`  generator: ${written} lines in ${f1(genSeconds)} s (${f1(written / genSeconds)} lines/s), ${rotations} rotations, ${files.length} files`);

  // The follower catches up, then every reader reads up to the end.
  const caught = await waitFor(async () => (await storeStats(s.port)).total >= written, quick ? 60000 : 180000, 500);
  const tCaught = (now() - t0) / 1000 - genSeconds;
  target = written;
  await waitFor(() => readers.every((r) => r.done), quick ? 60000 : 120000, 200);
  stopReaders = true;
  await Promise.race([Promise.all(loops), sleep(65000)]);
  clearInterval(sampler);
  if (aborted) check('resident memory stayed below the safety cap', false, aborted);

  const st = await storeStats(s.port);
  say(`  follower caught up ${caught ? `${f1(tCaught)} s after the generator stopped` : 'NOT within the wait'}; store total ${st.total}`);
  check('the store counted every line written, once', st.total === written, `total ${st.total}, written ${written}`);
  say(`  /api/stats store: ${JSON.stringify(st)}`);
  check('total = buffered + dropped_total + released', st.total === st.buffered + st.dropped_total + st.released,
    `${st.total} vs ${st.buffered} + ${st.dropped_total} + ${st.released}`);

  // Readers.
  const keptUp = readers.filter((r) => r.dropped === 0 && r.received === written);
  const behind = readers.filter((r) => r.dropped > 0);
  const unfinished = readers.filter((r) => r.cursor !== written);
  const rec = summary(readers.map((r) => r.received));
  say(`  readers: ${READERS}; received per reader min ${rec.min} median ${rec.p50} max ${rec.max} of ${written} written`);
  say(`  ${keptUp.length} readers received all ${written} lines with dropped 0; ${behind.length} fell behind ` +
    `(dropped per reader: ${behind.length ? `min ${summary(behind.map((r) => r.dropped)).min}, max ${summary(behind.map((r) => r.dropped)).max}` : '-'})`);
  const odd = readers.filter((r) => r.received !== written).slice(0, 12);
  for (const r of odd) say(`    ${r.id}: received ${r.received}, dropped ${r.dropped}, received+dropped ${r.received + r.dropped}, polls ${r.polls}, errors ${r.errors}, time-outs ${r.timeouts}`);
  if (readers.length - keptUp.length > odd.length) say(`    ... ${readers.length - keptUp.length - odd.length} more not listed`);
  const polls = readers.reduce((a, r) => a + r.polls, 0);
  const l = summary(lat);
  say(`  polls ${polls}; answer time median ${f1(l.p50)} ms, p99 ${f1(l.p99)} ms, max ${f1(l.max)} ms; ` +
    `${f1(bytesIn / 1048576)} MiB received (${f1(bytesIn / 1048576 / genSeconds)} MiB/s)`);
  const errs = readers.reduce((a, r) => a + r.errors, 0);
  const timeouts = readers.reduce((a, r) => a + r.timeouts, 0);
  say(`  ${timeouts} polls given up by the reader after 60 s without an answer (overload; the reader then repeats its cursor)`);
  check('every answer was 200 with a whole document (no cut or malformed answer)', errs === 0,
    `${errs} failed${errs ? `, first: ${readers.find((r) => r.firstError).firstError}` : ''}`);
  const breaks = readers.filter((r) => r.breaks);
  check('cursor continuity: next = since + dropped + count, no reset, for every answer', breaks.length === 0,
    breaks.length ? `${breaks.length} readers, first ${breaks[0].id}: ${breaks[0].firstBreak}` : `${polls} answers`);
  check('every reader ends at the last line, each line received or counted dropped exactly once',
    unfinished.length === 0 && readers.every((r) => r.received + r.dropped === written),
    `${unfinished.length} readers not at ${written}`);
  const unexplained = readers.filter((r) => r.unexplained);
  check('no answer dropped lines while its reader was within the buffer, remembered, and no guard discard happened',
    unexplained.length === 0,
    unexplained.length ? `${unexplained.length} readers, first ${unexplained[0].id}: ${unexplained[0].firstUnexplained}` : '');
  const steadyReaders = readers.filter((r) => !r.couldDrop);
  check('every reader that kept up (never further behind than the buffer, nor idle near -client-ttl, no guard discard) got every line with dropped 0',
    steadyReaders.every((r) => r.dropped === 0 && r.received === written),
    `${steadyReaders.length}/${READERS} kept up; ${steadyReaders.filter((r) => r.dropped === 0 && r.received === written).length} of them complete`);

  // Record contents against the files, in order, for the checking readers.
  const filePrints = new Uint32Array(written + 1);
  let n = 0;
  let unparsable = 0;
  for (const f of files) {
    await forEachLine(f, (line) => {
      const m = LINE_RE.exec(line);
      if (!m) { unparsable++; n++; return; }
      filePrints[++n] = fingerprint(m[1], m[2] === '-' ? '' : m[2], m[3] === '-' ? '' : m[3], Number(m[4]), m[5] === '-' ? 0 : Number(m[5]));
    });
  }
  for (const r of readers.filter((x) => x.prints)) {
    let same = 0;
    let differ = 0;
    let got = 0;
    for (let seq = 1; seq <= written; seq++) {
      if (!r.prints.seen[seq]) continue;
      got++;
      if (r.prints.h[seq] === filePrints[seq]) same++; else differ++;
    }
    check(`${r.id}: each record matches its line of the files, in order`, differ === 0 && r.prints.dups === 0 && got === r.received,
      `${same} match, ${differ} differ, ${r.prints.dups} duplicates, ${got} checked of ${r.received} received${unparsable ? `, ${unparsable} lines unreadable here` : ''}`);
  }

  // Resident memory.
  say('  resident memory every 5 s (time: MiB, store total in thousands where /api/stats answered within 4.5 s):');
  for (let i = 0; i < series.length; i += 8) {
    say(`    ${series.slice(i, i + 8).map((p) => `${p.t}s:${f1(p.rss)}${Number.isFinite(p.total) ? `(${Math.round(p.total / 1000)}k)` : ''}`).join('  ')}`);
  }
  const steady = series.filter((p) => p.t * 1000 >= WARMUP && p.t * 1000 <= DURATION && Number.isFinite(p.rss));
  if (quick) {
    say('  flatness not judged in --quick: 30 s leave no room for a warm-up');
  } else if (steady.length >= 4) {
    const half = Math.floor(steady.length / 2);
    const first = Math.max(...steady.slice(0, half).map((p) => p.rss));
    const second = Math.max(...steady.slice(half).map((p) => p.rss));
    const growth = second - first;
    say(`  after warm-up (${WARMUP / 1000} s): peak of first half ${f1(first)} MiB, of second half ${f1(second)} MiB, growth ${f1(growth)} MiB`);
    check('resident memory flat after warm-up (second-half peak within max(10%, 32 MiB) of the first)',
      growth <= Math.max(first * 0.1, 32), `${f1(growth)} MiB`);
  } else {
    say('  too few samples after warm-up to judge flatness');
  }
  const mem = s.logLines().filter((x) => x.startsWith('[mem]'));
  const tail = s.logLines().filter((x) => x.startsWith('[tail]'));
  say(`  process log: ${tail.length} [tail] lines, ${mem.length} [mem] lines${mem.length ? ` (first: ${mem[0]})` : ''}`);
  check('one reopen per rotation', tail.filter((x) => x.includes('archivo rotado; reabriendo')).length === rotations,
    `${tail.filter((x) => x.includes('archivo rotado')).length} reopen lines, ${rotations} rotations`);
  agent.destroy();
  const e = await s.stop();
  check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
}

// ------------------------------------------------------ 3. memory pressure

async function memoryPressure() {
  const MAXMEM = 8;
  const CONNS = envInt('LOAD_MEM_CONNS', 200000);
  const LINES = quick ? 200000 : 400000;
  say(`\n== 3. memory pressure: -max-mem ${MAXMEM} -max-conns ${CONNS}, ${LINES} lines at full speed${quick ? ' (quick)' : ''}`);
  const dir = mkdir('memory');
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');
  const s = await startStormtap(BIN, ['-log', log, '-max-mem', String(MAXMEM), '-max-conns', String(CONNS)]);
  try {
    await sleep(1500);
    const rssBefore = rssMB(s.pid);
    const heapBefore = (await getJSON(s.port, '/api/stats')).heap_mb;
    const samples = [];
    const sampler = setInterval(() => samples.push(rssMB(s.pid)), 100);
    const t0 = now();
    await runLoggen(LOGGEN, LOGGEN_LINE(log, ['-count', String(LINES), '-rate', '0', '-seed', '3']));
    const fed = await waitFor(async () => (await storeStats(s.port)).total === LINES, 120000, 200);
    const feedSeconds = (now() - t0) / 1000;
    const memLines = () => s.logLines().filter((x) => x.startsWith('[mem]'));
    await waitFor(() => memLines().length > 0, 10000, 100);
    // Settled: no new guard line for 3 s.
    let last = memLines().length;
    let quietSince = now();
    await waitFor(() => {
      const n = memLines().length;
      if (n !== last) { last = n; quietSince = now(); }
      return now() - quietSince > 3000;
    }, 60000, 100);
    await sleep(1000);
    clearInterval(sampler);
    const rssAfter = rssMB(s.pid);
    const stats = await getJSON(s.port, '/api/stats');
    const peak = Math.max(...samples.filter(Number.isFinite));
    const lines = memLines();
    say(`  fed ${LINES} lines in ${f1(feedSeconds)} s${fed ? '' : ' (store did not count them all)'}; ${lines.length} [mem] lines:`);
    for (const x of lines.slice(0, 8)) say(`    ${x}`);
    if (lines.length > 10) say(`    ... ${lines.length - 10} more`);
    for (const x of lines.slice(Math.max(8, lines.length - 2))) say(`    ${x}`);
    say(`  resident memory: before ${f1(rssBefore)} MiB, peak ${f1(peak)} MiB, after ${f1(rssAfter)} MiB`);
    say(`  heap_mb: before ${f2(heapBefore)}, after ${f2(stats.heap_mb)}; store ${JSON.stringify(stats.store)}`);
    const re = new RegExp(`^\\[mem\\] heap (\\d+)MB > ${MAXMEM}MB: descartadas (\\d+) conexiones antiguas$`);
    check('the guard logged "[mem] heap …MB > 8MB: descartadas N conexiones antiguas"',
      lines.length > 0 && lines.every((x) => re.test(x) && Number(re.exec(x)[1]) >= MAXMEM && Number(re.exec(x)[2]) > 0),
      `${lines.length} lines`);
    const dropped = lines.reduce((a, x) => a + Number(re.exec(x)?.[2] ?? 0), 0);
    check('the discards logged by the guard are counted in dropped_total',
      stats.store.dropped_total >= dropped, `logged ${dropped}, dropped_total ${stats.store.dropped_total}`);
    check('total = buffered + dropped_total + released',
      stats.store.total === stats.store.buffered + stats.store.dropped_total + stats.store.released);
    const rose = peak - rssBefore;
    check('resident memory falls back (at least half of the rise returned)', rssAfter <= peak - rose / 2,
      `rose ${f1(rose)} MiB, returned ${f1(peak - rssAfter)} MiB`);
  } finally {
    const e = await s.stop();
    check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
  }
}

// ------------------------------------------------------ 4. shutdown under load

async function shutdownUnderLoad() {
  const CONNS = 50000;
  const FULL = 100;
  const SLOW = 100;
  say(`\n== 4. shutdown under load: ${FULL} since=0 reads of ${CONNS} records + ${SLOW} half-sent requests, then SIGTERM`);
  const dir = mkdir('shutdown');
  const log = path.join(dir, 'access.log');
  await runLoggen(LOGGEN, LOGGEN_LINE(log, ['-count', String(CONNS), '-rate', '0', '-seed', '4']));
  const s = await startStormtap(BIN, ['-log', log, '-from-start', '-max-conns', String(CONNS)]);
  let exit = null;
  try {
    await waitFor(async () => (await storeStats(s.port)).buffered === CONNS, 30000, 200);
    // One connection per request.
    const agent = keepAliveAgent();
    agent.keepAlive = false;
    const reads = Array.from({ length: FULL }, () => {
      const r = { settledAt: NaN };
      r.p = getScan(s.port, '/api/connections?since=0', { agent, timeoutMs: 30000 }).then((x) => {
        r.settledAt = now();
        r.res = x;
      });
      return r;
    });
    const stalled = await openStalled(s.port, SLOW);
    await sleep(300);
    const doneBefore = reads.filter((r) => !Number.isNaN(r.settledAt)).length;
    const tStop = now();
    process.kill(s.pid, 'SIGTERM');
    // When does a new connection get refused (the listener closed)?
    const tryConnect = () => new Promise((resolve) => {
      const c = net.connect(s.port, '127.0.0.1');
      c.once('connect', () => { c.destroy(); resolve(false); });
      c.once('error', () => resolve(true));
    });
    const refusedAfter = waitFor(tryConnect, 8000, 20).then((ok) => (ok ? (now() - tStop) / 1000 : NaN));
    const killer = setTimeout(() => { try { process.kill(s.pid, 'SIGKILL'); } catch { /* gone */ } }, 20000);
    exit = await s.exited;
    clearTimeout(killer);
    const stopMs = exit.at - tStop;
    await Promise.race([Promise.all(reads.map((r) => r.p)), sleep(5000)]);
    await waitFor(() => stalled.every((c) => !Number.isNaN(c.closedAt)), 5000, 50);

    const inFlight = reads.filter((r) => Number.isNaN(r.settledAt) || r.settledAt > tStop);
    const whole = (r) => r.res && r.res.status === 200 && r.res.doc && r.res.doc.count === CONNS && r.res.records === CONNS;
    const completed = inFlight.filter(whole);
    const cut = inFlight.filter((r) => r.res && !whole(r));
    const hanging = inFlight.filter((r) => !r.res);
    const cutAt = cut.map((r) => (r.settledAt - tStop) / 1000).sort((a, b) => a - b);
    const doneAt = completed.map((r) => (r.settledAt - tStop) / 1000).sort((a, b) => a - b);
    const mib = inFlight.reduce((a, r) => a + (r.res?.bytes ?? 0), 0) / 1048576;
    const slowAt = stalled.map((c) => (c.closedAt - tStop) / 1000).filter(Number.isFinite).sort((a, b) => a - b);
    say(`  at SIGTERM: ${doneBefore} reads already answered, ${inFlight.length} reads and ${stalled.length} half-sent requests in flight`);
    say(`  after SIGTERM: ${completed.length} reads completed whole (last at ${f2(doneAt[doneAt.length - 1] ?? NaN)} s), ` +
      `${cut.length} cut (${f2(cutAt[0] ?? NaN)}-${f2(cutAt[cutAt.length - 1] ?? NaN)} s), ${hanging.length} unsettled, ` +
      `${f1(mib)} MiB of answers received; ` +
      `half-sent closed ${slowAt.length}/${stalled.length} (${f2(slowAt[0] ?? NaN)}-${f2(slowAt[slowAt.length - 1] ?? NaN)} s)`);
    if (cut.length) say(`    a cut read: ${cut[0].res.error ?? `status ${cut[0].res.status}, ${cut[0].res.bytes} bytes`}`);
    say(`  stop time (SIGTERM to exit): ${f2(stopMs / 1000)} s`);
    const refusedAt = await refusedAfter;
    say(`  new connections refused from ${f2(refusedAt)} s after SIGTERM`);
    check('listener closed at once (a new connection is refused within 0.25 s)', refusedAt <= 0.25, `${f2(refusedAt)} s`);
    check('every read in flight completed whole or was cut by the deadline',
      hanging.length === 0 && cutAt.every((t) => t <= 6.5) && doneAt.every((t) => t <= 6.5),
      `${completed.length} whole, ${cut.length} cut, ${hanging.length} unsettled`);
    check('every half-sent request closed by the deadline', slowAt.length === stalled.length && slowAt.every((t) => t <= 6.5));
    // Their bytes were sent before the signal: requests in progress, which
    // keep their connection until the deadline (the header limit is 10 s).
    const early = slowAt.filter((t) => t < 4.9).length;
    check('no half-sent request closed before the deadline', early === 0, `${early} closed before 4.9 s`);
    check('"detenido" logged', s.logLines().includes('detenido'));
    check('exit status 0', exit.code === 0 && exit.signal === null, JSON.stringify({ code: exit.code, signal: exit.signal }));
    check('stopped within the 5-second deadline (plus 1.5 s)', stopMs <= 6500, `${f2(stopMs / 1000)} s`);
    agent.destroy();
  } finally {
    if (!exit) await s.stop();
  }
}

// ------------------------------------------------------ 5. hostile clients

// Opens a connection, sends bytes and then never reads nor sends again.
function holdOpen(port, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('error', () => {});
    sock.once('connect', () => {
      sock.pause();
      if (bytes) sock.write(bytes, () => resolve(sock));
      else resolve(sock);
    });
    sock.once('error', () => resolve(sock));
  });
}

async function healthzMs(port) {
  const t0 = now();
  try {
    const r = await fetch(`http://127.0.0.1:${port}/healthz`, { signal: AbortSignal.timeout(5000) });
    await r.arrayBuffer();
    return r.ok ? now() - t0 : NaN;
  } catch {
    return NaN;
  }
}

async function hostileClients() {
  const RECORDS = 50000;
  const HOLD_MS = quick ? 3000 : 6000;
  say(`\n== 5. hostile clients on a store of ${RECORDS} records, each held ${HOLD_MS / 1000} s${quick ? ' (quick)' : ''}`);
  const dir = mkdir('hostile');
  const log = path.join(dir, 'access.log');
  await runLoggen(LOGGEN, LOGGEN_LINE(log, ['-count', String(RECORDS), '-rate', '0', '-seed', '5']));
  const s = await startStormtap(BIN, ['-log', log, '-from-start', '-max-conns', String(RECORDS)]);
  const cases = [
    ['300 held request bodies (Content-Length 1 MiB, 1 byte sent)', 300,
      'POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nx'],
    ['12 clients that never read /api/connections?since=0', 12,
      'GET /api/connections?since=0 HTTP/1.1\r\nHost: x\r\n\r\n'],
    ['400 connections that never send', 400, ''],
  ];
  try {
    await waitFor(async () => (await storeStats(s.port)).buffered === RECORDS, 60000, 200);
    for (const [what, n, bytes] of cases) {
      const before = (await storeStats(s.port)).buffered;
      const rss = [rssMB(s.pid)];
      const sampler = setInterval(() => rss.push(rssMB(s.pid)), 100);
      const socks = [];
      for (let i = 0; i < n; i += 50) {
        socks.push(...await Promise.all(Array.from({ length: Math.min(50, n - i) }, () => holdOpen(s.port, bytes))));
      }
      const lat = [];
      let failures = 0;
      const end = now() + HOLD_MS;
      while (now() < end) {
        const ms = await healthzMs(s.port);
        if (Number.isFinite(ms)) lat.push(ms); else failures++;
        await sleep(50);
      }
      const during = (await storeStats(s.port)).buffered;
      for (const c of socks) c.destroy();
      clearInterval(sampler);
      await sleep(500);
      const after = (await storeStats(s.port)).buffered;
      const l = summary(lat);
      say(`  ${what}:`);
      say(`    peak RSS ${f1(Math.max(...rss.filter(Number.isFinite)))} MiB; buffered ${before} before, ${during} during, ${after} after`);
      say(`    /healthz: ${l.n} answers, ${failures} failed; p50 ${f1(l.p50)} ms, p99 ${f1(l.p99)} ms, max ${f1(l.max)} ms`);
      check(`${what}: the store keeps every record`, during === before && after === before);
      check(`${what}: /healthz keeps answering`, failures === 0 && l.n > 0);
    }
  } finally {
    const e = await s.stop();
    check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
  }
}

// ------------------------------------------------------ 6. large files

const GIB = 1024 ** 3;

function statusKB(pid, field) {
  try {
    const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch {
    return NaN;
  }
}

// A GET whose body is counted and dropped. Resolves to { status, bytes,
// firstMs (to the first body byte), ms, error }.
function download(port, target, headers = {}, timeoutMs = 300000) {
  return new Promise((resolve) => {
    const t0 = now();
    let firstMs = NaN;
    let bytes = 0;
    let status = 0;
    const done = (r) => { clearTimeout(timer); resolve({ status, bytes, firstMs, ms: now() - t0, ...r }); };
    const req = http.get({ host: '127.0.0.1', port, path: target, headers, agent: false }, (res) => {
      status = res.statusCode;
      res.on('data', (d) => {
        if (Number.isNaN(firstMs)) firstMs = now() - t0;
        bytes += d.length;
      });
      res.on('end', () => done({}));
      res.on('error', (e) => done({ error: e.message }));
    });
    req.on('error', (e) => done({ error: e.message }));
    const timer = setTimeout(() => req.destroy(new Error('client time-out')), timeoutMs);
  });
}

// Connects, asks for the target and never reads.
function stalledDownload(port, target) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  sock.once('connect', () => {
    sock.write(`GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
    sock.pause();
  });
  return sock;
}

const mibps = (r) => (r.bytes / 1048576) / (r.ms / 1000);
const showDownload = (r) => `status ${r.status}, ${f1(r.bytes / 1048576)} MiB, first byte ${f1(r.firstMs)} ms, ` +
  `${f2(r.ms / 1000)} s (${f1(mibps(r))} MiB/s)${r.error ? `, error ${r.error}` : ''}`;

// nginx serving the same directory on another loopback port, as the peer
// for the download figures; null when it is not installed.
async function startNginx(dir, web) {
  const bin = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => existsSync(p));
  if (!bin) return null;
  const port = await new Promise((resolve) => {
    const srv = net.createServer().listen(0, '127.0.0.1', () => {
      const p = srv.address().port;
      srv.close(() => resolve(p));
    });
  });
  const conf = path.join(dir, 'nginx.conf');
  mkdirSync(path.join(dir, 'nginx-logs'), { recursive: true });
  writeFileSync(conf, `
daemon off;
master_process off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/nginx-logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path ${dir}/nginx-body;
  proxy_temp_path ${dir}/nginx-proxy;
  fastcgi_temp_path ${dir}/nginx-fcgi;
  uwsgi_temp_path ${dir}/nginx-uwsgi;
  scgi_temp_path ${dir}/nginx-scgi;
  server {
    listen 127.0.0.1:${port};
    root ${web};
  }
}
`);
  const t = spawnSync(bin, ['-t', '-p', dir, '-c', conf], { encoding: 'utf8' });
  if (t.status !== 0) {
    say(`  nginx refused its configuration: ${t.stderr}`);
    return null;
  }
  const proc = spawn(bin, ['-p', dir, '-c', conf], { stdio: 'ignore' });
  track(proc, 'nginx');
  const up = await waitFor(async () => {
    try { return (await fetch(`http://127.0.0.1:${port}/`, { method: 'HEAD' })).status > 0; } catch { return false; }
  }, 10000, 100);
  if (!up) {
    try { process.kill(proc.pid, 'SIGKILL'); } catch { /* gone */ }
    return null;
  }
  return { pid: proc.pid, port, stop: () => { try { process.kill(proc.pid, 'SIGTERM'); } catch { /* gone */ } } };
}

async function largeFiles() {
  const SIZE = 2 * GIB;
  const BOUND_MIB = 64;
  const LINES = 1000;
  say(`\n== 6. large files: a ${SIZE / GIB} GiB sparse file under -web; store of ${LINES} records`);
  const dir = mkdir('files');
  const web = path.join(dir, 'web');
  mkdirSync(web);
  writeFileSync(path.join(web, 'big.bin'), '');
  truncateSync(path.join(web, 'big.bin'), SIZE);
  writeFileSync(path.join(web, 'small.txt'), Buffer.alloc(1048576, 's'));
  const log = path.join(dir, 'access.log');
  await runLoggen(LOGGEN, LOGGEN_LINE(log, ['-count', String(LINES), '-rate', '0', '-seed', '5']));
  const s = await startStormtap(BIN, ['-log', log, '-from-start', '-web', web]);
  const ng = await startNginx(dir, web);
  try {
    await waitFor(async () => (await storeStats(s.port)).buffered === LINES, 15000, 100);
    const before = await storeStats(s.port);
    const startKB = statusKB(s.pid, 'VmRSS');
    const peakMiB = () => (statusKB(s.pid, 'VmHWM') - startKB) / 1024;
    say(`  stormtap resident at start: ${f1(startKB / 1024)} MiB`);

    const whole = await download(s.port, '/big.bin');
    say(`  whole file:          ${showDownload(whole)}; peak +${f1(peakMiB())} MiB`);
    check('whole file sent', whole.status === 200 && whole.bytes === SIZE);
    const range = await download(s.port, '/big.bin', { Range: 'bytes=1073741824-' });
    say(`  bytes=1073741824-:   ${showDownload(range)}; peak +${f1(peakMiB())} MiB`);
    check('range sent', range.status === 206 && range.bytes === SIZE / 2);

    const stalled = [stalledDownload(s.port, '/big.bin'), stalledDownload(s.port, '/big.bin')];
    await sleep(5000);
    const stalledRss = rssMB(s.pid);
    for (const c of stalled) c.destroy();
    say(`  two clients that never read, held 5 s: resident ${f1(stalledRss)} MiB; peak +${f1(peakMiB())} MiB`);

    // Three downloads at once while /healthz is polled on its own connection.
    const agent = keepAliveAgent(1);
    const lat = [];
    let polling = true;
    const poller = (async () => {
      while (polling) {
        const r = await getScan(s.port, '/healthz', { agent, timeoutMs: 10000 });
        lat.push(r.status === 200 ? r.ms : Infinity);
        await sleep(100);
      }
    })();
    const three = await Promise.all([0, 1, 2].map(() => download(s.port, '/big.bin')));
    polling = false;
    await poller;
    agent.destroy();
    const hz = summary(lat);
    say(`  three at once:       ${three.map((r) => `${f1(mibps(r))} MiB/s (first byte ${f1(r.firstMs)} ms)`).join(', ')}`);
    say(`  /healthz meanwhile:  ${hz.n} polls, p50 ${f1(hz.p50)} ms, p99 ${f1(hz.p99)} ms, max ${f1(hz.max)} ms`);
    check('three downloads sent', three.every((r) => r.status === 200 && r.bytes === SIZE));
    check('/healthz answered within 500 ms during the downloads', hz.max <= 500, `max ${f1(hz.max)} ms`);

    const ranges = await download(s.port, '/small.txt', { Range: `bytes=${Array(20000).fill('-1').join(',')}` });
    say(`  20,000 suffix ranges on 1 MiB: status ${ranges.status}, ${ranges.bytes} bytes of body`);
    check('20,000 ranges not amplified', ranges.bytes <= 1048576, `${ranges.bytes} bytes`);

    const peak = peakMiB();
    say(`  stormtap peak resident above the start: ${f1(peak)} MiB (bound ${BOUND_MIB} MiB)`);
    check(`peak resident memory within ${BOUND_MIB} MiB of the start`, peak < BOUND_MIB, `${f1(peak)} MiB`);
    const after = await storeStats(s.port);
    say(`  store buffered: before ${before.buffered}, after ${after.buffered}; guard lines: ${s.memCount}`);
    check('the store kept every record', after.buffered === before.buffered && s.memCount === 0);

    if (ng) {
      const ngStart = statusKB(ng.pid, 'VmRSS');
      const nw = await download(ng.port, '/big.bin');
      const nr = await download(ng.port, '/big.bin', { Range: 'bytes=1073741824-' });
      say(`  nginx, whole file:   ${showDownload(nw)}`);
      say(`  nginx, range:        ${showDownload(nr)}`);
      say(`  nginx peak resident above its start: ${f1((statusKB(ng.pid, 'VmHWM') - ngStart) / 1024)} MiB`);
    } else {
      say('  (nginx not available: no peer figures)');
    }
  } finally {
    if (ng) ng.stop();
    const e = await s.stop();
    check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
  }
}

// ------------------------------------------- 7. trickling syslog senders
// Every TCP syslog slot taken by senders that trickle one byte every 2 s,
// from two addresses; then a real sender: how long until its first line is
// stored, its lines per second, every line arrived, and when the tricklers
// were let go (by -syslog-idle, then by the 10-s frame deadline with the
// default idle time). LOAD_TRICKLERS (default 256, quick 64) and
// LOAD_SYSLOG_LINES (default 50,000, quick 10,000) set the sizes.

function trickler(port, from, first) {
  return new Promise((resolve) => {
    const t0 = now();
    const sock = net.connect({ port, host: '127.0.0.1', localAddress: from });
    const c = { sock, closedAfter: NaN };
    c.closed = new Promise((r) => sock.on('close', () => { c.closedAfter = now() - t0; clearInterval(c.timer); r(); }));
    sock.on('error', () => {});
    sock.once('connect', () => {
      sock.write(first);
      c.timer = setInterval(() => sock.write('x'), 2000);
      resolve(c);
    });
  });
}

async function openTricklers(port, n, first) {
  const all = [];
  for (let i = 0; i < n; i += 32) {
    all.push(...await Promise.all(Array.from({ length: Math.min(32, n - i) },
      (_, k) => trickler(port, (i + k) % 2 ? '127.0.0.2' : '127.0.0.3', first))));
  }
  return all;
}

async function syslogListener(port) {
  const st = await getJSON(port, '/api/stats');
  return st.syslog.listeners[0];
}

async function tricklingSenders() {
  const N = envInt('LOAD_TRICKLERS', quick ? 64 : 256);
  const LINES = envInt('LOAD_SYSLOG_LINES', quick ? 10000 : 50000);
  say(`\n== 7. ${N} syslog senders trickling a byte every 2 s, then a real sender of ${LINES} lines${quick ? ' (quick)' : ''}`);
  const { freePort } = await import('./load_lib.mjs');
  for (const [idle, head, why] of [['3s', '', '-syslog-idle 3s: let go at the idle time'], ['5m', '<13>', 'default idle: let go at the 10-s frame deadline']]) {
    const sp = await freePort();
    const s = await startStormtap(BIN, ['-syslog', `tcp://127.0.0.1:${sp}`, '-syslog-max-conns', String(N), '-syslog-idle', idle,
      '-max-conns', String(LINES)]);
    try {
      const tr = await openTricklers(sp, N, head);
      const full = await waitFor(async () => (await syslogListener(s.port)).connections === N, 10000, 100);
      check(`${why}: every slot taken by a trickler`, !!full);
      const rss = [rssMB(s.pid)];
      const t0 = now();
      const real = net.connect({ port: sp, host: '127.0.0.1' });
      real.on('error', () => {});
      await new Promise((r) => real.once('connect', r));
      const line = (i) => {
        const m = `<190>Jun 14 10:15:02 web1 nginx: 203.0.113.${i % 250} - - [14/Jun/2025:10:15:02 +0200] "GET /real/${i} HTTP/1.1" 200 512 "-" "load"`;
        return `${Buffer.byteLength(m)} ${m}`;
      };
      let chunk = '';
      for (let i = 0; i < LINES; i++) {
        chunk += line(i);
        if (chunk.length > 65536 || i === LINES - 1) {
          if (!real.write(chunk)) await new Promise((r) => real.once('drain', r));
          chunk = '';
        }
      }
      const first = await waitFor(async () => (await storeStats(s.port)).buffered > 0, 10000, 10);
      const firstMs = now() - t0;
      const all = await waitFor(async () => (await storeStats(s.port)).buffered >= LINES, 60000, 20);
      const allMs = now() - t0;
      rss.push(rssMB(s.pid));
      await Promise.race([Promise.all(tr.map((c) => c.closed)), sleep(20000)]);
      const closedMs = summary(tr.map((c) => c.closedAfter).filter(Number.isFinite));
      const l = await syslogListener(s.port);
      real.destroy();
      say(`  ${why}:`);
      say(`    real sender: first line stored after ${f1(firstMs)} ms, ${LINES} lines in ${f1(allMs)} ms (${f1(LINES / (allMs / 1000))} lines/s)`);
      say(`    tricklers closed ${closedMs.n} of ${N}: after p50 ${f1(closedMs.p50 / 1000)} s, max ${f1(closedMs.max / 1000)} s`);
      say(`    syslog counters: received ${l.received}, unrecognised ${l.unrecognised}, too_long ${l.too_long}; peak RSS ${f1(Math.max(...rss.filter(Number.isFinite)))} MiB`);
      check(`${why}: the real sender is admitted`, !!first);
      check(`${why}: every line of the real sender arrives`, !!all && l.received - l.unrecognised === LINES);
      check(`${why}: every trickler is let go`, closedMs.n === N);
    } finally {
      const e = await s.stop();
      check('exit status 0 after SIGTERM', e.code === 0, JSON.stringify({ code: e.code, signal: e.signal }));
    }
  }
}

// ------------------------------------------- 8. slow readers, cap, framing

// A GET read at a limited rate, as a client on a slow link: each chunk
// read is followed by a pause that keeps the average at `rate` bytes a
// second. The body bytes it got, whether the answer was whole, its time.
function throttledGet(port, target, rate) {
  return new Promise((resolve) => {
    const t0 = now();
    let bytes = 0;
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
      const want = Number(res.headers['content-length']);
      res.on('data', (d) => {
        bytes += d.length;
        res.pause();
        setTimeout(() => res.resume(), (d.length / rate) * 1000);
      });
      res.on('end', () => resolve({ bytes, whole: bytes === want, ms: now() - t0 }));
      res.on('error', () => resolve({ bytes, whole: false, ms: now() - t0 }));
      res.on('aborted', () => resolve({ bytes, whole: false, ms: now() - t0 }));
    });
    req.on('error', () => resolve({ bytes, whole: false, ms: now() - t0 }));
  });
}

// Sends bytes on a fresh connection; what came back before the close (or
// the time-out), and whether the server closed it.
function rawExchange(port, bytes, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    let settled = false;
    const done = (closed) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sock.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed });
    };
    const timer = setTimeout(() => done(false), timeoutMs);
    sock.on('connect', () => sock.write(bytes));
    sock.on('data', (d) => chunks.push(d));
    sock.on('close', () => done(true));
    sock.on('error', () => done(true));
  });
}

async function slowReadersCapFraming() {
  const FILE_MB = envInt('LOAD_SLOW_FILE_MB', quick ? 2 : 12);
  const RATE = envInt('LOAD_SLOW_RATE', 40000);
  say(`\n== 8. slow readers, the connection cap under ulimit -n 256, framing${quick ? ' (quick)' : ''}`);
  const dir = mkdir('slowcap');
  const web = path.join(dir, 'web');
  mkdirSync(web);
  const file = path.join(web, 'big.bin');
  writeFileSync(file, '');
  truncateSync(file, FILE_MB << 20);
  // Larger than the sockets' buffers: an answer of it holds its descriptor.
  const hold = path.join(web, 'hold.bin');
  writeFileSync(hold, '');
  truncateSync(hold, 256 << 20);
  const log = path.join(dir, 'access.log');
  writeFileSync(log, '');

  // A reader at RATE takes a whole file under -web.
  let s = await startStormtap(BIN, ['-log', log, '-web', web]);
  try {
    const r = await throttledGet(s.port, '/big.bin', RATE);
    say(`  a ${FILE_MB} MiB file read at ${f1(RATE / 1000)} kB/s: ${r.bytes} of ${FILE_MB << 20} bytes` +
      `${r.whole ? ', whole' : ', CUT'}, ${f1(r.ms / 1000)} s`);
    check('a slow but steady reader gets the whole file', r.whole);

    // Framing: one answer and a close (or 400) for each.
    const next = 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n';
    const cases = [
      ['HTTP/1.0 with Transfer-Encoding', 'POST /healthz HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
      ['a folded field line', 'GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n'],
      ['Transfer-Encoding in a fold', 'POST /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n'],
    ];
    for (const [what, bytes] of cases) {
      const r2 = await rawExchange(s.port, bytes + next);
      const answers = r2.text.split('HTTP/1.1 ').length - 1;
      const status = r2.text.slice(9, 12);
      say(`  ${what}: ${answers} answer(s), status ${status}, ${r2.closed ? 'closed' : 'left open'}`);
      check(`${what}: one answer and a close`, answers === 1 && r2.closed);
    }
  } finally {
    await s.stop();
  }

  // 1,000 connections under a descriptor limit of 256 (cap 192): half ask
  // for a large file and never read (a socket and an open file each), half
  // send partial headers.
  const port = await freePort();
  s = await startStormtap('bash', ['-c', 'ulimit -n 256 && exec "$0" "$@"', BIN, '-addr', '127.0.0.1',
    '-port', String(port), '-log', log, '-web', web]);
  const socks = [];
  try {
    const sockets = () => {
      try {
        return spawnSync('find', [`/proc/${s.pid}/fd`, '-lname', 'socket:*'], { encoding: 'utf8' })
          .stdout.split('\n').filter(Boolean).length;
      } catch {
        return NaN;
      }
    };
    let most = 0;
    const sampler = setInterval(() => { most = Math.max(most, sockets()); }, 20);
    for (let i = 0; i < 1000; i += 100) {
      socks.push(...await Promise.all(Array.from({ length: 100 }, (_, j) => holdOpen(s.port,
        (i + j) % 2 === 0 ? 'GET /hold.bin HTTP/1.1\r\nHost: x\r\n\r\n' : 'GET /healthz HTTP/1.1\r\nHost: x\r\n'))));
    }
    await sleep(1000);
    const fresh = [];
    for (let i = 0; i < 5; i++) {
      const t0 = now();
      const r = await rawExchange(s.port, 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n', 10000);
      fresh.push({ ms: now() - t0, status: r.text.slice(9, 12) || 'none' });
    }
    for (const c of socks) c.destroy();
    await sleep(500);
    const after = await healthzMs(s.port);
    clearInterval(sampler);
    const lines = s.logLines ? s.logLines() : s.stderr.split('\n');
    const episodes = lines.filter((l) => /límite de descriptores/.test(l));
    const floods = lines.filter((l) => /too many open files/.test(l)).length;
    // A reading of the descriptors is not atomic: while connections are
    // accepted and turned away, a number closed and reused during one reading
    // counts twice, so the figure can read a few above what was ever open.
    say(`  1,000 connections, ulimit -n 256: at most ${most} sockets seen open (cap 192, the listener, one being accepted)`);
    say(`  fresh /healthz meanwhile: ${fresh.map((f) => `${f.status} in ${f1(f.ms)} ms`).join(', ')}; after: ${f1(after)} ms`);
    say(`  log: ${episodes.length} descriptor-limit line(s), ${floods} accept error line(s)${episodes.length ? `: ${episodes[0]}` : ''}`);
    check('open sockets stay within the cap', most <= 192 + 8);
    check('a fresh /healthz is answered meanwhile', fresh.every((f) => f.status === '200' || f.status === '503'));
    check('no log flood', floods === 0 && episodes.length <= 1);
  } finally {
    for (const c of socks) c.destroy();
    await s.stop();
  }
}

// ------------------------------------------------------------------- main

const scenarios = {
  slow: slowClients, readers: manyReaders, memory: memoryPressure, shutdown: shutdownUnderLoad, hostile: hostileClients,
  files: largeFiles, trickle: tricklingSenders, slowcap: slowReadersCapFraming,
};
if (!scenarios[scenario]) {
  console.error(`usage: node bench/load.mjs {${Object.keys(scenarios).join('|')}} --build DIR --tmp DIR [--pidfile FILE] [--quick]`);
  process.exit(2);
}
const t = now();
try {
  await scenarios[scenario]();
} finally {
  killAll('SIGKILL');
}
say(`  (${scenario}: ${f1((now() - t) / 1000)} s)`);
process.exit(failed().length ? 1 : 0);
