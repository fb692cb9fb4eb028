"""The exporter as a systemd service sees it: socket activation through
Debian's systemd-socket-activate, and the notifications (ready, status,
stopping, watchdog) received on a NOTIFY_SOCKET of the test's own, with the
sender's credentials, as the service manager receives them."""

import os
import shutil
import signal
import socket
import struct
import time

import pytest

from conftest import on_two_cpus, wait_for
from test_stop import SCRAPE, StuckSockstat, log_messages, usable_cpus

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))
SLOW = 4 if SANITIZED else 1
ACTIVATOR = shutil.which("systemd-socket-activate")
NOT_USED = "the address and port settings are not used"


class ManagerSocket:
    """The manager's end of NOTIFY_SOCKET: a datagram socket at a path (an
    abstract name would stay in the test's network namespace)."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)

    def receive(self, timeout):
        """(sender pid, text) of the next datagram; None after `timeout`."""
        self.sock.settimeout(timeout)
        try:
            data, ancillary, _, _ = self.sock.recvmsg(4096, socket.CMSG_SPACE(12))
        except socket.timeout:
            return None
        pid = None
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                pid = struct.unpack("iII", payload[:12])[0]
        return pid, data.decode()

    def drain(self, quiet):
        """Takes datagrams until `quiet` seconds pass without one; returns
        their texts."""
        texts = []
        deadline = time.monotonic() + 30 * SLOW
        while time.monotonic() < deadline:
            message = self.receive(quiet)
            if message is None:
                return texts
            texts.append(message[1])
        raise AssertionError(f"the datagrams never stop: {texts[-5:]}")

    def close(self):
        self.sock.close()


@pytest.fixture
def manager(exporter):
    sock = ManagerSocket(exporter.workdir)
    yield sock
    sock.close()


def test_ready_once_the_port_accepts_and_stopping_when_the_stop_begins(exporter, manager):
    exporter.start(env={"NOTIFY_SOCKET": manager.path}, wait=False)
    message = manager.receive(10 * SLOW)
    assert message is not None, exporter.read_stderr()
    # At the moment it arrives the port takes connections.
    assert exporter.port_open()
    pid, text = message
    assert text == "READY=1\nSTATUS=Serving on 127.0.0.1:8080"
    assert pid == exporter.pid
    assert exporter.get("/metrics").status == 200
    assert manager.receive(0.3 * SLOW) is None  # no watchdog asked for

    exporter.send_signal(signal.SIGTERM)
    assert manager.receive(10 * SLOW) == (pid, "STOPPING=1")
    assert exporter.wait(10) == 0
    assert manager.receive(0.2) is None
    # The stop itself is as it always was.
    assert exporter.read_stdout().endswith("Shutting down server...")
    assert log_messages(exporter.log_file())[-5:] == [
        ("INFO", "service received signal: terminated"), ("INFO", "Stopping Server"),
        ("INFO", "Shutting down server..."), ("INFO", "Server gracefully stopped"),
        ("INFO", "Exit exporter server completed")]


def test_failed_set_up_never_reports_ready(exporter, manager):
    exporter.start(settings="log:\n  max_size: ten\n", env={"NOTIFY_SOCKET": manager.path},
                   wait=False)
    assert exporter.wait(10) == 1
    assert "SetUp error: " in exporter.read_stderr()
    assert manager.receive(0.2) is None


@pytest.mark.parametrize("watchdog_pid, pings", [(None, True), ("1", False)],
                         ids=["ours", "another-process"])
def test_watchdog_pings_at_half_the_interval(exporter, manager, watchdog_pid, pings):
    env = {"NOTIFY_SOCKET": manager.path, "WATCHDOG_USEC": "400000"}
    if watchdog_pid:
        env["WATCHDOG_PID"] = watchdog_pid
    exporter.start(env=env, wait=False)
    assert manager.receive(10 * SLOW)[1].startswith("READY=1\n")
    started = time.monotonic()
    texts = []
    while time.monotonic() - started < 1.2:
        message = manager.receive(0.5)
        if message is not None:
            texts.append(message[1])
    elapsed = time.monotonic() - started
    if pings:
        # About six in 1.2 s; far fewer would let systemd's 400 ms lapse.
        assert texts and set(texts) == {"WATCHDOG=1"}, texts
        assert len(texts) >= elapsed / 0.4 * 1.5 / SLOW, texts
    else:
        assert texts == []
    assert exporter.stop() == 0


# Every worker stuck at once, and one of two workers stuck alone, twice: the
# connections go to the workers in turn, so the second round holds the
# worker the first did not, and a probe that forgot either still fails.
@pytest.mark.parametrize("two_workers", [False, True], ids=["every-worker", "one-of-two"])
def test_watchdog_stops_while_a_worker_is_stuck_and_resumes_after(exporter, manager, two_workers):
    exporter.start(sockstat=None, env={"NOTIFY_SOCKET": manager.path, "WATCHDOG_USEC": "400000"},
                   extra_setup=on_two_cpus() if two_workers else "")
    assert manager.receive(10 * SLOW)[1].startswith("READY=1\n")
    assert manager.receive(1 * SLOW)[1] == "WATCHDOG=1"
    workers = usable_cpus(exporter.pid)
    if two_workers:
        assert workers == 2
    for stuck_count in [1, 1] if two_workers else [workers]:
        sockstat = os.path.join(exporter.fake_proc, "net", "sockstat")
        if os.path.exists(sockstat):
            os.unlink(sockstat)
        pipe = StuckSockstat(exporter)
        held = []
        try:
            # One at a time, so that each lands on a worker not yet in a handler.
            for stuck in range(1, stuck_count + 1):
                conn = exporter.in_netns(socket.create_connection, ("127.0.0.1", 8080), 10)
                conn.sendall(SCRAPE)
                held.append(conn)
                assert wait_for(lambda: pipe.readers() >= stuck, 10 * SLOW), pipe.readers()
            # Pings of probes that passed before may still come; then none,
            # for far longer than systemd would wait.
            manager.drain(quiet=0.6 * SLOW)
            assert manager.receive(1.0 * SLOW) is None
            assert exporter.proc.poll() is None
            # Closing the pipe's only writer lets the stuck reads end.
            pipe.replace_with_file("sockets: used 7\n")
        finally:
            pipe.close()
        for conn in held:
            conn.settimeout(10 * SLOW)
            assert conn.recv(64).startswith(b"HTTP/1.1 200 OK\r\n")
            conn.close()
        assert manager.receive(2 * SLOW)[1] == "WATCHDOG=1"
    assert exporter.stop() == 0


# The activator hands the exporter only the environment it is told to: the
# sanitizer builds' options must pass through it (LeakSanitizer, on by
# default, cannot run in the test namespaces and fails every exit).
PASSED_THROUGH = [f"--setenv={name}" for name in
                  ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")
                  if name in os.environ]


def activator(*args):
    return [ACTIVATOR, *PASSED_THROUGH, *args]


needs_activator = pytest.mark.skipif(
    ACTIVATOR is None, reason="systemd-socket-activate (Debian package systemd) is not installed")


@needs_activator
@pytest.mark.parametrize("host", ["127.0.0.1", "[::1]"], ids=["IPv4", "IPv6"])
def test_serves_on_the_socket_handed_over(exporter, host):
    # The activator listens, and execs the exporter at the first connection.
    exporter.start(launcher=activator(f"--listen={host}:9105", "--fdname=metrics"), wait=False)
    plain = host.strip("[]")
    assert wait_for(lambda: exporter.proc.poll() is not None
                    or exporter.port_open(port=9105, host=plain), 10 * SLOW)
    if exporter.proc.poll() is not None and host != "127.0.0.1":
        pytest.skip("no IPv6 loopback in a new network namespace on this host")
    reply = exporter.http("GET", "/metrics", port=9105, host=plain)
    assert reply.status == 200
    assert b"node_sockstat_sockets_used 296\n" in reply.body
    assert f"Listening and serving quillon on [http://{host}:9105]" in exporter.read_stdout()
    # The settings' 127.0.0.1:8080 is not bound.
    assert not exporter.port_open()
    log = exporter.log_file()
    assert log.count(NOT_USED) == 1
    assert (f"Socket activation: serving on the socket handed over as metrics, {host}:9105; "
            f"{NOT_USED}") in log
    assert f"Server is running on {host}:9105\n" in log
    assert exporter.stop() == 0


@needs_activator
@pytest.mark.parametrize("second", ["[::1]:9105", "127.0.0.1:9106"], ids=["IPv6", "IPv4"])
def test_serves_every_socket_handed_over(exporter, second):
    # One unit's IPv4 and IPv6 sockets (or two ports), both served by the
    # same workers; the log names each.
    first = "127.0.0.1:9105"
    exporter.start(launcher=activator(f"--listen={first}", f"--listen={second}",
                                      "--fdname=metrics:metrics2"), wait=False)
    assert wait_for(lambda: exporter.proc.poll() is not None
                    or exporter.port_open(port=9105), 10 * SLOW)
    if exporter.proc.poll() is not None and second.startswith("["):
        pytest.skip("no IPv6 loopback in a new network namespace on this host")
    for address in (first, second):
        host, port = address.rsplit(":", 1)
        reply = exporter.http("GET", "/metrics", port=int(port), host=host.strip("[]"))
        assert reply.status == 200, address
        assert b"node_sockstat_sockets_used 296\n" in reply.body
    # Many connections on both: none is left unanswered by a worker.
    def scrape_both(n):
        for i in range(n):
            address = (first, second)[i % 2]
            host, port = address.rsplit(":", 1)
            assert exporter.http("GET", "/metrics", port=int(port),
                                 host=host.strip("[]")).status == 200
    scrape_both(40)
    assert (f"Listening and serving quillon on [http://{first}, http://{second}]"
            in exporter.read_stdout())
    log = exporter.log_file()
    assert (f"Socket activation: serving on the socket handed over as metrics, {first}; "
            f"{NOT_USED}\n") in log
    assert f"Socket activation: serving on the socket handed over as metrics2, {second}\n" in log
    assert f"Server is running on {first}, {second}\n" in log
    assert not exporter.port_open()
    assert exporter.stop() == 0


@needs_activator
def test_refuses_a_handed_over_socket_that_is_not_tcp(exporter):
    exporter.start(launcher=activator("--datagram", "--listen=127.0.0.1:9105"), wait=False)

    def knock():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(b"x", ("127.0.0.1", 9105))

    def exited_after_knock():
        try:
            exporter.in_netns(knock)
        except OSError:  # loopback not up yet, or the namespace gone with the process
            pass
        return exporter.proc.poll() is not None
    # The activator execs the exporter at the first datagram.
    assert wait_for(exited_after_knock, 10 * SLOW)
    assert exporter.wait(10) == 1
    error = "socket activation: descriptor 3 is not a TCP stream socket"
    assert exporter.read_stderr().endswith(error + "\n")
    assert f"SetUp error: {error}" in exporter.log_file()
    assert exporter.read_stdout() == ""


def test_sockets_meant_for_another_process_are_ignored(exporter):
    exporter.start(env={"LISTEN_PID": "1", "LISTEN_FDS": "1", "LISTEN_FDNAMES": "metrics"})
    assert exporter.get("/metrics").status == 200
    assert "Listening and serving quillon on [http://127.0.0.1:8080]" in exporter.read_stdout()
    assert NOT_USED not in exporter.log_file()
    assert exporter.stop() == 0
