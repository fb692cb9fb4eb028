"""The web configuration file (settings key web_config_file) at start-up.

A file that cannot be read or is invalid ends the exporter with status 1 and
one line naming the file and the problem, before anything listens.
"""

import os
import shutil
import socket
import subprocess
import time

import pytest



def make_pair(folder, name):
    """A self-signed certificate and its key, made now (never committed)."""
    cert = os.path.join(folder, name + ".crt")
    key = os.path.join(folder, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=" + name, "-days", "1"],
        check=True, capture_output=True)
    return cert, key


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def start_with(exporter, web_config_text=None, path=None):
    if path is None:
        path = write(exporter.workdir, "web.yml", web_config_text)
    exporter.start(settings=f"web_config_file: {path}\n", wait=False)
    return path


def assert_refused(exporter, line):
    assert exporter.wait(10) == 1
    assert exporter.read_stderr().splitlines()[-1] == line
    # Nothing listened: the listening line comes after the web configuration.
    assert exporter.read_stdout() == ""
    log = exporter.log_file()
    assert f"]:  Failed to load web config: {line}\n" in log
    assert log.count(f"]:  SetUp error: {line}\n") == 2


def tls_file(cert, key, extra=""):
    return f"tls_server_config:\n  cert_file: {cert}\n  key_file: {key}\n{extra}"


@pytest.mark.parametrize("name,text,problem", [
    ("unknown key", "tls_server_cfg:\n  cert_file: x\n", 'line 1: unknown key "tls_server_cfg"'),
    ("unknown cipher", "tls_server_config:\n  cert_file: c\n  key_file: k\n"
     "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
     'line 4: unknown cipher suite "TLS_RSA_WITH_RC4_128_SHA"'),
    ("unknown curve", "tls_server_config:\n  cert_file: c\n  key_file: k\n"
     "  curve_preferences: [CurveP224]\n", 'line 4: unknown curve "CurveP224"'),
    ("unknown version", "tls_server_config:\n  cert_file: c\n  key_file: k\n"
     "  min_version: SSL3\n", 'line 4: unknown min_version "SSL3" (TLS10, TLS11, TLS12 or TLS13)'),
    ("CA without policy", "tls_server_config:\n  cert_file: c\n  key_file: k\n"
     "  client_ca_file: ca\n",
     "line 2: tls_server_config: a client CA is set but client_auth_type NoClientCert does not "
     "verify client certificates"),
    ("bad bcrypt", "basic_auth_users:\n  alice: $1$salt$digest\n",
     'line 2: basic_auth_users: the password hash of "alice" is not a bcrypt hash '
     "($2a$, $2b$ or $2y$)"),
    ("rate limit", "rate_limit:\n  interval: 1s\n  burst: 20\n",
     "line 2: rate_limit is not supported: quillon limits the metrics path with "
     "--use_ratelimit, --rate_limit_interval and --rate_limit_size"),
])
def test_invalid_file_ends_start_up(exporter, name, text, problem):
    path = start_with(exporter, text)
    assert_refused(exporter, f"web config {path}: {problem}")


def test_missing_file_ends_start_up(exporter):
    path = os.path.join(exporter.workdir, "absent.yml")
    start_with(exporter, path=path)
    assert_refused(exporter, f"web config {path}: open {path}: no such file or directory")


def test_missing_certificate_ends_start_up(exporter):
    _, key = make_pair(exporter.workdir, "server")
    cert = os.path.join(exporter.workdir, "gone.crt")
    path = start_with(exporter, tls_file(cert, key))
    assert_refused(exporter, f"web config {path}: tls_server_config: cert_file: open {cert}: "
                             "no such file or directory")


def test_mismatched_key_ends_start_up(exporter):
    cert, _ = make_pair(exporter.workdir, "a")
    _, key = make_pair(exporter.workdir, "b")
    path = start_with(exporter, tls_file(cert, key))
    # Both files named: the operator sees which pair to fix.
    assert_refused(exporter, f"web config {path}: tls_server_config: cert and key do not match "
                             f"(cert_file {cert}, key_file {key})")


@pytest.mark.parametrize("text", ["", "# nothing turned on\n", "http_server_config:\n  http2: true\n"])
def test_file_that_turns_nothing_on_serves_as_before(exporter, text):
    path = write(exporter.workdir, "web.yml", text)
    exporter.start(settings=f"web_config_file: {path}\n")
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert exporter.read_stdout().startswith(
        "Listening and serving quillon on [http://127.0.0.1:8080]\n")
    if "http2" in text:
        assert (f"]:  web config {path}: http2 does not apply: quillon serves HTTP/1.1\n"
                in exporter.log_file())


def test_empty_key_changes_nothing(exporter):
    exporter.start(settings='web_config_file: ""\n')
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert "web config" not in exporter.log_file()


