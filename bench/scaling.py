#!/usr/bin/env python3
"""How far one Redis carries the fleet: the measurements of bench/scaling.sh.

Every mode starts its own redis-server(s) on free loopback ports with a
folder of their own, ends them, and bounds every wait in time and every loop
in count. Subscribers are plain sockets held by this one process (HELLO 3,
then SUBSCRIBE "blackhole", as a daemon's subscription does), never daemons.

  fanout N... [--publishes K]   PUBLISH to N subscribers, one at a time: the
                                publisher's round trip, the delivery to the
                                last subscriber, Redis's usec_per_call of
                                PUBLISH and Redis CPU per publish (INFO cpu,
                                idle rate taken off); then bursts of 100
                                publishes written at once: the time until
                                all have the last, CPU per publish; and
                                Redis memory per subscriber connection
  replicas N                    the same N subscribers on the primary, then
                                split over two replicas: CPU per publish of
                                the primary and of each replica
  restart N [--backlog B]       Redis killed, down 1 s, started again: N
                                clients that reconnect like the daemon's
                                subscription (at once, then every 100 ms);
                                time until all are subscribed, Redis CPU per
                                reconnection, refused dials meanwhile
  record M                      memory per member of a sorted set of M
                                members (IPv4 and IPv6 /64 apart), and the
                                bytes per member in an RDB file and an AOF
  slow FIREWALL                 the daemon (run in this namespace, its sets
                                present) stopped while a burst is published,
                                with a tiny pubsub output-buffer limit and
                                with the default: whether Redis closes it,
                                how soon it is subscribed again, what it lost
"""

import heapq
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

WAIT = 20.0  # the longest wait for any one event, seconds
BURST = 100  # publishes written at once in a burst
PAYLOAD = b"203.0.113.7"


def resp(*args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Conn:
    """A blocking command connection (RESP2) with a minimal reply reader."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exactly(self, n):
        while len(self.buf) < n + 2:
            chunk = self.s.recv(65536)
            if not chunk:
                raise ConnectionError("server closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exactly(n)
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise RuntimeError("unexpected reply %r" % line)

    def do(self, *args):
        self.s.sendall(resp(*args))
        return self.reply()

    def info(self, section):
        out = {}
        for line in self.do("info", section).decode().splitlines():
            if ":" in line and not line.startswith("#"):
                k, v = line.split(":", 1)
                out[k] = v
        return out

    def cpu(self):
        """Redis's own CPU seconds so far (user and system)."""
        i = self.info("cpu")
        return float(i["used_cpu_user"]) + float(i["used_cpu_sys"])

    def close(self):
        self.s.close()


class Server:
    """One redis-server on a free loopback port, in a folder of its own."""

    def __init__(self, *extra, port=None):
        self.dir = tempfile.mkdtemp(prefix="scaling-redis-")
        self.port = port or free_port()
        self.extra = list(extra)
        self.proc = None
        self.start()

    def launch(self):
        self.proc = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", self.dir, "--logfile", self.dir + "/redis.log",
             "--maxclients", "12000", "--tcp-backlog", "4096"] + self.extra,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.launch()
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < WAIT:
            try:
                c = Conn(self.port)
                c.do("ping")
                c.close()
                return
            except (OSError, RuntimeError):
                if self.proc.poll() is not None:
                    sys.exit("redis-server ended at start (log: %s/redis.log)" % self.dir)
                time.sleep(0.002)
        sys.exit("redis-server did not answer")

    def conn(self):
        return Conn(self.port)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(WAIT)

    def log(self):
        with open(self.dir + "/redis.log", errors="replace") as f:
            return f.read()

    def remove(self):
        self.kill()
        subprocess.run(["rm", "-rf", self.dir], check=False)


def subscribe_all(port, n, channel=b"blackhole"):
    """N non-blocking subscriber sockets, each subscribed (confirmation read)."""
    subs = []
    hello = resp("hello", "3") + resp("subscribe", channel)
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.sendall(hello)
        subs.append(s)
    ep = select.epoll()
    pending = {}
    for s in subs:
        s.setblocking(False)
        ep.register(s.fileno(), select.EPOLLIN)
        pending[s.fileno()] = b""
    # The confirmation is the last thing each socket receives before messages.
    deadline = time.perf_counter() + WAIT
    while pending:
        if time.perf_counter() > deadline:
            sys.exit("%d of %d subscribers not confirmed" % (len(pending), n))
        for fd, _ in ep.poll(0.5):
            if fd not in pending:
                continue
            pending[fd] += os.read(fd, 65536)
            if b"subscribe" in pending[fd] and pending[fd].endswith(b":1\r\n"):
                del pending[fd]
    return subs, ep


