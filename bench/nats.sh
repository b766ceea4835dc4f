#!/usr/bin/env bash
# Through a NATS JetStream bus: lines per second from a log followed by a
# publishing stormtap (-nats-publish, publish only) to the store of a hub
# reading the stream (-nats-consume), through one nats-server node in
# JetStream mode with its storage on disk; beside it, from the same run, the
# relay path of today: rsyslogd following the same log (imfile) and
# forwarding it over TCP with octet counting to a stormtap syslog listener.
# Then the latency of one line, from its append to the publisher's log until
# the hub's /api/connections returns it (p50, p99), with the pipeline idle.
#
# The rate is the line count divided by the time from the publisher's (or
# rsyslogd's) start until the hub's store holds every line, polled every
# 5 ms. "twice" is the lines the stream holds beyond the line count (0: each
# line once; a message holds many lines), "lost" what the hub never stored.
#
# Usage: bench/nats.sh     (BUILD=dir, LINES=n [1000000], SAMPLES=n [200])
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
lines=${LINES:-1000000}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stormtap stormtap-loggen -j "${JOBS:-2}" >/dev/null

work=$(mktemp -d /tmp/stormtap-nats-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/stormtap-loggen" -count "$lines" -seed 1 -rate 0 -malformed 0 -out "$work/access.log"

python3 - "$build" "$work" "$lines" "${SAMPLES:-200}" <<'PY'
import base64, http.client, json, os, signal, socket, subprocess, sys, time

build, work, count, samples = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
log = os.path.join(work, "access.log")
NATS = next((p for p in ("/usr/bin/nats-server", "/usr/sbin/nats-server") if os.access(p, os.X_OK)), None)
RSYSLOGD = "/usr/sbin/rsyslogd"
HZ = os.sysconf("SC_CLK_TCK")
procs = []

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

def cpu(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / HZ

def wait_for(cond, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if cond():
                return
        except OSError:
            pass
        time.sleep(0.05)
    sys.exit(f"timed out waiting for {what}")

def start(name, args):
    p = subprocess.Popen(args, stderr=open(os.path.join(work, f"{name}.err"), "w"), stdout=subprocess.DEVNULL)
    procs.append(p)
    return p

class Api:
    def __init__(self, port):
        self.port, self.conn = port, None
    def get(self, target):
        for _ in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                self.conn.request("GET", target)
                return json.loads(self.conn.getresponse().read())
            except (OSError, http.client.HTTPException):
                self.conn = None
        raise OSError("no answer")
    def total(self):
        return self.get("/api/stats")["store"]["total"]

def stormtap(name, args):
    port = free_port()
    p = start(name, [f"{build}/stormtap", "-addr", "127.0.0.1", "-port", str(port), "-no-web", *args])
    api = Api(port)
    wait_for(lambda: api.get("/api/stats"), name)
    return p, api

def js_request(port, subject, body):
    """One JetStream API request over the NATS text protocol; its JSON reply."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    f = s.makefile("rb")
    f.readline()  # INFO
    data = json.dumps(body).encode()
    s.sendall(b'CONNECT {"verbose":false,"headers":true}\r\nSUB _INBOX.b 1\r\n'
              + f"PUB {subject} _INBOX.b {len(data)}\r\n".encode() + data + b"\r\n")
    while True:
        line = f.readline().decode()
        if line.startswith("PING"):
            s.sendall(b"PONG\r\n")
        elif line.startswith("MSG"):
            reply = json.loads(f.read(int(line.split()[-1])))
            s.close()
            return reply

def stream_lines(port, last):
    """The lines the stream's messages 1..last hold, in all."""
    n = 0
    for seq in range(1, last + 1):
        m = js_request(port, "$JS.API.STREAM.MSG.GET.LOGS", {"seq": seq}).get("message")
        if m:
            data = base64.b64decode(m.get("data", ""))
            n += data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)
    return n

def drain(hub, want):
    """Seconds and CPU until hub stores `want` lines (or stops growing for 5 s)."""
    t0, last, last_change = time.monotonic(), -1, time.monotonic()
    while True:
        n = hub.total()
        now = time.monotonic()
        if n >= want:
            break
        if n != last:
            last, last_change = n, now
        elif now - last_change > 5:
            break
        time.sleep(0.005)
    return n, time.monotonic() - t0

try:
    if NATS is None:
        sys.exit("nats-server is not installed (scripts/setup.sh bench)")
    rows = []
    nats_port = free_port()
    os.mkdir(os.path.join(work, "js"))
    conf = os.path.join(work, "nats.conf")
    open(conf, "w").write(f'listen: 127.0.0.1:{nats_port}\njetstream {{ store_dir: "{work}/js", max_file_store: 4GB }}\n')
    ns = start("nats-server", [NATS, "-c", conf])
    wait_for(lambda: socket.create_connection(("127.0.0.1", nats_port), 1).close() or True, "nats-server")
    r = js_request(nats_port, "$JS.API.STREAM.CREATE.LOGS", {
        "name": "LOGS", "subjects": ["logs.>"], "retention": "limits", "storage": "file",
        "num_replicas": 1, "max_age": 3600 * 10**9, "duplicate_window": 120 * 10**9, "discard": "old"})
    if "error" in r:
        sys.exit(f"stream: {r['error']}")
    url = f"nats://127.0.0.1:{nats_port}"

    hub, hub_api = stormtap("hub", ["-nats", url, "-nats-consume", "LOGS", "-from-start", "-max-conns", "100000"])
    c_hub, c_ns = cpu(hub.pid), cpu(ns.pid)
    t0 = time.monotonic()
    pub, pub_api = stormtap("publisher", ["-log", log, "-from-start", "-nats", url,
                                          "-nats-publish", "logs.web1", "-nats-publish-only"])
    got, secs = drain(hub_api, count)
    secs = time.monotonic() - t0
    split = (cpu(pub.pid), cpu(ns.pid) - c_ns, cpu(hub.pid) - c_hub)
    messages = js_request(nats_port, "$JS.API.STREAM.INFO.LOGS", {})["state"]["last_seq"]
    held = stream_lines(nats_port, messages)
    rows.append(("stormtap -> JetStream (1 node, file) -> stormtap", got, secs, sum(split),
                 f"twice {held - count:,}"))
    split_note = (f"{messages:,} messages; CPU µs/line: publisher {split[0] / max(got, 1) * 1e6:.2f}, "
                  f"nats-server {split[1] / max(got, 1) * 1e6:.2f}, hub {split[2] / max(got, 1) * 1e6:.2f}")

    # Latency: one line at a time appended to the publisher's log.
    cursor = hub_api.get("/api/connections?since=0&limit=1")["next"]
    lat = []
    with open(log, "a") as f:
        for i in range(samples):
            tag = f"/latency/{i}"
            f.write(f'198.51.100.7 - - [14/Jun/2025:10:15:02 +0200] "GET {tag} HTTP/1.1" 200 1 "-" "bench"\n')
            f.flush()
            t = time.monotonic()
            while True:
                r = hub_api.get(f"/api/connections?since={cursor}")
                if r["connections"]:
                    cursor = r["next"]
                    if any(c["path"] == tag for c in r["connections"]):
                        break
                if time.monotonic() - t > 10:
                    sys.exit(f"line {tag} never reached the hub")
            lat.append(time.monotonic() - t)
            time.sleep(0.01)
    lat.sort()
    p50, p99 = lat[len(lat) // 2] * 1000, lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000
    pub_stats = pub_api.get("/api/stats")["nats"]
    for p in (pub, hub):
        p.send_signal(signal.SIGTERM)
        p.wait(10)

    # The relay path: rsyslogd follows the same log and forwards over TCP.
    if os.access(RSYSLOGD, os.X_OK):
        sys_port = free_port()
        relay_hub, relay_api = stormtap("relay-hub", ["-syslog", f"tcp://127.0.0.1:{sys_port}", "-max-conns", "100000"])
        c_hub = cpu(relay_hub.pid)
        os.mkdir(os.path.join(work, "rsyslog"))
        rconf = os.path.join(work, "rsyslog.conf")
        open(rconf, "w").write(f"""
global(workDirectory="{work}/rsyslog")
module(load="imfile" mode="inotify")
input(type="imfile" File="{log}" Tag="nginx:" Severity="info" Facility="local7" freshStartTail="off" ruleset="fwd")
template(name="fwd" type="string" string="<%PRI%>%TIMESTAMP% web1 %syslogtag% %msg%")
ruleset(name="fwd" queue.type="LinkedList" queue.size="200000" queue.dequeueBatchSize="1024") {{
  action(type="omfwd" target="127.0.0.1" port="{sys_port}" protocol="tcp" TCP_Framing="octet-counted" template="fwd")
}}
""")
        want = count + samples
        t0 = time.monotonic()
        rs = start("rsyslogd", [RSYSLOGD, "-n", "-f", rconf, "-i", os.path.join(work, "rsyslogd.pid")])
        got, secs = drain(relay_api, want)
        secs = time.monotonic() - t0
        rows.append(("rsyslogd imfile -> TCP (octet counting) -> stormtap", got - samples, secs,
                     cpu(rs.pid) + cpu(relay_hub.pid) - c_hub, ""))
    size = os.path.getsize(log) / (count + samples)
    print(f"log: {count:,} access lines of {size:.0f} bytes (stormtap-loggen -seed 1); "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'':52}{'lines':>11}{'stored':>11}{'lost':>9}{'lines/s':>11}{'CPU µs/line':>13}")
    for name, got, secs, used, note in rows:
        print(f"{name:<52}{count:>11,}{got:>11,}{count - got:>9,}{got / secs:>11,.0f}{used / max(got, 1) * 1e6:>13.2f}   {note}")
    print(f"JetStream: {split_note}")
    print(f"publisher: published {pub_stats['published']:,}, retried {pub_stats['retried']:,}, lost {pub_stats['lost']:,}")
    print(f"latency, append to the publisher's log -> the hub's /api/connections ({samples} lines, one every 10 ms): "
          f"p50 {p50:.1f} ms, p99 {p99:.1f} ms")
    print("CPU: every process of the path (publisher + nats-server + hub; rsyslogd + hub). "
          "Goal: >= 300,000 lines/s through JetStream with nothing lost.")
finally:
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
PY