# A settings file that asks for the web configuration but whose key is not
# read (a syntax error elsewhere, a wrong kind, the wrong level) would leave
# the defaults: plain HTTP, no authentication. The start ends instead.
FAIL_CLOSED = {
    "syntax error elsewhere": ("web_config_file: {path}\naddress: a: b\n",
                               "yaml: line 2: mapping values are not allowed in this context"),
    "not text": ("web_config_file: [{path}]\n",
                 "yaml: unmarshal errors:; line 1: cannot unmarshal !!seq into string"),
    "under log": ("log:\n  max_size: 1MB\n  web_config_file: {path}\n",
                  "web_config_file is not a top-level key"),
}


def mutual_tls_file(exporter):
    cert, key = make_pair(exporter.workdir, "server")
    return write(exporter.workdir, "web.yml", tls_file(cert, key, "  client_auth_type: "
                                                      "RequireAnyClientCert\n"))


def fail_closed_line(why):
    return (f"settings file /etc/brelkit/quillon.yaml names web_config_file but no web "
            f"configuration was read from it ({why}): not serving without it")


@pytest.mark.parametrize("name", list(FAIL_CLOSED))
def test_settings_naming_the_web_config_without_it_being_read_end_start_up(exporter, name):
    settings, why = FAIL_CLOSED[name]
    path = mutual_tls_file(exporter)
    exporter.start(settings=settings.format(path=path), wait=False)
    assert exporter.wait(10) == 1
    assert exporter.read_stderr().splitlines()[-1] == fail_closed_line(why)
    assert exporter.read_stdout() == ""


def test_fail_closed_under_socket_activation_serves_nothing(exporter):
    activator = shutil.which("systemd-socket-activate")
    if activator is None:
        pytest.skip("systemd-socket-activate (Debian package systemd) is not installed")
    passed = [f"--setenv={n}" for n in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                        "LSAN_OPTIONS") if n in os.environ]
    path = mutual_tls_file(exporter)
    settings, why = FAIL_CLOSED["syntax error elsewhere"]
    with open(os.path.join(exporter.etc_dir, "quillon.yaml"), "w") as f:
        f.write(settings.format(path=path))
    exporter.start(launcher=[activator, *passed, "--listen=0.0.0.0:9105"], wait=False)

    # The probe's connection makes the activator start the exporter.
    deadline = time.monotonic() + 10
    while exporter.proc.poll() is None and not exporter.port_open(port=9105):
        assert time.monotonic() < deadline
        time.sleep(0.05)

    def plain_get():
        try:
            with socket.create_connection(("127.0.0.1", 9105), timeout=10) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                return s.recv(100)
        except OSError:  # refused or reset: nobody serves
            return b""
    try:
        reply = exporter.in_netns(plain_get)
    except FileNotFoundError:  # the namespace ended with the process
        reply = b""
    assert reply == b"", reply
    assert exporter.wait(10) == 1
    assert exporter.read_stderr().splitlines()[-1] == fail_closed_line(why)
    assert exporter.read_stdout() == ""


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_flood_of_wrong_passwords_leaves_another_addresses_first_logins_in(exporter):
    import base64
    import collections
    import crypt
    import threading

    from conftest import on_two_cpus

    def bcrypt(password, cost):
        return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << cost))
    # The flood's user is costly, so the pool stays busy and its queue full.
    users = {"victim": bcrypt("x", 10), **{f"user{i}": bcrypt(f"pass{i}", 4) for i in range(8)}}
    path = write(exporter.workdir, "web.yml", "basic_auth_users:\n" +
                 "".join(f"  {name}: '{hash}'\n" for name, hash in users.items()))
    exporter.start(settings=f"web_config_file: {path}\n", extra_setup=on_two_cpus())

    def request(source, user, password, conn=None):
        s = conn or socket.socket()
        if conn is None:
            s.bind((source, 0))
            s.settimeout(30)
            s.connect(("127.0.0.1", 8080))
        auth = base64.b64encode(f"{user}:{password}".encode()).decode()
        s.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n"
                  .encode())
        reply = s.recv(65536)
        return s, reply[9:12].decode()

    def flood_then_log_in():
        stop = threading.Event()
        flood = collections.Counter()
        lock = threading.Lock()

        def flooder():
            conn = None
            while not stop.is_set():
                try:
                    conn, status = request("127.0.0.1", "victim", "wrong", conn)
                except OSError:
                    conn, status = None, "error"
                with lock:
                    flood[status] += 1
            if conn:
                conn.close()
        threads = [threading.Thread(target=flooder) for _ in range(128)]
        for t in threads:
            t.start()
        time.sleep(1)
        logins = []
        for i in range(8):
            conn, status = request("127.0.0.2", f"user{i}", f"pass{i}")
            conn.close()
            logins.append(status)
        stop.set()
        for t in threads:
            t.join()
        return logins, flood
    logins, flood = exporter.in_netns(flood_then_log_in)
    # The flood did fill the queue, and the other address's first logins
    # went through all the same.
    assert flood["503"] > 0, flood
    assert logins == ["200"] * 8, (logins, flood)
    assert exporter.stop() == 0
