"""What peers see of the HTTP layer: keep-alive, limits, malformed input."""

import base64
import crypt
import os
import socket
import time

import pytest

from conftest import on_two_cpus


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


LIMIT = (1 << 20) + 4096  # the largest request head served


@pytest.mark.parametrize("filler,want", [
    (LIMIT - 200, b"HTTP/1.1 200 OK"),
    (LIMIT, b"HTTP/1.1 431 Request Header Fields Too Large"),
], ids=["just-under", "over"])
def test_head_size_limit(exporter, filler, want):
    exporter.start()
    head = (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * filler +
            b"\r\nConnection: close\r\n\r\n")
    reply = exporter.in_netns(exchange, head)
    assert status_line(reply) == want
    assert exporter.get("/metrics").status == 200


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


def read_replies(raw, timeout=5):
    """Sends raw on one connection and reads replies (by Content-Length)
    until the server closes it. Returns the replies as (status line, head)
    and whether the server closed before `timeout` seconds passed without a
    byte."""
    s = socket.create_connection(("127.0.0.1", 8080), timeout=timeout)
    data, closed = b"", False
    try:
        s.sendall(raw)
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                closed = True
                break
            data += chunk
    finally:
        s.close()
    replies = []
    while data:
        head, _, rest = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.lower() == b"content-length":
                length = int(value)
        replies.append((status_line(head), head))
        data = rest[length:]
    return replies, closed


GET_X_CLOSE = b"GET /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


# Requests on one connection, sent at once: the replies in order, and the
# connection closed by the server where the protocol says (a connection
# left open would only time out).
@pytest.mark.parametrize("raw,statuses,keep_alive_first", [
    (b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" + GET_X_CLOSE,
     [b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found"], None),
    (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + GET_X_CLOSE,
     [b"HTTP/1.1 200 OK", b"HTTP/1.1 404 Not Found"], None),
    # Nothing after it: the close would meet unread bytes and reset.
    (b"GET /metrics HTTP/1.0\r\n\r\n", [b"HTTP/1.0 200 OK"], False),
    (b"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /x HTTP/1.0\r\n\r\n"
     + GET_X_CLOSE, [b"HTTP/1.0 200 OK", b"HTTP/1.0 404 Not Found"], True),
], ids=["pipelined", "body-skipped", "http10-closes", "http10-keep-alive"])
def test_requests_on_one_connection(exporter, raw, statuses, keep_alive_first):
    exporter.start()
    replies, closed = exporter.in_netns(read_replies, raw)
    assert [status for status, _ in replies] == statuses
    assert closed
    if keep_alive_first is not None:
        assert (b"\r\nConnection: keep-alive" in replies[0][1]) == keep_alive_first


def test_head_request_has_length_but_no_body(exporter):
    exporter.start()
    reply = exporter.in_netns(exchange, b"HEAD /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    head, _, body = reply.partition(b"\r\n\r\n")
    assert b"Content-Length: 19" in head
    assert body == b""


def with_user(exporter, rounds):
    """Settings whose web configuration has the user prom with the password
    "right", hashed by bcrypt with `rounds` rounds (a power of two)."""
    hashed = crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=rounds))
    with open(os.path.join(exporter.etc_dir, "web.yml"), "w") as f:
        f.write(f"basic_auth_users:\n  prom: {hashed}\n")
    return "web_config_file: /etc/brelkit/web.yml\n"


def basic(password):
    return b"Authorization: Basic " + base64.b64encode(b"prom:" + password.encode())


# A refused request whose body the client holds back for "100 Continue"
# must not leave the connection waiting for that body: the client would
# send its next request, to be read as the body.
@pytest.mark.parametrize("credentials", [b"", basic("wrong") + b"\r\n"], ids=["none", "wrong"])
def test_refused_expect_continue_closes_instead_of_awaiting_the_body(exporter, credentials):
    exporter.start(settings=with_user(exporter, 1 << 4))
    head = (b"POST /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n" + credentials +
            b"Content-Length: 10\r\n\r\n")
    replies, closed = exporter.in_netns(read_replies, head)
    assert [status for status, _ in replies] == [b"HTTP/1.1 401 Unauthorized"]
    assert b"\r\nConnection: close" in replies[0][1]
    assert closed


def test_full_verifier_queue_answers_503_with_retry_after(exporter):
    """A flood of wrong passwords against a slow hash: more checks at once
    than the verifier queues are refused as busy, not as wrong."""
    exporter.start(settings=with_user(exporter, 1 << 10), extra_setup=on_two_cpus())

    def flood():
        conns = []
        for i in range(200):
            s = socket.create_connection(("127.0.0.1", 8080), timeout=60)
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n" + basic(f"wrong{i}") +
                      b"\r\nConnection: close\r\n\r\n")
            conns.append(s)
        heads = []
        for s in conns:
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            s.close()
            heads.append(data.partition(b"\r\n\r\n")[0] + b"\r\n")
        return heads
    heads = exporter.in_netns(flood)
    statuses = [status_line(head) for head in heads]
    busy = [head for head in heads if status_line(head) == b"HTTP/1.1 503 Service Unavailable"]
    assert busy, statuses
    assert all(b"\r\nRetry-After: 1\r\n" in head for head in busy), busy[0]
    assert set(statuses) == {b"HTTP/1.1 401 Unauthorized", b"HTTP/1.1 503 Service Unavailable"}
    reply = exporter.get("/metrics", headers=[tuple(basic("right").decode().split(": "))])
    assert reply.status == 200
