"""The extended set (setting extended_sockstat): off by default, its series
from a fake procfs when on, files that are missing or malformed, and
agreement with the general host exporter reading the same files."""

import os
import shutil
import subprocess
import time

import pytest

from conftest import WORKED_EXAMPLE

GOLDEN = os.path.join(os.path.dirname(__file__), "..", "unit", "testdata", "sockstat",
                      "worked_example.prom")
ON = "extended_sockstat: true\n"
PAGE = os.sysconf("SC_PAGESIZE")

SOCKSTAT = ("sockets: used 296\n"
            "TCP: inuse 12 orphan 1 tw 4 alloc 18 mem 3\n"
            "UDP: inuse 6 mem 2\n"
            "UDPLITE: inuse 5\n"
            "RAW: inuse 7\n"
            "FRAG: inuse 8 memory 9\n")
PROTOCOLS = ("protocol  size sockets  memory press maxhdr  slab module     cl co di\n"
             "TCPv6     2432      0      84   yes    192   yes  kernel      y  y  y\n"
             "UDP       1344      0       0   NI       0   yes  kernel      y  y  y\n"
             "TCP       2304      1      84   no     192   yes  kernel      y  y  y\n")
FILES = {
    "net/sockstat6": ("TCP6: inuse 21\nUDP6: inuse 22\nUDPLITE6: inuse 23\nRAW6: inuse 24\n"
                      "FRAG6: inuse 25 memory 2304\n"),
    "net/protocols": PROTOCOLS,
    "sys/net/ipv4/tcp_mem": "287862\t383818\t575724\n",
    "sys/net/ipv4/udp_mem": "575727\t767636\t1151454\n",
    "sys/net/ipv4/tcp_max_orphans": "131072\n",
}
ELEVEN = {"node_sockstat_sockets_used": 296, "node_sockstat_tcp_inuse": 12,
          "node_sockstat_tcp_orphan": 1, "node_sockstat_tcp_tw": 4, "node_sockstat_tcp_alloc": 18,
          "node_sockstat_tcp_mem": 3, "node_sockstat_udp_inuse": 6, "node_sockstat_udp_mem": 2,
          "node_sockstat_raw_inuse": 7, "node_sockstat_frag_inuse": 8,
          "node_sockstat_frag_memory": 9}
LIMITS = {
    "node_sockstat_tcp_mem_limit_min_bytes": 287862 * PAGE,
    "node_sockstat_tcp_mem_limit_pressure_bytes": 383818 * PAGE,
    "node_sockstat_tcp_mem_limit_max_bytes": 575724 * PAGE,
    "node_sockstat_udp_mem_limit_min_bytes": 575727 * PAGE,
    "node_sockstat_udp_mem_limit_pressure_bytes": 767636 * PAGE,
    "node_sockstat_udp_mem_limit_max_bytes": 1151454 * PAGE,
    "node_sockstat_tcp_max_orphans": 131072,
}
IPV6 = {"node_sockstat_tcp6_inuse": 21, "node_sockstat_udp6_inuse": 22,
        "node_sockstat_udplite6_inuse": 23, "node_sockstat_raw6_inuse": 24,
        "node_sockstat_frag6_inuse": 25, "node_sockstat_frag6_memory_bytes": 2304}
EXTRAS = {"node_sockstat_udplite_inuse": 5, "node_sockstat_tcp_mem_bytes": 3 * PAGE,
          "node_sockstat_udp_mem_bytes": 2 * PAGE, **IPV6, **LIMITS,
          "node_sockstat_tcp_memory_pressure": 0}


def samples(body):
    """{name: value} of a text-format body without labels."""
    out = {}
    for line in body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.split()
            assert name not in out, f"{name} twice"
            out[name] = float(value)
    return out


def golden_body():
    with open(GOLDEN, "rb") as f:
        return f.read()


EXTENDED = os.path.join(os.path.dirname(GOLDEN), "worked_example_extended")


@pytest.mark.skipif(PAGE != 4096, reason="the golden body counts 4 KiB pages")
def test_on_the_body_is_the_extended_golden_file_byte_for_byte(exporter):
    """The unit tests' golden body of the extended set, from the real binary
    over the same fixture procfs."""
    files = {}
    for folder, _, names in os.walk(EXTENDED):
        for name in names:
            path = os.path.join(folder, name)
            with open(path) as f:
                files[os.path.relpath(path, EXTENDED)] = f.read()
    exporter.start(sockstat=files.pop("net/sockstat"), settings=ON, proc_files=files)
    reply = exporter.get("/metrics")
    assert reply.status == 200
    with open(EXTENDED + ".prom", "rb") as f:
        assert reply.body == f.read()


@pytest.mark.parametrize("settings", [None, "extended_sockstat: false\n", "insecure: false\n"])
def test_off_by_default_the_body_is_the_eleven_byte_for_byte(exporter, settings):
    exporter.start(sockstat=WORKED_EXAMPLE, settings=settings, proc_files=FILES)
    reply = exporter.get("/metrics")
    assert reply.status == 200
    assert reply.body == golden_body()