def close_all(subs, ep):
    ep.close()
    for s in subs:
        s.close()


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(q * len(xs)))]


def idle_cpu_rate(c, seconds=1.0):
    a = c.cpu()
    time.sleep(seconds)
    return (c.cpu() - a) / seconds


def publish_round(pub, port_of_cpu, subs, ep, count, local):
    """`count` publishes one after another, each answered with `local`
    receivers; returns the publisher's round trips, the times to the last
    subscriber and the Redis CPU seconds spent by each server of
    `port_of_cpu` (its idle rate, taken before and after, subtracted)."""
    n = len(subs)
    cpu_conns = [Conn(p) for p in port_of_cpu]
    idle = [idle_cpu_rate(c) for c in cpu_conns]
    cpu0 = [c.cpu() for c in cpu_conns]
    w0 = time.perf_counter()
    rtt, last = [], []
    for i in range(count):
        payload = PAYLOAD + b"#%06d" % i
        got = {}
        t0 = time.perf_counter()
        pub.s.sendall(resp("publish", "blackhole", payload))
        receivers = pub.reply()
        rtt.append(time.perf_counter() - t0)
        if receivers != local:
            sys.exit("PUBLISH answered %r receivers, not %d" % (receivers, local))
        while len(got) < n:
            if time.perf_counter() - t0 > WAIT:
                sys.exit("publish %d reached %d of %d subscribers" % (i, len(got), n))
            for fd, _ in ep.poll(1.0):
                if fd in got:
                    os.read(fd, 65536)
                    continue
                if payload in os.read(fd, 65536):
                    got[fd] = True
        last.append(time.perf_counter() - t0)
    window = time.perf_counter() - w0
    cpu1 = [c.cpu() for c in cpu_conns]
    idle = [(r + idle_cpu_rate(c)) / 2 for c, r in zip(cpu_conns, idle)]
    cpu = [b - a - r * window for a, b, r in zip(cpu0, cpu1, idle)]
    for c in cpu_conns:
        c.close()
    return rtt, last, cpu


def burst_round(pub, port, subs, ep, size, bursts):
    """`bursts` times, `size` publishes written at once: the time until every
    subscriber has the last of them, and Redis CPU seconds per publish."""
    n = len(subs)
    c = Conn(port)
    idle = idle_cpu_rate(c)
    cpu0 = c.cpu()
    w0 = time.perf_counter()
    last = []
    for b in range(bursts):
        payloads = [PAYLOAD + b"#%03d-%04d" % (b, i) for i in range(size)]
        t0 = time.perf_counter()
        pub.s.sendall(b"".join(resp("publish", "blackhole", p) for p in payloads))
        for _ in payloads:
            pub.reply()
        tail = {}  # fd -> the end of what it received, enough to hold the last payload
        done = 0
        while done < n:
            if time.perf_counter() - t0 > WAIT:
                sys.exit("burst %d reached %d of %d subscribers" % (b, done, n))
            for fd, _ in ep.poll(1.0):
                seen = tail.get(fd)
                if seen is True:
                    os.read(fd, 65536)
                    continue
                data = (seen or b"") + os.read(fd, 65536)
                if payloads[-1] in data:
                    tail[fd] = True
                    done += 1
                else:
                    tail[fd] = data[-64:]
        last.append(time.perf_counter() - t0)
    window = time.perf_counter() - w0
    idle = (idle + idle_cpu_rate(c)) / 2
    cpu = (c.cpu() - cpu0 - idle * window) / (size * bursts)
    c.close()
    return last, cpu


def us(x):
    return "%.0f" % (x * 1e6)


