// The real nats-server (Debian's) for the tests: one node or a cluster on
// loopback in JetStream mode, each with its own configuration and storage
// in a temp directory, stopped by its pid; and a minimal client of the NATS
// text protocol for the JetStream API requests a test makes itself (making
// a stream, reading its state).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { freePort, waitFor } from './server.mjs';

export const NATS_SERVER = ['/usr/bin/nats-server', '/usr/sbin/nats-server'].find((p) => existsSync(p));

// A node's configuration: client port, JetStream storage, and for a cluster
// its route port and the routes to the others.
function nodeConfig({ name, port, dir, cluster, maxPayload, extra }) {
  let conf = `server_name: ${name}\nlisten: 127.0.0.1:${port}\n`
    + (maxPayload ? `max_payload: ${maxPayload}\n` : '') + (extra ?? '')
    + `jetstream { store_dir: "${dir}/js", max_memory_store: 64MB, max_file_store: 512MB }\n`;
  if (cluster) {
    const routes = cluster.routes.filter((p) => p !== cluster.port).map((p) => `nats-route://127.0.0.1:${p}`);
    conf += `cluster { name: ${cluster.name}, listen: 127.0.0.1:${cluster.port}, routes: [${routes.join(', ')}] }\n`;
  }
  return conf;
}

// Starts one node; resolves once it takes clients.
async function startNode(opts) {
  mkdirSync(opts.dir, { recursive: true });
  const conf = path.join(opts.dir, 'nats.conf');
  writeFileSync(conf, nodeConfig(opts));
  const proc = spawn(NATS_SERVER, ['-c', conf], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { log = (log + d).slice(-20000); });
  const exited = new Promise((r) => proc.on('exit', r));
  const node = {
    ...opts,
    proc,
    url: `nats://127.0.0.1:${opts.port}`,
    get log() { return log; },
    async stop(sig = 'SIGTERM') {
      if (proc.exitCode === null && proc.signalCode === null) process.kill(proc.pid, sig);
      await exited;
    },
  };
  await waitFor(() => log.includes('Server is ready'), { timeout: 10000, what: `nats-server ${opts.name} ready` });
  return node;
}

// One node with JetStream on a free loopback port, storage under dir;
// maxPayload (bytes) raises the largest message it takes, extra is more
// configuration (TLS, accounts).
export async function startNats(dir, { port, maxPayload, extra } = {}) {
  return startNode({ name: 'n1', port: port ?? await freePort(), dir, maxPayload, extra });
}

// `size` nodes forming one JetStream cluster; each node's storage under
// dir/nN. Resolves once every node is up and the meta group has a leader.
export async function startNatsCluster(dir, size = 3) {
  const ports = [];
  const routes = [];
  for (let i = 0; i < size; i++) { ports.push(await freePort()); routes.push(await freePort()); }
  const nodes = await Promise.all(ports.map((port, i) => startNode({
    name: `n${i + 1}`, port, dir: path.join(dir, `n${i + 1}`),
    cluster: { name: 'c1', port: routes[i], routes },
  })));
  // The same node again, after it was stopped.
  const restart = async (i) => { nodes[i] = await startNode(nodes[i]); return nodes[i]; };
  return { nodes, restart, urls: () => nodes.map((n) => n.url).join(',') };
}

