"""The exporter's own health (setting exporter_metrics): off by default;
on, a real Prometheus scrapes the build, the process_* series and the web
configuration's reload state and certificate dates, and sees a broken
rotation. The certificates are made for the run with openssl."""

import datetime
import os
import re
import subprocess
import time

import pytest

from conftest import prometheus_value as query, real_prometheus

PROCESS = ["process_cpu_seconds_total", "process_resident_memory_bytes",
           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
           "process_start_time_seconds"]


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, capture_output=True, text=True,
                          timeout=60).stdout


def make_pki(folder, days):
    """A CA and a server certificate for localhost valid `days` days, plus a
    key that matches neither."""
    def path(name):
        return os.path.join(folder, name)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("ca.key"), "-out", path("ca.crt"), "-subj", "/CN=health CA",
            "-days", "30")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=server")
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.crt"),
            "-CAkey", path("ca.key"), "-CAcreateserial", "-out", path("server.crt"),
            "-days", str(days), "-extfile", path("server.ext"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", path("other.key"))


def not_after(cert):
    text = openssl("x509", "-in", cert, "-noout", "-enddate").strip()
    stamp = datetime.datetime.strptime(text.split("=", 1)[1], "%b %d %H:%M:%S %Y %Z")
    return int(stamp.replace(tzinfo=datetime.timezone.utc).timestamp())


@pytest.mark.parametrize("settings", [None, "exporter_metrics: false\n"])
def test_off_by_default(exporter, settings):
    exporter.start(settings=settings)
    body = exporter.get("/metrics").body
    assert b"quillon_build_info" not in body
    assert b"process_" not in body


def wait_for_query(expr, want, exporter, server, timeout=60):
    got = None
    deadline = time.time() + timeout
    while time.time() < deadline and server.poll() is None:
        try:
            got = query(exporter, expr)
        except (OSError, ValueError, KeyError):
            got = None
        if got == want or (want is None and got is not None):
            return got
        time.sleep(0.5)
    return got


def test_prometheus_scrapes_the_health_series(exporter):
    tls = os.path.join(exporter.workdir, "tls")
    os.makedirs(tls)
    # Three days left: inside the week that is warned about.
    make_pki(tls, 3)
    web_config = os.path.join(tls, "web.yml")
    with open(web_config, "w") as f:
        # Relative names: taken from the file's folder, not the working one.
        f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
    exporter.start(settings=f"web_config_file: {web_config}\nexporter_metrics: true\n",
                   extra_setup="cd /")
    assert exporter.proc.poll() is None, exporter.read_stderr()
    cert = os.path.join(tls, "server.crt")
    config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: quillon\n    scheme: https\n"
              f"    tls_config:\n      ca_file: {os.path.join(tls, 'ca.crt')}\n"
              "      server_name: localhost\n"
              "    static_configs:\n      - targets: ['127.0.0.1:8080']\n")
    with real_prometheus(exporter, config) as server:
        assert wait_for_query('up{job="quillon"}', "1", exporter, server) == "1"
        assert wait_for_query("quillon_build_info", None, exporter, server) == "1"
        for name in PROCESS:
            assert query(exporter, name) is not None, name
        pid = exporter.pid
        assert float(query(exporter, "process_max_fds")) > 1024  # raised to the hard limit
        assert float(query(exporter, "process_open_fds")) >= 4
        with open(f"/proc/{pid}/stat") as f:
            start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
        with open("/proc/stat") as f:
            boot = int(re.search(r"^btime (\d+)$", f.read(), re.M).group(1))
        start = boot + start_ticks / os.sysconf("SC_CLK_TCK")
        assert abs(float(query(exporter, "process_start_time_seconds")) - start) < 1
        assert query(exporter, "quillon_web_config_last_reload_successful") == "1"
        expiry = query(exporter, "quillon_web_config_certificate_not_after_timestamp_seconds"
                       f'{{file="{cert}"}}')
        assert expiry is not None and int(float(expiry)) == not_after(cert)
        loaded = float(query(exporter, "quillon_web_config_last_reload_timestamp_seconds"))
        assert abs(loaded - time.time()) < 120

        # A rotation that breaks: the served version stays, and it shows.
        with open(os.path.join(tls, "other.key")) as f:
            other = f.read()
        with open(os.path.join(tls, "server.key"), "w") as f:
            f.write(other)
        assert wait_for_query("quillon_web_config_last_reload_successful", "0",
                              exporter, server) == "0"
        assert float(query(exporter, "quillon_web_config_last_reload_timestamp_seconds")) > loaded
        assert query(exporter, 'up{job="quillon"}') == "1"
    log = exporter.log_file()
    assert re.search(r'certificate "CN = server" of ' + re.escape(cert)
                     + r": expires on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(in [23] days\)", log), log
    assert ("tls_server_config: cert and key do not match (cert_file " + cert + ", key_file "
            + os.path.join(tls, "server.key") + "); still serving the last good version") in log
    assert exporter.stop() == 0