def mode_fanout(ns, count):
    srv = Server()
    try:
        print("%6s %11s %11s %11s %11s %9s %11s %11s | %13s %11s %11s | %7s" %
              ("subs", "rtt p50 µs", "rtt p99 µs", "last p50 µs", "last p99 µs", "usec/call",
               "cpu/pub µs", "cpu/sub µs", "burst last ms", "cpu/pub µs", "cpu/sub µs", "B/conn"), flush=True)
        for n in ns:
            c = srv.conn()
            mem0 = int(c.info("memory")["used_memory"])
            subs, ep = subscribe_all(srv.port, n)
            time.sleep(3)  # Redis trims the idle clients' query buffers within about 2 s
            per_conn = (int(c.info("memory")["used_memory"]) - mem0) / n
            c.close()
            pub = srv.conn()
            pub.do("config", "resetstat")
            rtt, last, cpu = publish_round(pub, [srv.port], subs, ep, count, n)
            stats = pub.info("commandstats").get("cmdstat_publish", "")
            per_call = float(dict(kv.split("=") for kv in stats.split(","))["usec_per_call"])
            cpu_pub = cpu[0] / count
            blast, bcpu = burst_round(pub, srv.port, subs, ep, BURST, 5)
            print("%6d %11s %11s %11s %11s %9.1f %11.1f %11.3f | %13.1f %11.1f %11.3f | %7.0f" %
                  (n, us(statistics.median(rtt)), us(pct(rtt, 0.99)), us(statistics.median(last)),
                   us(pct(last, 0.99)), per_call, cpu_pub * 1e6, cpu_pub * 1e6 / n,
                   statistics.median(blast) * 1e3, bcpu * 1e6, bcpu * 1e6 / n, per_conn), flush=True)
            pub.close()
            close_all(subs, ep)
            # Until the server has let go of every closed subscriber.
            c = srv.conn()
            t0 = time.perf_counter()
            while int(c.info("clients")["connected_clients"]) > 1 and time.perf_counter() - t0 < WAIT:
                time.sleep(0.01)
            c.close()
    finally:
        srv.remove()


