#!/usr/bin/env python3
"""Load and hostile clients against a running zorv-keyd (bench/keyd-load.sh
starts it and calls this). Python's standard library only.

Phases, each bounded in time:
  idle     sequential requests, one connection each (as zorv-pkg makes them)
  burst    1000 requests sent at the same moment, each on its own connection
  fresh    first issues: N clients at once, each asking for identifiers
           never asked before, one connection each (as zorv-batch --jobs N
           runs zorv-pkg's step); keys per second for N = 1, 2, 4, 8
  siege    200 clients sending one byte a second (reconnecting when cut),
           while the sequential client measures again
  flood    clients sending 8000-byte header lines without end, reconnecting
           when cut, while the service's memory is sampled
  hog      one client holding 600 keep-alive connections, each asking again
           every 3 s and reconnecting when closed, while the sequential
           client measures
  trickle  1100 connections sending a byte a second, reconnecting when cut,
           while the sequential client measures
  sigterm  SIGTERM in the middle of a concurrent load

Prints one table; exits 1 when a target is missed.
"""
import argparse
import errno
import multiprocessing
import os
import resource
import selectors
import signal
import socket
import statistics
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--pid", type=int, required=True)
ap.add_argument("--port", type=int, required=True)
ap.add_argument("--app", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--id", required=True, help="identifier text to ask for")
ap.add_argument("--phases", default="all",
                help="comma-separated phases to run (idle always runs), or 'all'")
ap.add_argument("--fresh-keys", type=int, default=600,
                help="first issues per client count in the fresh phase")
args = ap.parse_args()
PHASES = None if args.phases == "all" else set(args.phases.split(","))


def wanted(phase):
    return PHASES is None or phase in PHASES

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

ADDR = ("127.0.0.1", args.port)
PATH = f"/local/cp/{args.app}/drm/{args.id}"
REQUEST = (f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {args.key}\r\n"
           "Connection: close\r\n\r\n").encode()


def one_request(timeout=30.0, request=REQUEST):
    """(status, body, seconds); status 0 when no reply came."""
    start = time.perf_counter()
    try:
        with socket.create_connection(ADDR, timeout=timeout) as s:
            s.sendall(request)
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return 0, b"", time.perf_counter() - start
    elapsed = time.perf_counter() - start
    if not data.startswith(b"HTTP/1."):
        return 0, b"", elapsed
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head[9:12]), body, elapsed


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def sequential(count, pause=0.0):
    times, failures, bodies = [], 0, set()
    for _ in range(count):
        status, body, elapsed = one_request()
        if status == 200:
            times.append(elapsed)
            bodies.add(body)
        else:
            failures += 1
        if pause:
            time.sleep(pause)
    return times, failures, bodies


results = []  # (phase, figure, value, target, met)
failed = False


def record(phase, figure, value, target="", met=None):
    global failed
    results.append((phase, figure, value, target, "" if met is None else ("yes" if met else "NO")))
    if met is False:
        failed = True


# --- idle -------------------------------------------------------------------
one_request()  # the first request issues the key
# Paced like the measurement under siege below, so both see the same
# machine state between requests.
idle_times, idle_fail, expected_bodies = sequential(300, pause=0.03)
idle_median = statistics.median(idle_times)
expected = next(iter(expected_bodies))
record("idle", "median latency", f"{idle_median * 1000:.2f} ms")
record("idle", "answered", f"{len(idle_times)}/300", "all", idle_fail == 0 and len(expected_bodies) == 1)


# --- burst ------------------------------------------------------------------
def burst(n, limit=60.0):
    """n connections opened at once, each sending one request. Returns
    (right, wrong, unanswered, seconds)."""
    sel = selectors.DefaultSelector()
    state = {}
    start = time.perf_counter()
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(ADDR)
        state[s] = [b"", False]  # received, request sent
        sel.register(s, selectors.EVENT_WRITE)
    right = wrong = 0
    while state and time.perf_counter() - start < limit:
        for key, events in sel.select(timeout=1.0):
            s = key.fileobj
            entry = state[s]
            if events & selectors.EVENT_WRITE and not entry[1]:
                try:
                    s.sendall(REQUEST)
                    entry[1] = True
                    sel.modify(s, selectors.EVENT_READ)
                except BlockingIOError:
                    pass
                except OSError:
                    sel.unregister(s)
                    s.close()
                    del state[s]
                    # reported as unanswered below
                    state_lost.append(1)
                continue
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                entry[0] += chunk
                continue
            data = entry[0]
            sel.unregister(s)
            s.close()
            del state[s]
            if data.startswith(b"HTTP/1.1 200") and data.partition(b"\r\n\r\n")[2] == expected:
                right += 1
            else:
                wrong += 1
    unanswered = len(state) + len(state_lost)
    for s in state:
        s.close()
    return right, wrong, unanswered, time.perf_counter() - start


