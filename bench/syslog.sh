#!/usr/bin/env bash
# Syslog ingestion: messages per second into the store from a sender on
# loopback (stormtap-syslogsend: nginx's message form around the access lines
# of stormtap-loggen, three host names), and what was lost:
#   1. TCP with octet counting, as fast as the sender pushes;
#   2. UDP as fast as the sender pushes, and UDP at a steady rate.
# Beside each, rsyslogd from the same run receiving the same stream (imtcp,
# imudp with the same receive buffer stormtap asks for) and writing two bytes
# per message to a file: a mature receiver's transport and syslog parsing,
# without a store behind it.
#
# The rate is the count stored divided by the time from the sender's start
# until the receiver has counted its last message (stormtap: the store's total
# in /api/stats; rsyslogd: the size of its output file), both polled every
# 5 ms by one process. CPU is the receiver's user+system time over that span,
# per message. On a shared machine the wall-clock rates move with the load;
# the CPU figures much less.
#
# Usage: bench/syslog.sh     (BUILD=dir, COUNT=n TCP messages [2000000],
#                             UDP_COUNT=n [500000], UDP_RATE=n per s [50000])
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stormtap stormtap-loggen stormtap-syslogsend -j "${JOBS:-2}" >/dev/null

work=$(mktemp -d /tmp/stormtap-syslog-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/stormtap-loggen" -count 20000 -seed 1 -rate 0 -malformed 0 -out "$work/lines.log"

python3 - "$build" "$work" "${COUNT:-2000000}" "${UDP_COUNT:-500000}" "${UDP_RATE:-50000}" <<'EOF'
import http.client, json, os, signal, socket, subprocess, sys, time

build, work, count, udp_count, udp_rate = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
lines = os.path.join(work, "lines.log")
RSYSLOGD = "/usr/sbin/rsyslogd"
HZ = os.sysconf("SC_CLK_TCK")
procs = []

def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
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

try:
    tcp_port, udp_port, http_port = free_port(), free_port(socket.SOCK_DGRAM), free_port()
    st = subprocess.Popen([f"{build}/stormtap", "-syslog", f"tcp://127.0.0.1:{tcp_port},udp://127.0.0.1:{udp_port}",
                           "-addr", "127.0.0.1", "-port", str(http_port), "-no-web"],
                          stderr=open(os.path.join(work, "stormtap.err"), "w"))
    procs.append(st)
    conn = [None]

    def stats():
        for _ in range(2):
            try:
                if conn[0] is None:
                    conn[0] = http.client.HTTPConnection("127.0.0.1", http_port, timeout=5)
                conn[0].request("GET", "/api/stats")
                return json.loads(conn[0].getresponse().read())
            except (OSError, http.client.HTTPException):
                conn[0] = None
        raise OSError("no answer from stormtap")
    wait_for(lambda: stats(), "stormtap")

    rs = None
    if os.access(RSYSLOGD, os.X_OK):
        rs_tcp, rs_udp = free_port(), free_port(socket.SOCK_DGRAM)
        os.mkdir(os.path.join(work, "rsyslog"))
        conf = os.path.join(work, "rsyslog.conf")
        out = lambda name: os.path.join(work, f"rsyslog-{name}.out")
        open(conf, "w").write(f"""
global(workDirectory="{work}/rsyslog")
module(load="imtcp")
module(load="imudp")
input(type="imtcp" address="127.0.0.1" port="{rs_tcp}" ruleset="tcp")
input(type="imudp" address="127.0.0.1" port="{rs_udp}" ruleset="udp" rcvbufSize="8m")
template(name="one" type="string" string="x\\n")
ruleset(name="tcp") {{
  action(type="omfile" file="{out('tcp')}" template="one" asyncWriting="on" ioBufferSize="64k" flushInterval="1")
}}
ruleset(name="udp") {{
  action(type="omfile" file="{out('udp')}" template="one" asyncWriting="on" ioBufferSize="64k" flushInterval="1")
}}
""")
        rs = subprocess.Popen([RSYSLOGD, "-n", "-f", conf, "-i", os.path.join(work, "rsyslogd.pid")],
                              stderr=open(os.path.join(work, "rsyslogd.err"), "w"))
        procs.append(rs)
        wait_for(lambda: socket.create_connection(("127.0.0.1", rs_tcp), 1).close() or True, "rsyslogd")

    def store_total():
        return stats()["store"]["total"]

    def file_count(name):
        try:
            return os.stat(out(name)).st_size // 2
        except FileNotFoundError:
            return 0

    rows = []

    def run(case, who, proc, probe, want, to, *extra):
        """Sends `want` messages; waits until probe() has grown by want or
        has not moved for 2 s."""
        base = probe()
        c0, t0 = cpu(proc.pid), time.monotonic()
        sender = subprocess.Popen([f"{build}/stormtap-syslogsend", "-lines", lines, "-hosts", "3",
                                   "-count", str(want), "-to", to, *extra], stdout=subprocess.PIPE, text=True)
        last, last_change = -1, time.monotonic()
        while True:
            n = probe() - base
            now = time.monotonic()
            if n >= want:
                break
            if n != last:
                last, last_change = n, now
            elif now - last_change > 2 and sender.poll() is not None:
                break
            time.sleep(0.005)
        t1 = time.monotonic()
        said = sender.communicate()[0].strip()
        rows.append((case, who, want, n, t1 - t0, cpu(proc.pid) - c0, said.split(": ")[-1]))

    run("TCP, octet counting", "stormtap", st, store_total, count, f"tcp://127.0.0.1:{tcp_port}")
    if rs:
        run("TCP, octet counting", "rsyslogd", rs, lambda: file_count("tcp"), count, f"tcp://127.0.0.1:{rs_tcp}")
    run("UDP, as fast as the sender goes", "stormtap", st, store_total, udp_count, f"udp://127.0.0.1:{udp_port}")
    if rs:
        run("UDP, as fast as the sender goes", "rsyslogd", rs, lambda: file_count("udp"), udp_count, f"udp://127.0.0.1:{rs_udp}")
    run(f"UDP, {udp_rate:,} messages/s", "stormtap", st, store_total, udp_count, f"udp://127.0.0.1:{udp_port}", "-rate", str(udp_rate))
    if rs:
        run(f"UDP, {udp_rate:,} messages/s", "rsyslogd", rs, lambda: file_count("udp"), udp_count, f"udp://127.0.0.1:{rs_udp}", "-rate", str(udp_rate))

    size = os.path.getsize(lines) / sum(1 for _ in open(lines))
    print(f"messages: nginx's form around {size:.0f}-byte access lines, 20,000 distinct, 3 host names; "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
    print(f"{'':28}{'sent':>11}{'stored':>11}{'lost':>10}{'messages/s':>13}{'CPU µs/msg':>12}   sender alone")
    section = None
    for case, who, want, got, secs, used, said in rows:
        if case != section:
            print(case)
            section = case
        print(f"  {who:<26}{want:>11,}{got:>11,}{want - got:>10,}{got / secs:>13,.0f}{used / max(got, 1) * 1e6:>12.2f}   {said}")
    s = stats()
    for l in s["syslog"]["listeners"]:
        print(f"stormtap {l['listen']}: received {l['received']:,}, unrecognised {l['unrecognised']:,}, "
              f"too long {l['too_long']:,}, dropped by the kernel {l['kernel_drops']:,}")
    print("stored: in stormtap's store (rsyslogd: lines written); lost: sent and never stored. "
          "Goal: TCP >= 500,000 messages/s with nothing lost.")
finally:
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
EOF
