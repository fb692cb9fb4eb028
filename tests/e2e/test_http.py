"""What peers see of the HTTP layer: keep-alive, limits, malformed input."""

import socket
import time

import pytest


def exchange(raw, read_until_close=True, timeout=5):
    s = socket.create_connection(("127.0.0.1", 8080), timeout=timeout)
    try:
        s.sendall(raw)
        chunks = []
        while True:
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            chunks.append(data)
            if not read_until_close:
                break
        return b"".join(chunks)
    finally:
        s.close()


def status_line(reply):
    return reply.split(b"\r\n", 1)[0]


@pytest.mark.parametrize("name,raw,want", [
    ("garbage", b"\x00\x01\x02garbage\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    ("bad request line", b"GET\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    ("broken header", b"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    ("bad version", b"GET / HTTP/9.9\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    ("star target", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
])
def test_malformed_requests_get_400(exporter, name, raw, want):
    exporter.start()
    reply = exporter.in_netns(exchange, raw)
    assert status_line(reply) == want, name
    # The server keeps serving everyone else.
    assert exporter.get("/metrics").status == 200


def test_oversized_head_gets_431(exporter):
    exporter.start()
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * ((1 << 20) + 4096) + b"\r\n\r\n"
    reply = exporter.in_netns(exchange, head)
    assert status_line(reply) == b"HTTP/1.1 431 Request Header Fields Too Large"
    assert exporter.get("/metrics").status == 200


def test_head_just_under_limit_is_served(exporter):
    exporter.start()
    filler = b"a" * ((1 << 20) + 4096 - 200)
    head = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + filler + b"\r\nConnection: close\r\n\r\n"
    reply = exporter.in_netns(exchange, head)
    assert status_line(reply) == b"HTTP/1.1 200 OK"


def test_client_leaving_mid_request_does_not_hurt(exporter):
    exporter.start()

    def leave():
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", 8080))
            s.sendall(b"GET /metr")
            s.close()
        s = socket.create_connection(("127.0.0.1", 8080))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        s.close()  # reset
    exporter.in_netns(leave)
    time.sleep(0.1)
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0


def test_keepalive_serves_several_requests_on_one_connection(exporter):
    exporter.start()

    def three_requests():
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        replies = []
        f = s.makefile("rb")
        for path in (b"/metrics", b"/nothing", b"/metrics"):
            s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
            line = f.readline()
            length = 0
            while True:
                h = f.readline()
                if h == b"\r\n":
                    break
                if h.lower().startswith(b"content-length:"):
                    length = int(h.split(b":")[1])
            f.read(length)
            replies.append(line.strip())
        s.close()
        return replies
    assert exporter.in_netns(three_requests) == [
        b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found", b"HTTP/1.1 200 OK"]


def test_pipelined_requests_are_answered_in_order(exporter):
    exporter.start()
    raw = (b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
           b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    reply = exporter.in_netns(exchange, raw)
    assert reply.count(b"HTTP/1.1 ") == 2
    assert reply.index(b"200 OK") < reply.index(b"404 Not Found")


def test_http10_closes_unless_keepalive_asked(exporter):
    exporter.start()
    reply = exporter.in_netns(exchange, b"GET /metrics HTTP/1.0\r\n\r\n")
    assert status_line(reply) == b"HTTP/1.0 200 OK"

    def keepalive():
        s = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        s.sendall(b"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
        data = s.recv(65536)
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        more = s.recv(65536)
        s.close()
        return data, more
    first, second = exporter.in_netns(keepalive)
    assert b"Connection: keep-alive" in first
    assert second.startswith(b"HTTP/1.0 200 OK")


def test_request_body_is_skipped(exporter):
    exporter.start()
    raw = (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
           b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    reply = exporter.in_netns(exchange, raw)
    assert reply.count(b"HTTP/1.1 ") == 2
    assert b"404 Not Found" in reply


def test_head_request_has_length_but_no_body(exporter):
    exporter.start()
    reply = exporter.in_netns(exchange, b"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert b"Content-Length: 19" in head
    assert body == b""