state_lost = []
if wanted("burst"):
    right, wrong, unanswered, seconds = burst(1000)
    record("burst", "1000 at once: right replies", f"{right}", "1000", right == 1000)
    record("burst", "wrong / unanswered", f"{wrong} / {unanswered}", "0 / 0",
           wrong == 0 and unanswered == 0)
    record("burst", "time for all", f"{seconds:.2f} s")


# --- fresh ------------------------------------------------------------------
ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"


def fresh_id():
    """The identifier text of 32 random bytes: base 62 of 0x01 and the
    bytes, least significant digit first."""
    n, text = int.from_bytes(b"\x01" + os.urandom(32), "big"), ""
    while n:
        n, d = divmod(n, 62)
        text += ALPHABET[d]
    return text


def fresh_keys(clients, total):
    """`clients` threads asking for `total` new identifiers between them;
    (keys per second, failures)."""
    paths = [f"/local/cp/{args.app}/drm/{fresh_id()}" for _ in range(total)]
    lock = threading.Lock()
    failures = [0]

    def client():
        while True:
            with lock:
                if not paths:
                    return
                path = paths.pop()
            request = (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {args.key}\r\n"
                       "Connection: close\r\n\r\n").encode()
            status, body, _ = one_request(request=request)
            if status != 200 or b'"key"' not in body:
                with lock:
                    failures[0] += 1

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return total / (time.perf_counter() - start), failures[0]


if wanted("fresh"):
    fresh_rates = {}
    for clients in (1, 2, 4, 8):
        rate, failures = fresh_keys(clients, args.fresh_keys)
        fresh_rates[clients] = rate
        record("fresh", f"{clients} client{'s' if clients > 1 else ''}: new keys",
               f"{rate:.0f} /s ({rate / fresh_rates[1]:.2f}x 1 client)", "all answered",
               failures == 0)


# --- siege ------------------------------------------------------------------
class SlowClients(multiprocessing.Process):
    """n clients, each sending one byte a second of a request that never
    ends; a client the service disconnects is replaced at once. A process
    of its own, so it takes no time from the measuring client."""

    def __init__(self, n):
        super().__init__(daemon=True)
        self.n = n
        self.stop = multiprocessing.Event()
        self.cut_count = multiprocessing.Value("i", 0)

    @property
    def cut(self):
        return self.cut_count.value

    @staticmethod
    def connect():
        s = socket.socket()
        s.settimeout(5)
        s.connect(ADDR)
        s.setblocking(False)
        return s

    def run(self):
        stream = b"GET " + PATH.encode() + b" HTTP/1.1\r\nX-Slow: " + b"s" * 100000
        socks = [[self.connect(), 0] for _ in range(self.n)]
        while not self.stop.is_set():
            tick = time.monotonic()
            for entry in socks:
                s, pos = entry
                try:
                    s.send(stream[pos:pos + 1])
                    entry[1] = pos + 1
                except OSError:
                    s.close()
                    with self.cut_count.get_lock():
                        self.cut_count.value += 1
                    try:
                        entry[0], entry[1] = self.connect(), 0
                    except OSError:
                        entry[1] = 0
            self.stop.wait(max(0.0, 1.0 - (time.monotonic() - tick)))
        for s, _ in socks:
            s.close()


if wanted("siege"):
    slow = SlowClients(200)
    slow.start()
    time.sleep(3)  # all connected and trickling
    siege_times, siege_fail, siege_bodies = sequential(300, pause=0.03)
    siege_median = statistics.median(siege_times) if siege_times else float("inf")
    slow.stop.set()
    slow.join()
    record("siege", "200 slow clients: answered", f"{len(siege_times)}/300", "all",
           siege_fail == 0 and siege_bodies == {expected})
    record("siege", "median latency", f"{siege_median * 1000:.2f} ms",
           f"<= 2x idle ({2 * idle_median * 1000:.2f} ms)", siege_median <= 2 * idle_median)
    record("siege", "p95 latency", f"{statistics.quantiles(siege_times, n=20)[-1] * 1000:.2f} ms")
    record("siege", "slow clients cut by the deadline", f"{slow.cut}")


