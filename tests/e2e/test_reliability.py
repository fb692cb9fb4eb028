"""Load and fault tests: the exporter keeps serving whatever its peers do.

Every client runs inside the exporter's network namespace on loopback; every
loop is bounded in count and time. Under a sanitizer build (QUILLON_SANITIZED
set) memory figures mean nothing and timing is looser.
"""

import asyncio
import os
import random
import re
import resource
import signal
import socket
import threading
import time

import pytest

from conftest import on_two_cpus, rss_kib, wait_for

from traffic import read_reply as read_reply_sync

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))
SLOW = 4 if SANITIZED else 1

# The clients below hold thousands of sockets at once.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft < _hard:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))

REQUEST = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"


# UBSan's vptr check opens a pipe to see whether memory is readable; with no
# descriptor left that fails and it reports a valid object as broken.
OUT_OF_FDS_UNDER_UBSAN = pytest.mark.skipif(
    SANITIZED and "asan" in os.environ.get("QUILLON_BINARY", ""),
    reason="UBSan's vptr check needs descriptors of its own")


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def settled_fd_count(pid):
    """The descriptor count once a just-closed client's socket is gone too."""
    previous = fd_count(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = fd_count(pid)
        if now == previous:
            return now
        previous = now
    return previous




async def read_reply(reader):
    """Reads one reply with a Content-Length; returns (status, body)."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"\r\ncontent-length: *(\d+)", head, re.IGNORECASE)
    body = await reader.readexactly(int(match.group(1))) if match else b""
    return status, body


def scrape_once():
    """One scrape on a fresh connection; returns (status, body, seconds)."""
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
    try:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ", 2)[1]), body, time.monotonic() - started


def keepalive_load(count, rounds, want_body, hold):
    """count connections at once, each sending `rounds` requests in turn.

    Returns the number of correct replies; with hold set, calls hold() while
    every connection is still open and returns its result too.
    """
    async def client(i, opened):
        reader, writer = await asyncio.open_connection("127.0.0.1", 8080)
        opened.append(writer)
        good = 0
        for _ in range(rounds):
            writer.write(REQUEST)
            await writer.drain()
            status, body = await read_reply(reader)
            good += status == 200 and body == want_body
        return good

    async def main():
        opened = []
        results = await asyncio.wait_for(
            asyncio.gather(*(client(i, opened) for i in range(count))), 120)
        held = await asyncio.get_running_loop().run_in_executor(None, hold)
        for writer in opened:
            writer.close()
        return sum(results), held

    return asyncio.run(main())


# The crowd: large enough that the memory it leaves free, when the server
# does not hand it back, stands clear of what always stays. 10,000
# connections leave about 220 KiB behind when the server trims, about 1.8 MiB
# (all they took) when it does not; 2,000 left under the bound either way.
CROWD = 10000
# VmRSS the crowd may leave behind once it has gone.
RSS_LEFT_KIB = 768


@pytest.mark.skipif(resource.getrlimit(resource.RLIMIT_NOFILE)[1] < CROWD + 512,
                    reason=f"the client needs {CROWD + 512} descriptors (RLIMIT_NOFILE)")
def test_thousands_of_keepalive_connections(exporter):
    exporter.start()
    pid = exporter.pid
    want = exporter.get("/metrics").body
    for _ in range(50):  # warm up the allocator and the thread pool
        exporter.in_netns(scrape_once)
    fds_before, rss_before = settled_fd_count(pid), rss_kib(pid)

    count, rounds = CROWD, 2
    rss_held, rss_after = [], []
    for attempt in range(2):
        good, (held_fds, held_kib) = exporter.in_netns(
            keepalive_load, count, rounds, want, lambda: (fd_count(pid), rss_kib(pid)))
        assert good == count * rounds
        # Every connection was held at once by the server.
        assert held_fds >= fds_before + count
        rss_held.append(held_kib)
        assert wait_for(lambda: fd_count(pid) <= fds_before, 10 * SLOW), \
            f"descriptors left: {fd_count(pid) - fds_before}"
        if not SANITIZED:
            # The memory the crowd took is handed back once it has gone.
            wait_for(lambda: rss_kib(pid) <= rss_before + RSS_LEFT_KIB, 5)
        rss_after.append(rss_kib(pid))
    print(f"\nconnections held: {count}; fds {fds_before} -> {held_fds} -> {fd_count(pid)}; "
          f"VmRSS KiB before {rss_before}, held {rss_held}, after each round {rss_after}")
    if not SANITIZED:
        assert max(rss_after) <= rss_before + RSS_LEFT_KIB, \
            f"{max(rss_after) - rss_before} KiB of the crowd's {max(rss_held) - rss_before} kept"
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0


def test_slow_and_idle_clients_do_not_starve_others(exporter):
    exporter.start()
    slow_count, idle_count = 300, 300
    stop = threading.Event()

    def crowd():
        """Opens the idle and slow connections, then feeds the slow ones a
        byte at a time; returns how many slow ones got a 200 in the end."""
        idle = [socket.create_connection(("127.0.0.1", 8080)) for _ in range(idle_count)]
        slow = [socket.create_connection(("127.0.0.1", 8080)) for _ in range(slow_count)]
        try:
            for byte in range(len(REQUEST)):
                for s in slow:
                    s.sendall(REQUEST[byte:byte + 1])
                time.sleep(0.05)
            answered = 0
            for s in slow:
                s.settimeout(10)
                answered += s.recv(64).startswith(b"HTTP/1.1 200 OK")
            return answered
        finally:
            stop.set()
            for s in idle + slow:
                s.close()

    result = {}
    crowd_thread = threading.Thread(
        target=lambda: result.setdefault("answered", exporter.in_netns(crowd)))
    crowd_thread.start()
    times = []
    deadline = time.monotonic() + 30
    while not stop.is_set() and time.monotonic() < deadline:
        status, _, seconds = exporter.in_netns(scrape_once)
        assert status == 200
        times.append(seconds)
        time.sleep(0.05)
    crowd_thread.join(30)
    print(f"\n{slow_count} slow + {idle_count} idle clients; {len(times)} scrapes meanwhile, "
          f"slowest {max(times) * 1000:.1f} ms")
    assert len(times) >= 10
    assert max(times) < 0.5 * SLOW
    assert result["answered"] == slow_count
    assert exporter.stop() == 0


def send_and_read(raw, shut_write=False, timeout=5):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=timeout)
    try:
        try:
            s.sendall(raw)
            if shut_write:
                s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server may answer and close before it has read it all
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except (socket.timeout, ConnectionResetError):
                break
            if not chunk:
                break
            data += chunk
        return data
    finally:
        s.close()


HOSTILE = {
    # Built on use: the big ones must stay out of the test ids.
    "many small headers over the limit": (
        lambda: b"GET /metrics HTTP/1.1\r\n" + b"X-A: b\r\n" * 200000 + b"\r\n",
        b"HTTP/1.1 431 Request Header Fields Too Large"),
    "request line over the limit": (
        lambda: b"GET /" + b"a" * ((1 << 20) + 8192) + b" HTTP/1.1\r\n\r\n",
        b"HTTP/1.1 431 Request Header Fields Too Large"),
    "truncated head, then half-close": (
        lambda: b"GET /metrics HTTP/1.1\r\nHost:", b"HTTP/1.1 400 Bad Request"),
    "bad chunked body": (
        lambda: b"POST /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"HTTP/1.1 200 OK"),
    "conflicting lengths": (
        lambda: b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        b"HTTP/1.1 400 Bad Request"),
    "complete request, then half-close": (lambda: REQUEST, b"HTTP/1.1 200 OK"),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_heads_are_refused_and_serving_goes_on(exporter, name):
    make, want = HOSTILE[name]
    exporter.start()
    reply = exporter.in_netns(send_and_read, make(), True)
    assert reply.split(b"\r\n", 1)[0] == want, name
    assert exporter.get("/metrics").status == 200


def test_random_garbage_and_resets_leave_nothing_behind(exporter):
    exporter.start()
    pid = exporter.pid
    exporter.get("/metrics")
    fds_before = settled_fd_count(pid)
    rng = random.Random(8)

    def abuse():
        for i in range(300):
            kind = i % 3
            s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
            try:
                if kind == 0:  # random bytes, possibly valid-looking
                    s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))))
                elif kind == 1:  # many pipelined requests, then a reset unread
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 200)
                else:  # a request cut at a random point
                    s.sendall(REQUEST[:rng.randrange(len(REQUEST))])
                if i % 2:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00" * 2)
            finally:
                s.close()
    exporter.in_netns(abuse)
    assert exporter.get("/metrics").status == 200
    assert wait_for(lambda: fd_count(pid) <= fds_before, 10 * SLOW), \
        f"descriptors left: {fd_count(pid) - fds_before}"
    assert exporter.stop() == 0


def hammer(stop, counts, errors):
    """Scrapes on keep-alive connections until stop is set."""
    while not stop.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
            f = s.makefile("rb")
            for _ in range(20):
                s.sendall(REQUEST)
                try:
                    read_reply_sync(f)
                except ConnectionError:
                    break
                counts.append(1)
            s.close()
        except OSError as error:
            errors.append(error)
            if stop.wait(0.01):
                return


@pytest.mark.parametrize("second", [None, signal.SIGINT, signal.SIGTERM])
def test_sigterm_under_heavy_load(exporter, second):
    exporter.start()
    stop = threading.Event()
    counts, errors = [], []
    workers = [threading.Thread(target=exporter.in_netns, args=(hammer, stop, counts, errors))
               for _ in range(32)]
    for w in workers:
        w.start()
    try:
        assert wait_for(lambda: len(counts) > 2000, 30), "load did not get going"
        started = time.monotonic()
        exporter.send_signal(signal.SIGTERM)
        if second is not None:
            time.sleep(0.05)
            try:
                exporter.send_signal(second)
            except (ProcessLookupError, RuntimeError):
                pass  # already gone
        status = exporter.wait(10)
        elapsed = time.monotonic() - started
    finally:
        stop.set()
        for w in workers:
            w.join(10)
    print(f"\nstopped after {len(counts)} requests in {elapsed:.3f} s, status {status}")
    assert status == 0
    assert elapsed < 1.5 * SLOW
    assert exporter.read_stdout().endswith("Shutting down server...")


def send_unended_heads(count, size):
    """Opens `count` connections and sends each a head of `size` bytes that
    never ends, all at once; returns the open sockets (some the server may
    have closed) and how many took every byte."""
    import selectors
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"a" * size
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        s.setblocking(False)
        socks.append(s)
    sent = {s: 0 for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_WRITE)
    whole = 0
    deadline = time.monotonic() + 60 * SLOW
    while sel.get_map() and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            try:
                n = s.send(head[sent[s]:sent[s] + 262144])
            except BlockingIOError:
                continue
            except OSError:  # closed by the server
                sel.unregister(s)
                continue
            sent[s] += n
            if sent[s] == len(head):
                whole += 1
                sel.unregister(s)
    # What is still moving through loopback reaches the server.
    time.sleep(1 * SLOW)
    return socks, whole


@pytest.mark.skipif(SANITIZED, reason="memory figures mean nothing under a sanitizer")
def test_unended_heads_are_bounded_in_memory_and_scrapes_go_on(exporter):
    # Two workers, so the bound does not depend on the machine.
    exporter.start(extra_setup=on_two_cpus())
    pid = exporter.pid
    assert exporter.get("/metrics").status == 200
    before = rss_kib(pid)

    def attack():
        socks, whole = send_unended_heads(500, 1 << 20)
        try:
            during = rss_kib(pid)
            worst = max(scrape_once()[2] for _ in range(20))
            status = scrape_once()[0]
        finally:
            for s in socks:
                s.close()
        return during, worst, status, whole
    during, worst, status, whole = exporter.in_netns(attack)
    time.sleep(1)
    after = rss_kib(pid)
    print(f"\nRSS {before} KiB before, {during} KiB during, {after} KiB after; "
          f"{whole} of 500 heads sent whole; worst scrape {worst * 1000:.1f} ms")
    assert status == 200
    # 64 MiB of heads at most, and what the allocator keeps around them; 500
    # heads of 1 MiB held would be 500 MiB.
    assert during - before < 160 * 1024, (before, during)
    assert worst < 1.0
    assert exporter.stop() == 0


@OUT_OF_FDS_UNDER_UBSAN
def test_accept_backs_off_when_out_of_descriptors_and_recovers(exporter):
    # Both limits low, so raising the soft one to the hard one does not help;
    # two workers, whose event loops leave room for connections within it.
    exporter.start(extra_setup="ulimit -n 64; " + on_two_cpus())
    pid = exporter.pid
    assert exporter.get("/metrics").status == 200

    def exhaust_then_release():
        held = []
        try:
            for _ in range(120):
                held.append(socket.create_connection(("127.0.0.1", 8080), timeout=5))
            # Wait for the server to fill its table and report.
            time.sleep(0.3 * SLOW)
            during = fd_count(pid)
        finally:
            for s in held:
                s.close()
        started = time.monotonic()
        status, _, _ = scrape_once()
        return during, status, time.monotonic() - started
    during, status, recovery = exporter.in_netns(exhaust_then_release)
    assert during == 64
    assert status == 200
    # The back-off is at most 1 s, and the held connections were closed.
    assert recovery < 2.5 * SLOW
    err = exporter.read_stderr()
    lines = [l for l in err.splitlines() if "http: Accept error:" in l]
    assert lines, err
    assert re.fullmatch(
        r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d http: Accept error: accept tcp 127\.0\.0\.1:8080: "
        r"accept4: too many open files; retrying in 5ms", lines[0]), lines[0]
    delays = [l.rsplit(" ", 1)[1] for l in lines]
    allowed = ["5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s"]
    assert all(d in allowed for d in delays), delays
    print(f"\n{len(lines)} accept errors, delays {delays[:10]}..., recovered in {recovery:.3f} s")
    assert exporter.stop() == 0


@OUT_OF_FDS_UNDER_UBSAN
def test_idle_connections_holding_every_descriptor_make_room_for_a_new_client(exporter):
    # 32 descriptors in all, and two workers whose event loops take some.
    exporter.start(extra_setup="ulimit -n 32; " + on_two_cpus())
    pid = exporter.pid
    base = settled_fd_count(pid)
    status, body_before, _ = exporter.in_netns(scrape_once)
    assert status == 200

    def hold_every_descriptor():
        held = []
        try:
            for _ in range(40):
                held.append(socket.create_connection(("127.0.0.1", 8080), timeout=5))
            time.sleep(0.3 * SLOW)
            during = fd_count(pid)
            # A newcomer (Prometheus) is served, sockstat read and all.
            results = [scrape_once() for _ in range(3)]
            # Those it made room for were closed, the longest idle first.
            closed = sum(1 for s in held if is_closed_by_peer(s))
        finally:
            for s in held:
                s.close()
        return during, results, closed
    during, results, closed = exporter.in_netns(hold_every_descriptor)
    after = settled_fd_count(pid)
    status, body_after, _ = exporter.in_netns(scrape_once)
    worst = max(r[2] for r in results)
    print(f"\ndescriptors {base} before, {during} during, {after} after; "
          f"{closed} idle connections closed; worst newcomer scrape {worst * 1000:.1f} ms")
    assert during == 32
    assert [r[0] for r in results] == [200] * 3
    assert all(r[1] == body_before for r in results)
    assert closed >= 3
    assert worst < 2.5 * SLOW
    # Recovered once they left: every descriptor is back, and serving goes on.
    assert after == base
    assert status == 200 and body_after == body_before
    assert exporter.stop() == 0


def is_closed_by_peer(s):
    """True when the server has ended the connection (without a reply)."""
    s.settimeout(0.05)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def test_open_file_limit_is_raised_to_the_hard_limit(exporter):
    exporter.start(extra_setup="ulimit -S -n 256; ulimit -H -n 4096")
    with open(f"/proc/{exporter.pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    assert line.split()[3:5] == ["4096", "4096"], line
    assert exporter.stop() == 0


LOG_FAULTS = {
    # name: (settings, namespace set-up, action while running, reason in the error)
    "full tmpfs": (None,
                   "mount -t tmpfs -o size=8k tmpfs /var/log; "
                   "head -c 1048576 /dev/zero > /var/log/fill 2>/dev/null || true",
                   None, "no space left on device"),
    "read-only": (None, "mount -o remount,bind,ro /var/log", None, "read-only file system"),
    "deleted while running": ("log:\n  log_path: /var/log/sub/exporter.log\n  max_size: 1B\n", "",
                              "delete", "no such file or directory"),
}


@pytest.mark.parametrize("name", list(LOG_FAULTS))
def test_log_write_failures_are_reported_and_serving_goes_on(exporter, name):
    settings, setup, action, reason = LOG_FAULTS[name]
    exporter.start(settings=settings, extra_setup=setup)
    if action == "delete":
        import shutil
        assert os.path.exists(os.path.join(exporter.log_dir, "sub", "exporter.log"))
        shutil.rmtree(os.path.join(exporter.log_dir, "sub"))
    for _ in range(20):
        assert exporter.get("/metrics").status == 200
    assert exporter.get("/").status == 200
    assert exporter.stop() == 0
    failures = [l for l in exporter.read_stderr().splitlines()
                if l.startswith("Failed to write to log, ")]
    assert failures, exporter.read_stderr()
    assert all(l.endswith(reason) or "file already closed" in l for l in failures), failures
    assert any(l.endswith(reason) for l in failures), failures



@pytest.mark.parametrize("name,sockstat", [
    ("missing", None),
    ("over-long line", "sockets: used 5\n" + "TCP: inuse " + "1" * 70000 + "\n"),
])
def test_unreadable_sockstat_gives_empty_scrape_and_no_log(exporter, name, sockstat):
    exporter.start(sockstat=sockstat)
    log_before = exporter.log_file()
    err_before = exporter.read_stderr()
    for _ in range(5):
        reply = exporter.get("/metrics")
        assert reply.status == 200, name
        assert reply.body == b"", name
    assert exporter.log_file() == log_before
    assert exporter.read_stderr() == err_before
    assert exporter.stop() == 0
