"""Serving with a web configuration file: TLS, client certificates, basic
auth, extra headers and their reload, with real clients (Python's ssl module,
a raw socket, a real Prometheus). Certificates are made for the run with the
openssl command; no key is committed.
"""

import base64
import crypt
import hashlib
import os
import shutil
import select
import signal
import socket
import ssl
import struct
import subprocess
import tempfile
import time

import pytest

from conftest import (on_two_cpus, poll_prometheus, prometheus_value, real_prometheus, rss_kib,
                      wait_for)

# Python deprecates the crypt module and TLS 1.1, which these tests still need.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

PORT = 8080


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Pki:
    """Two CAs, server certificates and client certificates, in one folder."""

    def __init__(self, folder):
        self.folder = folder
        for ca in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", self.path(ca + ".key"), "-out", self.path(ca + ".crt"),
                    "-subj", "/CN=" + ca, "-days", "2")
        self.issue("server", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.issue("server-b", "ca", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        self.issue("client", "ca", "subjectAltName=DNS:prometheus.example,IP:10.0.0.7")
        self.issue("client-stranger", "ca", "subjectAltName=DNS:stranger.example")
        self.issue("client-other-ca", "other-ca", "subjectAltName=DNS:prometheus.example")

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, ca, extension):
        key, csr, cert = (self.path(name + s) for s in (".key", ".csr", ".crt"))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + name)
        ext = self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write(extension + "\n")
        openssl("x509", "-req", "-in", csr, "-CA", self.path(ca + ".crt"),
                "-CAkey", self.path(ca + ".key"), "-CAcreateserial", "-out", cert,
                "-days", "2", "-extfile", ext)

    def fingerprint(self, name):
        with open(self.path(name + ".crt")) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        return hashlib.sha256(der).hexdigest()


@pytest.fixture(scope="module")
def pki():
    folder = tempfile.mkdtemp(prefix="quillon-pki-")
    try:
        yield Pki(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def bcrypt(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))


def tls_section(cert, key, extra=""):
    return f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n{extra}"


def serve(exporter, web_config, args=(), extra_setup=""):
    path = os.path.join(exporter.workdir, "web.yml")
    with open(path, "w") as f:
        f.write(web_config)
    exporter.start(args=args, settings=f"web_config_file: {path}\n", extra_setup=extra_setup)
    assert exporter.proc.poll() is None, exporter.read_stderr()
    return path


def client_context(pki, cert=None, ca="ca", maximum=None):
    context = ssl.create_default_context(cafile=pki.path(ca + ".crt"))
    if cert:
        context.load_cert_chain(pki.path(cert + ".crt"), pki.path(cert + ".key"))
    if maximum:
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = maximum
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    return context


class Reply:
    def __init__(self, head, body, fingerprint):
        lines = head.split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(": ")
            self.headers[name.lower()] = value
        self.body = body
        self.fingerprint = fingerprint


def read_reply(stream):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = stream.recv(65536)
        if not chunk:
            raise ConnectionError("closed before a reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    head = head.decode()
    length = int(next(line.split(": ")[1] for line in head.split("\r\n")
                      if line.lower().startswith("content-length:")))
    while len(body) < length:
        chunk = stream.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside a reply")
        body += chunk
    return head, body


def open_scraped(context, count):
    """`count` TLS connections, each having had one scrape answered; for use
    inside the exporter's network namespace."""
    streams = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        stream = context.wrap_socket(raw, server_hostname="localhost")
        stream.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        read_reply(stream)
        streams.append(stream)
    return streams


def https(exporter, context, paths=("/metrics",), headers=()):
    """GETs each path in turn on one TLS connection; a list of Replies."""
    def run():
        with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as stream:
                der = stream.getpeercert(binary_form=True)
                fingerprint = hashlib.sha256(der).hexdigest()
                replies = []
                for path in paths:
                    lines = [f"GET {path} HTTP/1.1", "Host: localhost", *headers, "", ""]
                    stream.sendall("\r\n".join(lines).encode())
                    head, body = read_reply(stream)
                    replies.append(Reply(head, body, fingerprint))
                return replies
    return exporter.in_netns(run)


def basic(user, password):
    return "Authorization: Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def test_tls_serves_every_path_with_the_extra_headers(exporter, pki):
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key"),
                                "http_server_config:\n  headers:\n"
                                "    X-Frame-Options: deny\n"
                                "    Strict-Transport-Security: max-age=31536000\n"))
    replies = https(exporter, client_context(pki), ("/metrics", "/", "/nothing"))
    assert [r.status for r in replies] == [200, 200, 404]
    assert b"node_sockstat_sockets_used 296\n" in replies[0].body
    for reply in replies:
        assert reply.headers["x-frame-options"] == "deny"
        assert reply.headers["strict-transport-security"] == "max-age=31536000"
    assert replies[0].fingerprint == pki.fingerprint("server")
    assert exporter.stop() == 0
    assert exporter.read_stdout().startswith(
        "Listening and serving quillon on [https://127.0.0.1:8080]\n")