# --- flood ------------------------------------------------------------------
def flooder(stop, counts):
    line = b"X-Flood: " + b"f" * 7990 + b"\r\n"
    while not stop.is_set():
        try:
            with socket.create_connection(ADDR, timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\n")
                while not stop.is_set():
                    s.sendall(line)
                    counts[0] += len(line)
        except OSError:
            counts[1] += 1


if wanted("flood"):
    stop = threading.Event()
    counts = [0, 0]
    flooders = [threading.Thread(target=flooder, args=(stop, counts), daemon=True) for _ in range(50)]
    rss_before = rss_kib(args.pid)
    for t in flooders:
        t.start()
    samples = []
    flood_ok = flood_fail = 0
    flood_start = time.monotonic()
    while time.monotonic() - flood_start < 15:
        samples.append(rss_kib(args.pid))
        status, body, _ = one_request(timeout=10)
        if status == 200 and body == expected:
            flood_ok += 1
        else:
            flood_fail += 1
        time.sleep(0.25)
    stop.set()
    for t in flooders:
        t.join(timeout=10)
    third = max(1, len(samples) // 3)
    peak = max(samples)
    early, late = max(samples[:third]), max(samples[-third:])
    record("flood", "50 clients, header bytes sent", f"{counts[0] / 2**20:.0f} MiB in 15 s")
    record("flood", "RSS before / peak", f"{rss_before / 1024:.1f} / {peak / 1024:.1f} MiB", "< 64 MiB",
           peak < 64 * 1024)
    record("flood", "RSS peak first / last third", f"{early / 1024:.1f} / {late / 1024:.1f} MiB",
           "flat (last <= first + 4 MiB)", late <= early + 4096)
    record("flood", "normal requests answered", f"{flood_ok}/{flood_ok + flood_fail}", "all",
           flood_fail == 0)


# --- hog and trickle --------------------------------------------------------
KEEPALIVE_REQUEST = (f"GET {PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-KEY: {args.key}\r\n"
                     "\r\n").encode()


def open_nonblocking():
    """A socket connecting to the service without waiting (None when even
    that fails, such as when the descriptors run out)."""
    try:
        s = socket.socket()
    except OSError:
        return None
    s.setblocking(False)
    s.connect_ex(ADDR)
    return s


class KeepAliveHog(multiprocessing.Process):
    """n keep-alive connections, each sending a request every `period`
    seconds and reading the reply; a connection the service closes is
    replaced at once. A process of its own."""

    def __init__(self, n, period=3.0):
        super().__init__(daemon=True)
        self.n, self.period = n, period
        self.stop = multiprocessing.Event()
        self.answered = multiprocessing.Value("i", 0)
        self.closed = multiprocessing.Value("i", 0)

    def run(self):
        sel = selectors.DefaultSelector()
        conns = {}

        def add(first_at):
            s = open_nonblocking()
            if s is None:
                return
            conns[s] = {"buf": b"", "next": first_at, "waiting": False}
            sel.register(s, selectors.EVENT_READ)

        def drop(s):
            sel.unregister(s)
            s.close()
            del conns[s]
            with self.closed.get_lock():
                self.closed.value += 1

        start = time.monotonic()
        for i in range(self.n):
            add(start + self.period * i / self.n)
        while not self.stop.is_set():
            now = time.monotonic()
            for s, st in list(conns.items()):
                if not st["waiting"] and now >= st["next"]:
                    try:
                        s.send(KEEPALIVE_REQUEST)
                        st["waiting"] = True
                    except (BlockingIOError, InterruptedError):
                        st["next"] = now + 0.05  # still connecting
                    except OSError:
                        drop(s)
                        add(now)
            for key, _ in sel.select(timeout=0.05):
                s = key.fileobj
                st = conns.get(s)
                if st is None:
                    continue
                try:
                    chunk = s.recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    drop(s)
                    add(time.monotonic())
                    continue
                st["buf"] += chunk
                head, sep, rest = st["buf"].partition(b"\r\n\r\n")
                if not sep:
                    continue
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                if len(rest) >= length:
                    st["buf"] = rest[length:]
                    st["waiting"] = False
                    st["next"] = time.monotonic() + self.period
                    with self.answered.get_lock():
                        self.answered.value += 1
        for s in list(conns):
            s.close()


class Trickle(multiprocessing.Process):
    """n connections each sending a byte a second of a request head that
    never ends; a connection the service cuts is replaced at once, without
    waiting for the connection to be set up."""

    def __init__(self, n):
        super().__init__(daemon=True)
        self.n = n
        self.stop = multiprocessing.Event()
        self.cut_count = multiprocessing.Value("i", 0)

    def run(self):
        stream = b"GET " + PATH.encode() + b" HTTP/1.1\r\nX-Slow: " + b"s" * 100000
        socks = [[open_nonblocking(), 0] for _ in range(self.n)]
        while not self.stop.is_set():
            tick = time.monotonic()
            for entry in socks:
                s, pos = entry
                if s is None:
                    entry[0], entry[1] = open_nonblocking(), 0
                    continue
                try:
                    s.send(stream[pos:pos + 1])
                    entry[1] = pos + 1
                except (BlockingIOError, InterruptedError):
                    pass  # still connecting, or waiting in the listen queue
                except OSError as e:
                    if e.errno == errno.ENOTCONN:
                        continue
                    s.close()
                    with self.cut_count.get_lock():
                        self.cut_count.value += 1
                    entry[0], entry[1] = open_nonblocking(), 0
            self.stop.wait(max(0.0, 1.0 - (time.monotonic() - tick)))
        for s, _ in socks:
            if s is not None:
                s.close()


def measure_during(phase, attacker, warmup, count, pause):
    """Starts the attacker, waits `warmup` seconds, then times `count`
    sequential normal requests (one connection each, as zorv-pkg makes
    them) and records median and worst latency."""
    attacker.start()
    time.sleep(warmup)
    times, failures = [], 0
    worst = 0.0
    for _ in range(count):
        status, body, elapsed = one_request(timeout=30)
        worst = max(worst, elapsed)
        if status == 200 and body == expected:
            times.append(elapsed)
        else:
            failures += 1
        time.sleep(pause)
    attacker.stop.set()
    attacker.join(timeout=15)
    if attacker.is_alive():
        attacker.kill()
    median = statistics.median(times) if times else float("inf")
    record(phase, "normal requests answered", f"{len(times)}/{count}", "all", failures == 0)
    record(phase, "median latency", f"{median * 1000:.2f} ms")
    record(phase, "worst latency", f"{worst * 1000:.2f} ms", "< 2000 ms", worst < 2.0)


if wanted("hog"):
    hog = KeepAliveHog(600)
    measure_during("hog", hog, warmup=5, count=100, pause=0.15)
    record("hog", "600 keep-alive: replies / closed by service", f"{hog.answered.value} / {hog.closed.value}")

if wanted("trickle"):
    trickle = Trickle(1100)
    measure_during("trickle", trickle, warmup=4, count=100, pause=0.15)
    record("trickle", "1100 at a byte a second: cut", f"{trickle.cut_count.value}")


# --- sigterm ----------------------------------------------------------------
def looper(stop, tally):
    while not stop.is_set():
        status, body, _ = one_request(timeout=10)
        if status == 200:
            tally["right" if body == expected else "wrong"] += 1
        else:
            tally["no reply"] += 1
            time.sleep(0.01)


stop = threading.Event()
tally = {"right": 0, "wrong": 0, "no reply": 0}
loopers = [threading.Thread(target=looper, args=(stop, tally), daemon=True) for _ in range(50)]
term_slow = SlowClients(50)
term_slow.start()
for t in loopers:
    t.start()
time.sleep(2)
before = dict(tally)
sent_at = time.monotonic()
os.kill(args.pid, signal.SIGTERM)
exited = None
while time.monotonic() - sent_at < 15:
    try:
        os.kill(args.pid, 0)
    except ProcessLookupError:
        exited = time.monotonic() - sent_at
        break
    # A zombie (exited, not yet reaped by the shell) counts as exited.
    try:
        with open(f"/proc/{args.pid}/stat") as f:
            if f.read().split(")")[-1].split()[0] == "Z":
                exited = time.monotonic() - sent_at
                break
    except OSError:
        exited = time.monotonic() - sent_at
        break
    time.sleep(0.02)
stop.set()
term_slow.stop.set()
term_slow.join(timeout=5)
for t in loopers:
    t.join(timeout=15)
record("sigterm", "requests answered before SIGTERM", f"{before['right']} right, {before['wrong']} wrong, "
       f"{before['no reply']} without reply", "all right", before["wrong"] == 0 and before["no reply"] == 0)
record("sigterm", "exit after SIGTERM (50 loops + 50 slow)",
       "did not exit" if exited is None else f"{exited:.2f} s", "< 6 s", exited is not None and exited < 6)

width = [max(len(str(r[i])) for r in results + [("phase", "figure", "value", "target", "met")])
         for i in range(5)]
for row in [("phase", "figure", "value", "target", "met")] + results:
    print("  ".join(str(c).ljust(w) for c, w in zip(row, width)).rstrip())
sys.exit(1 if failed else 0)
