#!/usr/bin/env python3
"""The fleet driver of bench/fleet.sh; runs inside host 1's namespace.

Starts one redis-server on a Unix socket and the daemons of hosts 1..N, each
in its own namespace (made by fleet.sh) with its standard error on a pipe read
here; measures, at 10 hosts and then at N:
  - from a block request sent to host 1 until every running daemon has logged
    "<address> was blocked" (the kernel has the entry once the line is
    written: the add is handled inside the send that precedes it), beside
    Redis pub/sub alone: PUBLISH until as many plain subscribers have it;
then the time until all N daemons are subscribed again after Redis is killed
and restarted (and a block that reaches all N afterwards), and idle memory
and CPU per daemon. Every wait is bounded in time and every loop in count.
"""

import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import time

fw, sock_path, tmp, n_hosts, samples = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
namespaces = sys.argv[6:]
assert len(namespaces) == n_hosts
WAIT = 10.0  # the longest wait for any one event, seconds
HZ = os.sysconf("SC_CLK_TCK")

sel = selectors.DefaultSelector()
daemons = []  # [Popen]
partial = {}  # fd -> bytes of an unfinished line
seen = {}  # fd -> set of payloads logged as blocked (only while watching)
watching = None  # the payload being waited for, or None


def drain(timeout):
    """Reads every daemon's standard error for at most `timeout` seconds."""
    for key, _ in sel.select(timeout):
        fd = key.fd
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            continue
        if not data:
            sel.unregister(fd)
            continue
        buf = partial.get(fd, b"") + data
        *lines, partial[fd] = buf.split(b"\n")
        if watching is not None:
            for line in lines:
                if line.endswith(b" " + watching + b" was blocked"):
                    seen[fd].add(watching)


def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def redis_conn():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(sock_path)
    return s


def numsub(channel=b"blackhole"):
    """Subscribers of `channel`; -1 while the server does not answer."""
    try:
        with redis_conn() as s:
            s.sendall(resp(b"pubsub", b"numsub", channel))
            data = b""
            while data.count(b"\r\n") < 4:
                chunk = s.recv(4096)
                if not chunk:
                    return -1
                data += chunk
            return int(data.split(b"\r\n")[3][1:])
    except OSError:
        return -1


def until(pred, limit=60.0):
    """Seconds until pred() holds, polling every 5 ms; None past `limit`."""
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        if pred():
            return time.perf_counter() - t0
        drain(0.005)
    return None


