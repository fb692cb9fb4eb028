"""The stop with scrapes stuck in their handler.

The sockstat path in the fake /proc is a named pipe that the test holds open
for writing and never writes: a scrape then blocks inside its handler, in the
read, for as long as the test likes.
"""

import os
import signal
import socket
import threading
import time

import pytest

from conftest import wait_for

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))
SLOW = 4 if SANITIZED else 1

SCRAPE = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"


def log_messages(text):
    """(level, message) of every line of the log file."""
    out = []
    for line in text.splitlines():
        if line.startswith("[") and "]:  " in line:
            out.append((line[1:line.index("]")], line.split("]:  ", 1)[1]))
    return out


def usable_cpus(pid):
    return len(os.sched_getaffinity(pid))


class StuckSockstat:
    """A named pipe at the exporter's sockstat path, held open for writing."""

    def __init__(self, exporter):
        self.path = os.path.join(exporter.fake_proc, "net", "sockstat")
        os.mkfifo(self.path)
        # Read-write, so opening does not wait for a reader; nothing is written.
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        self.exporter = exporter

    def readers(self):
        """How many of the exporter's descriptors have the pipe open."""
        fd_dir = f"/proc/{self.exporter.pid}/fd"
        count = 0
        for name in os.listdir(fd_dir):
            try:
                # After replace_with_file the stuck ones show "... (deleted)".
                count += "/net/sockstat" in os.readlink(os.path.join(fd_dir, name))
            except FileNotFoundError:
                pass
        return count

    def replace_with_file(self, text):
        """Later scrapes read a plain file; the stuck ones keep the pipe."""
        os.unlink(self.path)
        with open(self.path, "w") as f:
            f.write(text)

    def close(self):
        os.close(self.fd)


def start_stuck_scrapes(exporter, count):
    """Opens `count` connections, each sending one scrape; returns them."""
    def open_all():
        held = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
            s.sendall(SCRAPE)
            held.append(s)
        return held
    return exporter.in_netns(open_all)


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("stuck", [1, 3])
def test_stop_ends_in_time_with_handlers_stuck(exporter, number, stuck):
    exporter.start(sockstat=None)
    pipe = StuckSockstat(exporter)
    held = []
    try:
        held = start_stuck_scrapes(exporter, stuck)
        # Every worker that took one of them is inside the read.
        in_handlers = min(stuck, usable_cpus(exporter.pid))
        assert wait_for(lambda: pipe.readers() >= in_handlers, 10 * SLOW), pipe.readers()
        started = time.monotonic()
        exporter.send_signal(number)
        status = exporter.wait(10)
        elapsed = time.monotonic() - started
    finally:
        for s in held:
            s.close()
        pipe.close()
    print(f"\n{stuck} stuck, {in_handlers} in a handler: ended {elapsed:.3f} s after the signal")
    assert status == 0
    assert 1.0 <= elapsed <= 1.5 * SLOW
    messages = log_messages(exporter.log_file())
    assert messages[-4:] == [("INFO", "Stopping Server"), ("INFO", "Shutting down server..."),
                             ("WARNING", "Server shutdown timed out"),
                             ("INFO", "Exit exporter server completed")], messages[-6:]
    assert exporter.read_stdout().endswith("Shutting down server...")


def test_other_clients_are_served_while_a_handler_is_stuck(exporter):
    exporter.start(sockstat=None)
    if usable_cpus(exporter.pid) < 2:
        pytest.skip("one usable CPU: one worker, which the stuck scrape holds")
    pipe = StuckSockstat(exporter)
    held = []
    try:
        held = start_stuck_scrapes(exporter, 1)
        assert wait_for(lambda: pipe.readers() == 1, 10 * SLOW)
        pipe.replace_with_file("sockets: used 7\n")
        # New clients, one after another: each must land on the free worker.
        for _ in range(4):
            reply = exporter.get("/metrics")
            assert reply.status == 200
            assert b"node_sockstat_sockets_used 7\n" in reply.body
        assert pipe.readers() == 1
    finally:
        pipe.close()
    # Closing the pipe's only writer ends the stuck read: the scrape is
    # answered (empty, as for an unreadable file), not cut off.
    held[0].settimeout(10 * SLOW)
    assert held[0].recv(64).startswith(b"HTTP/1.1 200 OK\r\n")
    held[0].close()
    assert exporter.stop() == 0
    assert "]:  Server gracefully stopped\n" in exporter.log_file()
