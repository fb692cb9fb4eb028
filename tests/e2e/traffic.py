"""Mixed scrape traffic for the soak and memcheck runs (not a test module)."""

import socket

# (name, request bytes): what scrapers, browsers and probes send.
KINDS = [
    ("plain", b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("gzip", b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"),
    ("zstd", b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept-Encoding: zstd\r\n\r\n"),
    ("protobuf", b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: application/vnd.google.protobuf;"
                 b"proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
                 b"text/plain;version=0.0.4;q=0.3\r\nAccept-Encoding: gzip\r\n\r\n"),
    ("openmetrics", b"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: application/openmetrics-text;"
                    b"version=1.0.0,text/plain;q=0.5\r\n\r\n"),
    ("landing", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("icon", b"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("head", b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("not found", b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"),
    ("redirect", b"GET //metrics?x=1 HTTP/1.1\r\nHost: x\r\n\r\n"),
]


def read_reply(f, head_request=False):
    """Reads one reply from a buffered socket file; returns the status."""
    line = f.readline()
    if not line:
        raise ConnectionError("closed")
    length = 0
    while True:
        h = f.readline()
        if h in (b"\r\n", b""):
            break
        if h.lower().startswith(b"content-length:"):
            length = int(h.split(b":")[1])
    if not head_request:
        f.read(length)
    return int(line.split()[1])


class Client:
    """One keep-alive connection that reconnects when the server closes."""

    def __init__(self, port=8080):
        self.port = port
        self.sock = None

    def send(self, raw):
        for _ in range(2):
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                self.file = self.sock.makefile("rb")
            try:
                self.sock.sendall(raw)
                return read_reply(self.file, raw.startswith(b"HEAD"))
            except (ConnectionError, OSError):
                self.close()
        raise ConnectionError("no reply")

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def garbage(i):
    """A malformed request; the server answers 400 or closes."""
    s = socket.create_connection(("127.0.0.1", 8080), timeout=10)
    try:
        s.sendall([b"\x00\x01junk\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"GET /metr"][i % 3])
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):
            pass
    finally:
        s.close()