def mode_replicas(n, count):
    primary = Server()
    replicas = []
    try:
        for _ in range(2):
            replicas.append(Server("--replicaof", "127.0.0.1", str(primary.port)))
        for r in replicas:
            c = r.conn()
            t0 = time.perf_counter()
            while c.info("replication").get("master_link_status") != "up":
                if time.perf_counter() - t0 > WAIT:
                    sys.exit("replica did not link up")
                time.sleep(0.05)
            c.close()
        ports = [primary.port] + [r.port for r in replicas]
        print("%-34s %11s %13s %13s %13s" % ("where the %d subscribers are" % n, "last p50 µs",
                                            "primary cpu µs", "replica1 cpu µs", "replica2 cpu µs"),
              flush=True)
        layouts = [("all on the primary", [(primary.port, n)]),
                   ("split over two replicas", [(replicas[0].port, n // 2), (replicas[1].port, n - n // 2)])]
        for name, layout in layouts:
            subs, ep = [], select.epoll()
            for port, k in layout:
                s, e = subscribe_all(port, k)
                e.close()
                subs += s
            for s in subs:
                ep.register(s.fileno(), select.EPOLLIN)
            pub = primary.conn()
            local = sum(k for port, k in layout if port == primary.port)
            _, last, cpu = publish_round(pub, ports, subs, ep, count, local)
            print("%-34s %11s %13.1f %13.1f %13.1f" % (name, us(statistics.median(last)),
                                                       *(x / count * 1e6 for x in cpu)), flush=True)
            pub.close()
            close_all(subs, ep)
    finally:
        for r in replicas:
            r.remove()
        primary.remove()


class Reconnecting:
    """N subscriber connections that behave as the daemon's subscription does
    after losing its connection: dial again at once, then every 100 ms after
    each failed attempt, and on success HELLO 3 then SUBSCRIBE."""

    PAUSE = 0.1

    def __init__(self, port, n):
        self.port, self.n = port, n
        self.ep = select.epoll()
        self.socks = {}  # fd -> [socket, state, buffer]
        self.retry_at = []  # heap of (time, client number) waiting to dial
        self.subscribed_at = {}  # client number -> time of its confirmation
        self.refused = 0
        self.fails = [0] * n
        self.owner = {}  # fd -> client number
        for i in range(n):
            self.dial(i)

    def dial(self, i):
        s = socket.socket()
        s.setblocking(False)
        err = s.connect_ex(("127.0.0.1", self.port))
        if err not in (0, 115):  # EINPROGRESS
            s.close()
            self.failed(i)
            return
        self.socks[s.fileno()] = [s, "connecting", b""]
        self.owner[s.fileno()] = i
        self.ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN)

    def failed(self, i):
        self.refused += 1
        self.fails[i] += 1
        delay = 0 if self.fails[i] == 1 else self.PAUSE
        heapq.heappush(self.retry_at, (time.perf_counter() + delay, i))

    def drop(self, fd, refused):
        s, _, _ = self.socks.pop(fd)
        i = self.owner.pop(fd)
        self.ep.unregister(fd)
        s.close()
        self.subscribed_at.pop(i, None)
        if refused:
            self.failed(i)
        else:  # the connection was lost: the first retry goes at once
            self.fails[i] = 0
            heapq.heappush(self.retry_at, (time.perf_counter(), i))

    def step(self, timeout):
        now = time.perf_counter()
        due = []
        while self.retry_at and self.retry_at[0][0] <= now:
            due.append(heapq.heappop(self.retry_at)[1])
        for i in due:
            self.dial(i)
        if due:
            timeout = 0
        for fd, ev in self.ep.poll(timeout):
            entry = self.socks.get(fd)
            if entry is None:
                continue
            s, state, buf = entry
            if state == "connecting":
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    self.drop(fd, True)
                    continue
                s.send(resp("hello", "3") + resp("subscribe", "blackhole"))
                entry[1] = "subscribing"
                self.ep.modify(fd, select.EPOLLIN)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.drop(fd, state != "subscribed")
                continue
            if state == "subscribing":
                entry[2] = buf + data
                if b"subscribe" in entry[2] and entry[2].endswith(b":1\r\n"):
                    entry[1], entry[2] = "subscribed", b""
                    i = self.owner[fd]
                    self.fails[i] = 0
                    self.subscribed_at[i] = time.perf_counter()

    def run_until_all(self, limit):
        t0 = time.perf_counter()
        while len(self.subscribed_at) < self.n:
            if time.perf_counter() - t0 > limit:
                return False
            self.step(0.01)
        return True

    def run_for(self, seconds):
        end = time.perf_counter() + seconds
        while time.perf_counter() < end:
            self.step(0.01)

    def close(self):
        for s, _, _ in self.socks.values():
            s.close()
        self.ep.close()


def mode_restart(n, down, backlog):
    srv = Server("--tcp-backlog", str(backlog))
    clients = None
    try:
        clients = Reconnecting(srv.port, n)
        if not clients.run_until_all(WAIT):
            sys.exit("only %d of %d subscribed at start" % (len(clients.subscribed_at), n))
        # A fresh server's own start costs CPU too: measured apart, on another port.
        probe = Server()
        c = probe.conn()
        base_cpu = c.cpu()
        c.close()
        probe.remove()
        srv.kill()
        clients.refused = 0
        t_kill = time.perf_counter()
        clients.run_for(down)
        refused_while_down = clients.refused
        # The clients keep dialling while the server starts: the first of them
        # to be subscribed marks the moment it accepts connections.
        t_start = time.perf_counter()
        srv.launch()
        ok = clients.run_until_all(60.0)
        c = srv.conn()
        cpu = c.cpu() - base_cpu
        numsub = c.do("pubsub", "numsub", "blackhole")[1]
        c.close()
        if not ok:
            print("restart %5d: only %d subscribed again within 60 s" % (n, len(clients.subscribed_at)))
            return
        times = sorted(clients.subscribed_at.values())
        first = times[0]
        spread = [t - first for t in times]
        print("restart %5d subscribers, tcp-backlog %d: down %.1f s, %d refused dials (%.1f per client per second); "
              "first subscribed %.0f ms after the server's start, all %.0f ms after the first "
              "(p50 %.0f ms, p99 %.0f ms); NUMSUB %d; Redis CPU %.1f ms in all, %.0f µs per reconnection"
              % (n, backlog, t_start - t_kill, refused_while_down, refused_while_down / n / (t_start - t_kill),
                 (first - t_start) * 1e3, spread[-1] * 1e3, statistics.median(spread) * 1e3,
                 pct(spread, 0.99) * 1e3, numsub, cpu * 1e3, cpu / n * 1e6), flush=True)
    finally:
        if clients:
            clients.close()
        srv.remove()


def members(kind, m):
    if kind == "ipv4":
        return [b"%d.%d.%d.%d" % (198 + (i >> 24 & 1), i >> 16 & 255, i >> 8 & 255, i & 255) for i in range(m)]
    return [b"2001:db8:%x:%x::/64" % (i >> 16 & 0xffff, i & 0xffff) for i in range(m)]


def mode_record(m):
    srv = Server("--appendonly", "yes", "--appendfsync", "no")
    try:
        c = srv.conn()
        now_ms = int(time.time() * 1000)
        print("%-6s %9s %16s %18s %14s %16s %15s" % ("kind", "members", "MEMORY USAGE B", "per member B",
                                                     "RDB B/member", "AOF B/member", "3-min read µs"),
              flush=True)
        for kind in ("ipv4", "ipv6"):
            c.do("flushall")
            c.do("bgrewriteaof")
            wait_rewrite(c)
            aof0 = aof_incr_size(srv.dir)
            ms = members(kind, m)
            # As a recorder writes: ZADD GT, a batch of members per command;
            # the members spread over the last day.
            step = 86400000 // m
            for start in range(0, m, 1000):
                args = ["zadd", "moatline:blocks", "gt"]
                for j, mem in enumerate(ms[start:start + 1000]):
                    args += [str(now_ms - (m - start - j) * step), mem]
                c.do(*args)
            usage = c.do("memory", "usage", "moatline:blocks", "samples", "0")
            aof = aof_incr_size(srv.dir) - aof0
            c.do("save")
            rdb = os.path.getsize(os.path.join(srv.dir, "dump.rdb"))
            # What a timer's sync reads: the members of the last 3 minutes.
            c.do("config", "resetstat")
            for _ in range(200):
                c.do("zrangebyscore", "moatline:blocks", str(now_ms - 180000), "+inf", "withscores",
                     "limit", "0", "1000")
            stats = c.info("commandstats")["cmdstat_zrangebyscore"]
            read = float(dict(kv.split("=") for kv in stats.split(","))["usec_per_call"])
            print("%-6s %9d %16d %18.1f %14.1f %16.1f %15.1f" % (kind, m, usage, usage / m, rdb / m, aof / m,
                                                                 read), flush=True)
            os.remove(os.path.join(srv.dir, "dump.rdb"))
        c.close()
    finally:
        srv.remove()


def wait_rewrite(c):
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < WAIT:
        p = c.info("persistence")
        if p.get("aof_rewrite_in_progress") == "0" and p.get("aof_rewrite_scheduled") == "0":
            return
        time.sleep(0.05)
    sys.exit("AOF rewrite did not finish")


def aof_incr_size(folder):
    d = os.path.join(folder, "appendonlydir")
    return sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d) if ".incr." in f)


class Daemon:
    """The daemon, its standard error read without blocking it."""

    def __init__(self, fw, port):
        env = dict(os.environ, REDIS_HOST="127.0.0.1:%d" % port)
        self.p = subprocess.Popen([fw], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        os.set_blocking(self.p.stderr.fileno(), False)
        self.partial = b""
        self.blocked = set()

    def drain(self):
        while True:
            try:
                data = os.read(self.p.stderr.fileno(), 65536)
            except BlockingIOError:
                return
            if not data:
                return
            *lines, self.partial = (self.partial + data).split(b"\n")
            for line in lines:
                if line.endswith(b" was blocked"):
                    self.blocked.add(line.rsplit(b" ", 3)[1])

    def end(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGCONT)
            self.p.terminate()
            try:
                self.p.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(WAIT)


def wait_for(pred, limit, tick=None):
    t0 = time.perf_counter()
    while time.perf_counter() - t0 < limit:
        if tick:
            tick()
        if pred():
            return time.perf_counter() - t0
        time.sleep(0.002)
    return None


def subscription_id(c):
    out = c.do("client", "list", "type", "pubsub").decode()
    ids = [f.split("=", 1)[1] for line in out.splitlines() for f in line.split() if f.startswith("id=")]
    return ids[0] if ids else None


def output_buffer(c):
    """Bytes Redis holds for the one pub/sub client (omem); None without one."""
    for line in c.do("client", "list", "type", "pubsub").decode().splitlines():
        return int(dict(f.split("=", 1) for f in line.split() if "=" in f)["omem"])
    return None


def mode_slow(fw, most, stop_seconds):
    for limit in ("pubsub 64kb 0 0", "pubsub 32mb 8mb 60"):
        srv = Server("--client-output-buffer-limit", limit)
        burst = most
        d = None
        try:
            c = srv.conn()
            d = Daemon(fw, srv.port)
            if wait_for(lambda: subscription_id(c) is not None, WAIT, d.drain) is None:
                sys.exit("the daemon did not subscribe")
            first_id = subscription_id(c)
            # Published while the daemon is stopped, 10,000 at a time, until
            # the kernel's socket buffers are full and Redis holds the rest
            # in its output buffer for the daemon (or has closed it), then as
            # much again: at most `burst` in all.
            d.p.send_signal(signal.SIGSTOP)
            addrs = []
            while len(addrs) < burst:
                chunk = [b"10.%d.%d.%d" % (i >> 16 & 255, i >> 8 & 255, i & 255)
                         for i in range(len(addrs), len(addrs) + 10000)]
                c.s.sendall(b"".join(resp("publish", "blackhole", a) for a in chunk))
                for _ in chunk:
                    c.reply()
                addrs += chunk
                if output_buffer(c) != 0 and len(addrs) < burst // 2:
                    burst = 2 * len(addrs)
            time.sleep(stop_seconds)
            omem = output_buffer(c) or 0
            closed_by_limit = "overcoming of output buffer limits" in srv.log()
            d.p.send_signal(signal.SIGCONT)
            back = wait_for(lambda: subscription_id(c) not in (None, first_id), 10.0 if closed_by_limit else 0.5,
                            d.drain)
            # One more block after the burst: it must reach the daemon.
            marker = b"198.19.0.1"
            c.do("publish", "blackhole", marker)
            wait_for(lambda: marker in d.blocked, WAIT, d.drain)
            wait_for(lambda: False, 1.0, d.drain)  # the rest of the burst lands meanwhile
            got = len(d.blocked & set(addrs))
            if closed_by_limit:
                outcome = ("closed by Redis; subscribed again %.0f ms after it ran again" % (back * 1e3)
                           if back is not None else "closed by Redis; NOT subscribed again within 10 s")
            else:
                outcome = "kept (Redis held %d KiB for it while it was stopped)" % (omem // 1024)
            print("limit %-20s burst %6d while stopped %.1f s: %s; %d of %d burst messages applied, "
                  "next block applied: %s" % ('"%s"' % limit, burst, stop_seconds, outcome, got, burst,
                                               "yes" if marker in d.blocked else "no"), flush=True)
            c.close()
        finally:
            if d:
                d.end()
            srv.remove()


def option(rest, name, default):
    """The value of `--name V` in rest (removed from it), or the default."""
    if name not in rest:
        return default
    k = rest.index(name)
    value = int(rest[k + 1])
    del rest[k:k + 2]
    return value


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    mode, rest = args[0], args[1:]
    if mode == "fanout":
        count = option(rest, "--publishes", 200)
        ns = [int(x) for x in rest]
        if not ns or any(not 1 <= n <= 10000 for n in ns) or not 1 <= count <= 10000:
            sys.exit("fanout: N from 1 to 10000, publishes from 1 to 10000")
        mode_fanout(ns, count)
    elif mode == "replicas":
        n = int(rest[0])
        if not 2 <= n <= 10000:
            sys.exit("replicas: N from 2 to 10000")
        mode_replicas(n, 200)
    elif mode == "restart":
        backlog = option(rest, "--backlog", 4096)
        n = int(rest[0])
        if not 1 <= n <= 10000 or not 1 <= backlog <= 65535:
            sys.exit("restart: N from 1 to 10000, backlog from 1 to 65535")
        mode_restart(n, 1.0, backlog)
    elif mode == "record":
        m = int(rest[0])
        if not 1000 <= m <= 2000000:
            sys.exit("record: M from 1000 to 2000000")
        mode_record(m)
    elif mode == "slow":
        mode_slow(rest[0], 1000000, 1.0)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
