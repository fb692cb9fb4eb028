"""Start-up, serving and stop of the whole process."""

import os
import signal
import socket
import subprocess
import time

import pytest

from conftest import BINARY

START_LINES = (
    'level=info msg="quillon version: 1.0.0\\n"\n'
)


@pytest.mark.parametrize("number,text", [(signal.SIGTERM, "terminated"),
                                         (signal.SIGINT, "interrupt")])
def test_signal_stops_with_status_zero(exporter, number, text):
    exporter.start()
    assert exporter.get("/metrics").status == 200
    assert exporter.stop(number) == 0
    out = exporter.read_stdout()
    assert out.startswith("Listening and serving quillon on [http://127.0.0.1:8080]\n")
    assert out.endswith("Shutting down server...")
    err = exporter.read_stderr()
    assert err.startswith(START_LINES)


def test_banner_is_first_stderr_line(exporter):
    exporter.start()
    exporter.stop()
    assert exporter.read_stderr().splitlines()[0] == 'level=info msg="quillon version: 1.0.0\\n"'


def test_second_instance_on_same_port_fails(exporter):
    exporter.start()
    # The port is the running exporter's; a second process in the same
    # namespace must fail to listen.
    second = subprocess.run(
        ["nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net",
         f"--mount=/proc/{exporter.proc.pid}/ns/mnt", os.path.abspath(BINARY)],
        capture_output=True, timeout=10, text=True)
    assert second.returncode == 1
    assert second.stdout == ("Listening and serving quillon on [http://127.0.0.1:8080]\n"
                             "Shutting down server...")
    assert second.stderr.endswith(
        "listen tcp 127.0.0.1:8080: bind: address already in use\n")
    assert exporter.stop() == 0


def test_idle_keepalive_connection_does_not_delay_stop(exporter):
    exporter.start()

    def hold_idle_connection():
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        s.recv(65536)
        return s
    held = exporter.in_netns(hold_idle_connection)
    try:
        started = time.monotonic()
        assert exporter.stop() == 0
        assert time.monotonic() - started < 0.9
        assert "]:  Server gracefully stopped\n" in exporter.log_file()
    finally:
        held.close()


def test_request_in_flight_past_deadline_times_out(exporter):
    exporter.start()

    def start_request_and_stall():
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n")  # head never ends
        return s
    held = exporter.in_netns(start_request_and_stall)
    try:
        time.sleep(0.1)
        started = time.monotonic()
        assert exporter.stop() == 0
        elapsed = time.monotonic() - started
        assert 0.9 < elapsed < 3
        log = exporter.log_file()
        assert "[WARNING] " in log and "]:  Server shutdown timed out\n" in log
    finally:
        held.close()


def test_second_signal_during_stop_does_not_fail(exporter):
    exporter.start()

    def stall():
        s = socket.create_connection(("127.0.0.1", 8080))
        s.sendall(b"GET /metrics HTTP/1.1\r\n")
        return s
    held = exporter.in_netns(stall)
    try:
        time.sleep(0.1)
        exporter.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        exporter.send_signal(signal.SIGINT)
        assert exporter.wait() == 0
    finally:
        held.close()


@pytest.mark.parametrize("settings,error", [
    ("address: ::1\n", "listen tcp: address ::1:8080: too many colons in address"),
    ("port: 70000\n", "listen tcp: address 70000: invalid port"),
    ("port: -1\n", "listen tcp: address -1: invalid port"),
    ("address: 192.0.2.1\n", "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"),
])
def test_listen_failure_runs_the_stop_and_exits_one(exporter, settings, error):
    exporter.start(settings=settings, wait=False)
    assert exporter.wait(10) == 1
    out = exporter.read_stdout()
    assert out.endswith("Shutting down server...")
    assert exporter.read_stderr().endswith(error + "\n")
    log = exporter.log_file()
    order = ["ListenAndServe Error: " + error, "Run error: " + error, "Stopping Server",
             "Shutting down server...", "Server gracefully stopped",
             "Exit exporter server completed"]
    positions = [log.index(text) for text in order]
    assert positions == sorted(positions)


def test_port_zero_picks_a_free_port(exporter):
    exporter.start(settings="port: 0\n", wait=False)
    exporter.wait_ready()
    assert exporter.proc.poll() is None
    assert "Listening and serving quillon on [http://127.0.0.1:0]" in exporter.read_stdout()
    assert exporter.stop() == 0


def test_unparsable_log_size_fails_before_listening(exporter):
    exporter.start(settings="log:\n  max_size: ten\n", wait=False)
    assert exporter.wait(10) == 1
    assert exporter.read_stdout() == ""
    err = exporter.read_stderr().splitlines()
    assert err[-4].startswith('level=error msg="Parsing log size failed: ')
    assert err[-3].startswith('level=error msg="SetUp error: ')
    assert err[-2] == err[-3]
    assert exporter.log_file() is None


def test_bracketed_ipv6_address_listens_and_serves(exporter):
    exporter.start(settings='address: "[::1]"\n', wait=False)
    deadline = time.time() + 10
    while exporter.proc.poll() is None and time.time() < deadline:
        if exporter.port_open(host="::1"):
            break
        time.sleep(0.02)
    if exporter.proc.poll() is not None and "cannot assign requested address" in \
            exporter.read_stderr():
        pytest.skip("no IPv6 loopback in a new network namespace on this host")
    reply = exporter.http("GET", "/metrics", host="::1")
    assert reply.status == 200
    assert b"node_sockstat_sockets_used 296\n" in reply.body
    assert "Listening and serving quillon on [http://[::1]:8080]" in exporter.read_stdout()
    # Only IPv6: the IPv4 loopback has no listener.
    assert not exporter.port_open()
    assert exporter.stop() == 0