def test_silent_client_is_closed_at_the_handshake_deadline_while_scrapes_go_on(exporter, pki):
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key")))
    context = client_context(pki)

    def run():
        scrapes = []
        with socket.create_connection(("127.0.0.1", PORT), timeout=30) as silent:
            port = silent.getsockname()[1]
            started = time.monotonic()
            while True:
                readable, _, _ = select.select([silent], [], [], 1)
                if readable:
                    assert silent.recv(4096) == b""  # closed, nothing said
                    return port, time.monotonic() - started, scrapes
                with socket.create_connection(("127.0.0.1", PORT), timeout=10) as raw:
                    with context.wrap_socket(raw, server_hostname="localhost") as stream:
                        stream.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n")
                        head, _ = read_reply(stream)
                        scrapes.append((round(time.monotonic() - started, 2), head.split("\r\n")[0]))
                assert time.monotonic() - started < 20

    port, closed_after, scrapes = exporter.in_netns(run)
    print(f"silent client 127.0.0.1:{port} closed after {closed_after:.2f} s; scrapes meanwhile: {scrapes}")
    assert 9.5 <= closed_after < 12
    assert len(scrapes) >= 8 and all(line == "HTTP/1.1 200 OK" for _, line in scrapes)
    assert exporter.stop() == 0
    log = exporter.log_file() or ""
    lines = [line for line in log.splitlines() if "TLS handshake" in line]
    print("\n".join(lines))
    assert any(f"http: TLS handshake error from 127.0.0.1:{port}: handshake not completed within "
               "10000ms" in line for line in lines), log


def test_plain_http_on_the_tls_port_is_answered_and_closed(exporter, pki):
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key")))

    def plain():
        with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
            data = b""
            started = time.monotonic()
            while chunk := s.recv(4096):
                data += chunk
            return data, time.monotonic() - started
    data, took = exporter.in_netns(plain)
    assert data == (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                    b"Client sent an HTTP request to an HTTPS server.\n")
    assert took < 2
    # The worker is free: a TLS client is served right after.
    assert https(exporter, client_context(pki))[0].status == 200
    assert exporter.stop() == 0
    # In the program's log, not as a raw line on standard error.
    assert "http: TLS handshake error from 127.0.0.1:" in (exporter.log_file() or "")
    assert "TLS handshake error" not in exporter.read_stderr()


@pytest.mark.parametrize("min_version,client_max,served", [
    ("", ssl.TLSVersion.TLSv1_1, False),
    ("", ssl.TLSVersion.TLSv1_2, True),
    ("  min_version: TLS13\n", ssl.TLSVersion.TLSv1_2, False),
    ("  min_version: TLS11\n", ssl.TLSVersion.TLSv1_1, True),
])
def test_protocol_versions(exporter, pki, min_version, client_max, served):
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key"), min_version))
    context = client_context(pki, maximum=client_max)
    if served:
        assert https(exporter, context)[0].status == 200
    else:
        with pytest.raises(ssl.SSLError):
            https(exporter, context)


# (policy, extra lines, client certificate, served)
CLIENT_CASES = [
    ("NoClientCert", "", None, True),
    ("RequestClientCert", "", None, True),
    ("RequestClientCert", "", "client-other-ca", True),
    ("RequireAnyClientCert", "", None, False),
    ("RequireAnyClientCert", "", "client-other-ca", True),
    ("VerifyClientCertIfGiven", "ca", None, True),
    ("VerifyClientCertIfGiven", "ca", "client-other-ca", False),
    ("VerifyClientCertIfGiven", "ca", "client", True),
    ("RequireAndVerifyClientCert", "ca", None, False),
    ("RequireAndVerifyClientCert", "ca", "client-other-ca", False),
    ("RequireAndVerifyClientCert", "ca", "client", True),
    ("RequireAndVerifyClientCert", "sans", "client", True),
    ("RequireAndVerifyClientCert", "sans", "client-stranger", False),
]


