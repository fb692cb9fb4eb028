"""What a scraper receives on the metrics path."""

import gzip
import os
import subprocess
import threading

import pytest

from conftest import WORKED_EXAMPLE, poll_prometheus, prometheus_value as query, real_prometheus

TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"
DELIMITED_ACCEPT = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                    "encoding=delimited")
GOLDEN = os.path.join(os.path.dirname(__file__), "..", "unit", "testdata", "sockstat",
                      "worked_example.prom")


def golden_body():
    with open(GOLDEN, "rb") as f:
        return f.read()


def in_netns(exporter, argv, **kwargs):
    """Runs a command in the exporter's network namespace."""
    return subprocess.run(["nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net", *argv],
                          capture_output=True, timeout=30, **kwargs)


def test_worked_example_byte_for_byte(exporter):
    exporter.start()
    reply = exporter.get("/metrics")
    assert reply.status == 200
    assert reply.header("Content-Type") == TEXT_TYPE
    assert reply.header("Content-Encoding") is None
    assert reply.body == golden_body()
    assert len(reply.body.splitlines()) == 33


def test_file_without_frag_line_gives_nine_gauges(exporter):
    exporter.start(sockstat="".join(l + "\n" for l in WORKED_EXAMPLE.splitlines()
                                    if not l.startswith("FRAG:")))
    body = exporter.get("/metrics").body.decode()
    samples = [l.split()[0] for l in body.splitlines() if not l.startswith("#")]
    assert len(samples) == 9
    assert "node_sockstat_frag_inuse" not in body
    assert "node_sockstat_frag_memory" not in body


@pytest.mark.parametrize("encoding", [None, "gzip"])
def test_missing_kernel_file_is_an_empty_scrape(exporter, encoding):
    exporter.start(sockstat=None)
    headers = [("Accept-Encoding", encoding)] if encoding else []
    reply = exporter.get("/metrics", headers)
    assert reply.status == 200
    assert reply.header("Content-Type") == TEXT_TYPE
    if encoding:
        assert reply.header("Content-Encoding") == "gzip"
        assert reply.body != b""
        assert gzip.decompress(reply.body) == b""
    else:
        assert reply.body == b""
    exporter.stop()
    assert exporter.log_file() is None or "sockstat" not in exporter.log_file()


def test_changes_in_the_file_show_on_the_next_scrape(exporter):
    exporter.start()
    assert b"node_sockstat_sockets_used 296\n" in exporter.get("/metrics").body
    with open(os.path.join(exporter.fake_proc, "net", "sockstat"), "w") as f:
        f.write("sockets: used 1000000\n")
    body = exporter.get("/metrics").body
    assert body == (b"# HELP node_sockstat_sockets_used Total number of used sockets\n"
                    b"# TYPE node_sockstat_sockets_used gauge\n"
                    b"node_sockstat_sockets_used 1e+06\n")


@pytest.mark.parametrize("accept,content_type", [
    (DELIMITED_ACCEPT, "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;"
                       " encoding=delimited; escaping=underscores"),
    ("application/openmetrics-text;version=1.0.0", TEXT_TYPE),
    ("text/plain;version=0.0.4;escaping=allow-utf-8",
     "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"),
])
def test_accept_negotiation(exporter, accept, content_type):
    exporter.start()
    reply = exporter.get("/metrics", [("Accept", accept)])
    assert reply.status == 200
    assert reply.header("Content-Type") == content_type
    if content_type.startswith("text/plain"):
        assert reply.body == golden_body()
    else:
        # Eleven length-prefixed messages, the first one for frag_inuse.
        assert b"node_sockstat_frag_inuse" in reply.body
        assert reply.body[0] == len(reply.body[1:1 + reply.body[0]])


def test_curl_compressed_and_zstd(exporter):
    exporter.start()
    url = "http://127.0.0.1:8080/metrics"
    curl = in_netns(exporter, ["curl", "-sS", "--compressed", "-D", "-", "-o", "/dev/stdout", url])
    assert curl.returncode == 0, curl.stderr
    head, _, body = curl.stdout.partition(b"\r\n\r\n")
    assert b"\r\nContent-Encoding: gzip" in head
    assert body == golden_body()

    raw = in_netns(exporter, ["curl", "-sS", "-H", "Accept-Encoding: zstd", "-D",
                              os.path.join(exporter.workdir, "zstd-head"), url])
    assert raw.returncode == 0, raw.stderr
    with open(os.path.join(exporter.workdir, "zstd-head"), "rb") as f:
        assert b"\r\nContent-Encoding: zstd" in f.read()
    assert raw.stdout != golden_body()
    decoded = subprocess.run(["zstd", "-d", "-c"], input=raw.stdout, capture_output=True,
                             timeout=10)
    assert decoded.returncode == 0, decoded.stderr
    assert decoded.stdout == golden_body()


def test_promtool_accepts_the_body(exporter):
    exporter.start()
    body = exporter.get("/metrics").body
    check = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True,
                           timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr
    assert check.stdout == b"" and check.stderr == b""


def test_concurrent_scrapes_each_get_the_whole_body(exporter):
    exporter.start()
    bodies = []
    lock = threading.Lock()

    def scrape():
        for _ in range(20):
            body = exporter.get("/metrics").body
            with lock:
                bodies.append(body)

    threads = [threading.Thread(target=scrape) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(bodies) == 80
    assert all(b == golden_body() for b in bodies)


@pytest.mark.parametrize("features", [[], ["--enable-feature=native-histograms"]])
def test_prometheus_scrapes_the_gauges(exporter, features):
    exporter.start(sockstat=WORKED_EXAMPLE.replace("used 296", "used 4321"))
    config = ("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: quillon\n"
              "    static_configs:\n      - targets: ['127.0.0.1:8080']\n")
    with real_prometheus(exporter, config, args=features) as server:
        up, used = 'up{job="quillon"}', "node_sockstat_sockets_used"
        answers = poll_prometheus(exporter, server, [up, used],
                                  lambda a: a[up] == "1" and a[used] is not None)
        assert answers[up] == "1"
        assert answers[used] == "4321"
        assert query(exporter, "node_sockstat_tcp_tw") == "4"
        assert query(exporter, "count({__name__=~\"node_sockstat_.*\"})") == "11"