def test_on_adds_every_series(exporter):
    exporter.start(sockstat=SOCKSTAT, settings=ON, proc_files=FILES)
    reply = exporter.get("/metrics")
    assert reply.status == 200
    assert samples(reply.body) == {**ELEVEN, **EXTRAS}
    body = reply.body.decode()
    assert ("# HELP node_sockstat_tcp_mem_limit_pressure_bytes TCP memory above which the kernel "
            "puts TCP sockets under memory pressure (in bytes)\n"
            "# TYPE node_sockstat_tcp_mem_limit_pressure_bytes gauge\n") in body
    assert "# HELP node_sockstat_frag_memory Memory used by FRAG sockets (in pages)\n" in body


def test_changes_in_the_extra_files_show_on_the_next_scrape(exporter):
    exporter.start(sockstat=SOCKSTAT, settings=ON, proc_files=FILES)
    assert samples(exporter.get("/metrics").body)["node_sockstat_tcp6_inuse"] == 21
    with open(os.path.join(exporter.fake_proc, "net", "sockstat6"), "w") as f:
        f.write("TCP6: inuse 99\n")
    with open(os.path.join(exporter.fake_proc, "net", "protocols"), "w") as f:
        f.write(PROTOCOLS.replace("84   no", "84   yes"))
    got = samples(exporter.get("/metrics").body)
    assert got["node_sockstat_tcp6_inuse"] == 99
    assert "node_sockstat_udp6_inuse" not in got
    assert got["node_sockstat_tcp_memory_pressure"] == 1


def without(mapping, *names):
    out = dict(mapping)
    for name in names:
        del out[name]
    return out


@pytest.mark.parametrize("changes, want", [
    # IPv6 disabled: no sockstat6 at all.
    ({"net/sockstat6": None}, without(EXTRAS, *IPV6)),
    # A network namespace without the sysctl files.
    ({"sys/net/ipv4/tcp_mem": None, "sys/net/ipv4/udp_mem": None,
      "sys/net/ipv4/tcp_max_orphans": None}, without(EXTRAS, *LIMITS)),
    # NI for TCP as well: no pressure series at all.
    ({"net/protocols": PROTOCOLS.replace("84   no", "84   NI")},
     without(EXTRAS, "node_sockstat_tcp_memory_pressure")),
    # Malformed: a sysctl file with two values, sockstat6 lines cut short or
    # with a word for a number (read as the main file's are: 0).
    ({"sys/net/ipv4/tcp_mem": "287862 383818\n",
      "net/sockstat6": "TCP6: inuse\nUDP6: inuse many\nRAW6 inuse 3\n"},
     {**without(EXTRAS, *IPV6, "node_sockstat_tcp_mem_limit_min_bytes",
                "node_sockstat_tcp_mem_limit_pressure_bytes",
                "node_sockstat_tcp_mem_limit_max_bytes"), "node_sockstat_udp6_inuse": 0}),
], ids=["no-sockstat6", "no-sysctl", "tcp-NI", "malformed"])
def test_missing_or_malformed_files_leave_only_their_series_out(exporter, changes, want):
    exporter.start(sockstat=SOCKSTAT, settings=ON, proc_files={**FILES, **changes})
    log_before = exporter.log_file()
    for _ in range(3):
        reply = exporter.get("/metrics")
        assert reply.status == 200
        assert samples(reply.body) == {**ELEVEN, **want}
    assert exporter.log_file() == log_before  # nothing logged per scrape


def test_main_file_missing_leaves_the_other_files_series(exporter):
    exporter.start(sockstat=None, settings=ON, proc_files=FILES)
    got = samples(exporter.get("/metrics").body)
    assert got == without(EXTRAS, "node_sockstat_udplite_inuse", "node_sockstat_tcp_mem_bytes",
                          "node_sockstat_udp_mem_bytes")


def node_exporter_name(name):
    """quillon's name for one of node-exporter's sockstat series."""
    lower = name.lower()
    return lower + "_bytes" if lower == "node_sockstat_frag6_memory" else lower


@pytest.mark.skipif(shutil.which("prometheus-node-exporter") is None,
                    reason="prometheus-node-exporter is not installed (scripts/install-deps)")
def test_agrees_with_node_exporter_on_every_shared_series(exporter):
    exporter.start(sockstat=SOCKSTAT, settings=ON, proc_files=FILES)
    log = open(os.path.join(exporter.workdir, "node-exporter.log"), "wb")
    peer = subprocess.Popen(
        ["nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net", "prometheus-node-exporter",
         "--collector.disable-defaults", "--collector.sockstat",
         f"--path.procfs={exporter.fake_proc}", "--web.listen-address=127.0.0.1:9100"],
        stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    try:
        deadline = time.time() + 20
        theirs = None
        while time.time() < deadline and peer.poll() is None:
            try:
                reply = exporter.get("/metrics", port=9100)
                if reply.status == 200:
                    theirs = reply.body.decode()
                    break
            except OSError:
                pass
            time.sleep(0.1)
        assert theirs is not None, "node-exporter did not answer"
        mapped = {}
        for line in theirs.splitlines():
            if line.startswith("node_sockstat_"):
                name, value = line.split()
                mapped[node_exporter_name(name)] = float(value)
        ours = samples(exporter.get("/metrics").body)
        shared = sorted(set(mapped) & set(ours))
        # Everything node-exporter reads from the two files, which is all of
        # its sockstat series, is ours too.
        assert shared == sorted(mapped), set(mapped) - set(ours)
        assert len(shared) == 20
        assert {n: ours[n] for n in shared} == {n: mapped[n] for n in shared}
    finally:
        peer.terminate()
        peer.wait(10)
        log.close()