@pytest.mark.parametrize("policy,extra,cert,served", CLIENT_CASES)
def test_client_certificate_policies(exporter, pki, policy, extra, cert, served):
    lines = f"  client_auth_type: {policy}\n"
    if extra:
        lines += f"  client_ca_file: {pki.path('ca.crt')}\n"
    if extra == "sans":
        lines += "  client_allowed_sans: [10.0.0.7, other.example]\n"
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key"), lines))
    context = client_context(pki, cert=cert)
    if served:
        assert https(exporter, context)[0].status == 200
    else:
        # Under TLS 1.3 the client learns of a refused certificate only when
        # it reads.
        with pytest.raises((ssl.SSLError, ConnectionError)):
            https(exporter, context)
    assert exporter.stop() == 0


AUTH_CASES = [
    ("right password", [basic("prom", "right")], 200),
    ("wrong password", [basic("prom", "wrong")], 401),
    ("unknown user", [basic("nobody", "right")], 401),
    ("no header", [], 401),
    ("not base64", ["Authorization: Basic !!!"], 401),
    ("no colon", ["Authorization: Basic " + base64.b64encode(b"prom").decode()], 401),
    ("other scheme", ["Authorization: Bearer cHJvbTpyaWdodA=="], 401),
]


def test_basic_auth_covers_every_path_and_spends_no_rate_limit_token(exporter, pki):
    users = f"basic_auth_users:\n  prom: {bcrypt('right')}\n  other: {bcrypt('other')}\n"
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key"), "") + users,
          args=["--use_ratelimit", "--rate_limit_size=2", "--rate_limit_interval=1h"])
    context = client_context(pki)
    for name, headers, status in AUTH_CASES:
        for path in ("/metrics", "/", "/favicon.ico"):
            reply = https(exporter, context, (path,), headers)[0]
            expected = status if not (status == 200 and path == "/favicon.ico") else reply.status
            assert reply.status == expected, (name, path)
            if status == 401:
                assert reply.headers["www-authenticate"] == "Basic", name
                assert reply.body == b"401 Unauthorized"
    # Twenty refused scrapes later the bucket still holds its second token.
    for _ in range(20):
        assert https(exporter, context, headers=[basic("prom", "wrong")])[0].status == 401
    assert https(exporter, context, headers=[basic("prom", "right")])[0].status == 200
    assert https(exporter, context, headers=[basic("prom", "right")])[0].status == 429
    assert exporter.stop() == 0
    log = exporter.log_file()
    for secret in ("right", "wrong", "$2b$"):
        assert secret not in log


def test_basic_auth_over_plain_http(exporter):
    path = os.path.join(exporter.workdir, "web.yml")
    with open(path, "w") as f:
        f.write(f"basic_auth_users:\n  prom: {bcrypt('right')}\n")
    exporter.start(settings=f"web_config_file: {path}\n")
    refused = exporter.get("/metrics")
    assert (refused.status, refused.header("WWW-Authenticate")) == (401, "Basic")
    credentials = base64.b64encode(b"prom:right").decode()
    assert exporter.get("/metrics", headers=[("Authorization", "Basic " + credentials)]).status == 200
    assert exporter.stop() == 0
    assert exporter.read_stdout().startswith(
        "Listening and serving quillon on [http://127.0.0.1:8080]\n")


def replace(path, content_path):
    """Puts the file in place at once, as a deploy tool would."""
    temporary = path + ".new"
    shutil.copyfile(content_path, temporary)
    os.rename(temporary, path)


def test_certificates_and_users_reload_without_restart(exporter, pki):
    folder = exporter.workdir
    cert, key = os.path.join(folder, "tls.crt"), os.path.join(folder, "tls.key")
    shutil.copyfile(pki.path("server.crt"), cert)
    shutil.copyfile(pki.path("server.key"), key)
    path = serve(exporter, tls_section(cert, key) + f"basic_auth_users:\n  prom: {bcrypt('one')}\n")
    context = client_context(pki)
    assert https(exporter, context, headers=[basic("prom", "one")])[0].fingerprint == \
        pki.fingerprint("server")

    # A new pair: served within a second or so, same process.
    replace(key, pki.path("server-b.key"))
    replace(cert, pki.path("server-b.crt"))
    assert wait_for(lambda: https(exporter, context, headers=[basic("prom", "one")])[0]
                    .fingerprint == pki.fingerprint("server-b"), 5, interval=0.1)

    # A key that does not match: B goes on serving; the log says why, once.
    replace(key, pki.path("server.key"))
    time.sleep(2)
    reply = https(exporter, context, headers=[basic("prom", "one")])[0]
    assert (reply.status, reply.fingerprint) == (200, pki.fingerprint("server-b"))
    log = exporter.log_file()
    failure = (f"tls_server_config: cert and key do not match (cert_file {cert}, key_file {key}); "
               "still serving the last good version")
    assert log.count(failure) == 1, log

    # A new password hash takes over from the old one.
    replace(key, pki.path("server-b.key"))
    with open(path + ".new", "w") as f:
        f.write(tls_section(cert, key) + f"basic_auth_users:\n  prom: {bcrypt('two')}\n")
    os.rename(path + ".new", path)
    assert wait_for(lambda: https(exporter, context, headers=[basic("prom", "two")])[0]
                    .status == 200, 5, interval=0.1)
    assert https(exporter, context, headers=[basic("prom", "one")])[0].status == 401
    assert exporter.stop() == 0
    assert "reloaded" in exporter.log_file()