def start_redis():
    p = subprocess.Popen(["redis-server", "--port", "0", "--unixsocket", sock_path, "--unixsocketperm", "777",
                          "--save", "", "--appendonly", "no", "--dir", tmp, "--logfile", tmp + "/redis.log",
                          "--maxclients", "20000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if until(lambda: numsub() >= 0, WAIT) is None:
        p.kill()
        p.wait(WAIT)
        sys.exit("redis-server did not start")
    return p


def start_daemons(first, last):
    env = dict(os.environ, REDIS_HOST=sock_path)
    for ns in namespaces[first:last]:
        p = subprocess.Popen(["ip", "netns", "exec", ns, fw], env=env, stderr=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
        os.set_blocking(p.stderr.fileno(), False)
        sel.register(p.stderr.fileno(), selectors.EVENT_READ)
        seen[p.stderr.fileno()] = set()
        daemons.append(p)
    if until(lambda: numsub() == len(daemons)) is None:
        sys.exit("daemons did not all subscribe")


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


counter = [0]
last_address = [b""]


def next_address():
    counter[0] += 1
    i = counter[0]
    last_address[0] = b"198.18.%d.%d" % (i // 250 % 250, i % 250 + 1)
    return last_address[0]


def block_latencies(count):
    """Request to host 1 until every running daemon logged the address."""
    global watching
    http = socket.create_connection(("127.0.0.1", 1621), timeout=WAIT)
    out = []
    fds = [p.stderr.fileno() for p in daemons]
    for _ in range(count):
        addr = next_address()
        watching = addr
        t0 = time.perf_counter()
        http.sendall(b"GET / HTTP/1.1\r\nHost: h1\r\nX-Real-IP: " + addr + b"\r\n\r\n")
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = http.recv(4096)
            if not chunk:
                sys.exit("host 1 closed the connection")
            answer += chunk
        while not all(addr in seen[fd] for fd in fds):
            if time.perf_counter() - t0 > WAIT:
                sys.exit("a block did not reach every host within %.0f s" % WAIT)
            drain(0.05)
        out.append(time.perf_counter() - t0)
        for fd in fds:
            seen[fd].discard(addr)
    watching = None
    http.close()
    return out


def pubsub_latencies(subscribers, count):
    """PUBLISH until as many plain subscribers have the message."""
    subs = []
    for _ in range(subscribers):
        s = redis_conn()
        s.sendall(resp(b"subscribe", b"fleet-bench"))
        subs.append(s)
    ok = until(lambda: numsub(b"fleet-bench") == subscribers, WAIT)
    if ok is None:
        sys.exit("plain subscribers did not all subscribe")
    for s in subs:  # the confirmations
        s.recv(4096)
        s.setblocking(False)
    psel = selectors.DefaultSelector()
    for s in subs:
        psel.register(s, selectors.EVENT_READ)
    pub = redis_conn()
    out = []
    for i in range(count):
        payload = b"m%08d" % i
        got = set()
        t0 = time.perf_counter()
        pub.sendall(resp(b"publish", b"fleet-bench", payload))
        while len(got) < subscribers:
            if time.perf_counter() - t0 > WAIT:
                sys.exit("a message did not reach every plain subscriber")
            for key, _ in psel.select(0.05):
                if payload in key.fileobj.recv(65536):
                    got.add(key.fileobj)
        out.append(time.perf_counter() - t0)
        pub.recv(4096)  # the count of receivers
        drain(0)
    for s in subs:
        s.close()
    pub.close()
    return out


def us(x):
    return "%.0f µs" % (x * 1e6) if x < 0.01 else "%.1f ms" % (x * 1e3)


def latency_row(hosts):
    fleet = block_latencies(samples)
    alone = pubsub_latencies(hosts, samples)
    f50, f99 = statistics.median(fleet), pct(fleet, 0.99)
    a50, a99 = statistics.median(alone), pct(alone, 0.99)
    with open(tmp + "/ratios", "a") as f:
        f.write("%d %.2f %.2f\n" % (hosts, f50 / a50, f99 / a99))
    print("hosts %4d  request -> all sets p50 %9s p99 %9s | pub/sub alone p50 %9s p99 %9s | ratio p50 %.2fx p99 %.2fx"
          % (hosts, us(f50), us(f99), us(a50), us(a99), f50 / a50, f99 / a99), flush=True)


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


redis = start_redis()
try:
    small = min(10, n_hosts)
    start_daemons(0, small)
    latency_row(small)
    if n_hosts > small:
        start_daemons(small, n_hosts)
        latency_row(n_hosts)
    if os.environ.get("FLEET_LATENCY_ONLY"):
        sys.exit(0)

    # Redis killed and restarted: until every daemon is subscribed again.
    redis.kill()
    redis.wait(WAIT)
    drain(0.2)
    t0 = time.perf_counter()
    redis = start_redis()
    back = until(lambda: numsub() == n_hosts, 60.0)
    total = time.perf_counter() - t0
    alive = sum(p.poll() is None for p in daemons)
    if back is None:
        print("restart: only %d of %d daemons subscribed again within 60 s" % (numsub(), n_hosts))
    else:
        print("restart: all %d daemons subscribed again %.0f ms after the restart began (server up in %.0f ms); "
              "%d of %d daemons running" % (n_hosts, total * 1e3, (total - back) * 1e3, alive, n_hosts), flush=True)
    block_latencies(1)  # a block still reaches every host
    print("restart: a block reaches all %d hosts afterwards" % n_hosts)
    with open(tmp + "/last", "w") as f:
        f.write(last_address[0].decode())

    # Idle: memory and CPU per daemon over a quiet window.
    window = float(os.environ.get("FLEET_IDLE_SECONDS", "6"))
    t_before = {p.pid: ticks(p.pid) for p in daemons}
    end = time.perf_counter() + window
    while time.perf_counter() < end:
        drain(0.2)
    cpu = [(ticks(p.pid) - t_before[p.pid]) / HZ for p in daemons]
    rss = [rss_kib(p.pid) for p in daemons]
    print("idle: RSS per daemon median %d KiB (min %d, max %d); CPU per daemon %.3f ms/s on average "
          "over %.0f s (%d daemons)" % (statistics.median(rss), min(rss), max(rss),
                                        sum(cpu) / len(cpu) / window * 1e3, window, n_hosts))
finally:
    for p in daemons:
        p.send_signal(signal.SIGTERM)
    for p in daemons:
        try:
            p.wait(WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
    redis.kill()
    redis.wait(WAIT)