// One request to the server at `port` and its reply, parsed as JSON; no
// reply within `timeout` ms is an error. With `ca` (a PEM file), the
// connection turns to TLS after the server's greeting, trusting that CA;
// `user` and `pass` log in, or `creds` ({jwt, sign}: a user's JWT and a
// signer with its key) signs the server's nonce.
export function natsRequest(port, subject, body, { timeout = 10000, ca, user, pass, creds } = {}) {
  return new Promise((resolve, reject) => {
    const plain = net.connect({ port, host: '127.0.0.1' });
    let sock = plain;
    const payload = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body ?? ''));
    let buf = Buffer.alloc(0);
    let sent = false;
    let nonce = '';
    const timer = setTimeout(() => { sock.destroy(); reject(new Error(`no reply to ${subject}`)); }, timeout);
    const fail = (e) => { clearTimeout(timer); reject(e); };
    const send = () => {
      let login = user ? `,"user":${JSON.stringify(user)},"pass":${JSON.stringify(pass)}` : '';
      if (creds) login += `,"jwt":${JSON.stringify(creds.jwt)},"sig":"${creds.sign(nonce).toString('base64url')}"`;
      sock.write(`CONNECT {"verbose":false,"pedantic":false,"headers":true,"no_responders":true${login}}\r\n`
        + 'SUB _INBOX.t 1\r\n'
        + `PUB ${subject} _INBOX.t ${payload.length}\r\n`);
      sock.write(Buffer.concat([payload, Buffer.from('\r\n')]));
    };
    const onData = (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const eol = buf.indexOf('\r\n');
        if (eol < 0) return;
        const line = buf.subarray(0, eol).toString();
        if (line.startsWith('INFO') && !sent) {
          sent = true;
          nonce = JSON.parse(line.slice(5)).nonce ?? '';
          if (ca) {
            plain.removeListener('data', onData);
            sock = tls.connect({ socket: plain, ca: readFileSync(ca), servername: undefined, checkServerIdentity: () => undefined }, send);
            sock.on('error', fail);
            sock.on('data', onData);
            buf = Buffer.alloc(0);
            return;
          }
          send();
        } else if (line.startsWith('PING')) {
          sock.write('PONG\r\n');
        } else if (line.startsWith('MSG ') || line.startsWith('HMSG ')) {
          const words = line.split(' ');
          const size = Number(words[words.length - 1]);
          if (buf.length < eol + 2 + size + 2) return;
          const data = buf.subarray(eol + 2, eol + 2 + size).toString();
          clearTimeout(timer);
          sock.destroy();
          if (line.startsWith('HMSG')) { reject(new Error(`no reply to ${subject}: ${data.split('\r\n')[0]}`)); return; }
          resolve(JSON.parse(data));
          return;
        } else if (line.startsWith('-ERR')) {
          clearTimeout(timer);
          sock.destroy();
          reject(new Error(line));
          return;
        }
        buf = buf.subarray(eol + 2);
      }
    };
    plain.on('error', fail);
    plain.on('data', onData);
  });
}

// Makes the stream `name` over `subjects`, kept for max_age seconds, with
// the given replicas; the duplicate window is two minutes.
export async function createStream(port, name, subjects, { replicas = 1, maxAgeSeconds = 3600, timeout, ...login } = {}) {
  const r = await natsRequest(port, `$JS.API.STREAM.CREATE.${name}`, {
    name, subjects, retention: 'limits', storage: 'file', num_replicas: replicas,
    max_age: maxAgeSeconds * 1e9, duplicate_window: 120e9, discard: 'old',
  }, { timeout, ...login });
  if (r.error) throw new Error(`stream ${name}: ${r.error.description}`);
  return r;
}

// The stream's state: {messages, bytes, first_seq, last_seq, ...}.
export async function streamState(port, name) {
  const r = await natsRequest(port, `$JS.API.STREAM.INFO.${name}`, '');
  if (r.error) throw new Error(`stream ${name}: ${r.error.description}`);
  return r.state;
}

// When the stream stored its message `seq`, in ms since the epoch.
export async function messageTime(port, name, seq) {
  const r = await natsRequest(port, `$JS.API.STREAM.MSG.GET.${name}`, { seq });
  if (r.error) throw new Error(`message ${seq} of ${name}: ${r.error.description}`);
  return Date.parse(r.message.time);
}

// Every line the stream holds, message by message in stream order: each
// message's payload cut at its line feeds (a last line without one counts),
// without carriage returns, blank lines left out.
export async function streamLines(port, name) {
  const { first_seq: first, last_seq: last } = await streamState(port, name);
  const out = [];
  for (let seq = first; seq <= last && last > 0; seq++) {
    const r = await natsRequest(port, `$JS.API.STREAM.MSG.GET.${name}`, { seq });
    if (r.error) continue;  // deleted
    const text = Buffer.from(r.message.data ?? '', 'base64').toString();
    out.push(...text.split('\n').map((l) => l.replace(/\r+$/, '')).filter((l) => l !== ''));
  }
  return out;
}