def test_clients_that_reset_leave_the_server_serving(exporter, pki):
    # Writing to a connection the peer has reset raises SIGPIPE unless the
    # write asks not to; the default action would end the process.
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key")))
    context = client_context(pki)
    request = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"

    def reset(stream):
        stream.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        stream.close()

    def resetting_clients():
        for read_first in (True, False) * 10:
            raw = socket.create_connection(("127.0.0.1", PORT), timeout=10)
            stream = context.wrap_socket(raw, server_hostname="localhost")
            stream.sendall(request)
            if read_first:
                read_reply(stream)
            reset(stream)
    exporter.in_netns(resetting_clients)
    time.sleep(0.5)
    assert exporter.proc.poll() is None, exporter.proc.returncode
    assert https(exporter, context)[0].status == 200
    assert exporter.stop() == 0


@pytest.mark.skipif(bool(os.environ.get("QUILLON_SANITIZED")),
                    reason="a sanitizer's allocator keeps freed memory by design")
def test_memory_of_a_tls_crowd_goes_back(exporter, pki):
    # Idle TLS connections cost kilobytes each, so even the last quarter of a
    # crowd, which stays after a quarter of it has gone, is worth handing back.
    # Two workers: each thread's allocator cache (glibc's tcache, up to about
    # 200 KiB) keeps what it caches, so the floor grows with the workers.
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key")),
          extra_setup=on_two_cpus())
    pid = exporter.pid
    context = client_context(pki)
    for _ in range(20):
        https(exporter, context)
    before = rss_kib(pid)

    def crowd():
        streams = open_scraped(context, 400)
        held = rss_kib(pid)
        for stream in streams:
            stream.close()
        return held
    held = exporter.in_netns(crowd)
    assert held - before > 2048, "the crowd should have taken memory worth handing back"
    wait_for(lambda: rss_kib(pid) <= before + 1024, 5)
    after = rss_kib(pid)
    assert after <= before + 1024, f"VmRSS KiB before {before}, held {held}, after {after}"
    assert https(exporter, context)[0].status == 200
    assert exporter.stop() == 0


def test_stop_closes_idle_tls_connections_at_once(exporter, pki):
    serve(exporter, tls_section(pki.path("server.crt"), pki.path("server.key")))
    context = client_context(pki)
    opened = exporter.in_netns(open_scraped, context, 20)
    started = time.monotonic()
    assert exporter.stop(signal.SIGTERM) == 0
    assert time.monotonic() - started < 1
    assert "Server gracefully stopped" in exporter.log_file()
    for stream in opened:
        stream.close()


@pytest.mark.parametrize("ca,expected_up", [("ca", "1"), ("other-ca", "0")])
def test_prometheus_scrapes_over_mutual_tls_with_basic_auth(exporter, pki, ca, expected_up):
    serve(exporter, tls_section(
        pki.path("server.crt"), pki.path("server.key"),
        f"  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: {pki.path('ca.crt')}\n")
        + f"basic_auth_users:\n  prom: {bcrypt('right')}\n")
    config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: quillon\n    scheme: https\n"
              f"    tls_config:\n      ca_file: {pki.path(ca + '.crt')}\n"
              f"      cert_file: {pki.path('client.crt')}\n"
              f"      key_file: {pki.path('client.key')}\n"
              "      server_name: localhost\n"
              "    basic_auth:\n      username: prom\n      password: right\n"
              "    static_configs:\n      - targets: ['127.0.0.1:8080']\n")
    with real_prometheus(exporter, config) as server:
        up, count = 'up{job="quillon"}', 'count({__name__=~"node_sockstat_.*"})'
        answers = poll_prometheus(
            exporter, server, [up, count],
            lambda a: a[up] == expected_up and (expected_up == "0" or a[count] == "11"))
        assert answers[up] == expected_up
        if expected_up == "1":
            assert answers[count] == "11"
            assert prometheus_value(exporter, "node_sockstat_sockets_used") == "296"
