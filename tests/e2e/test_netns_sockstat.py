"""Per-namespace socket statistics (setting namespace_sockstat) over real
network namespaces: processes that hold known sockets in namespaces of
their own, in cgroups shaped as the kubelet and the container runtimes make
them (below a folder of the machine's cgroup v2 hierarchy that the test
removes), each served value checked against the namespace's own
/proc/PID/net/sockstat{,6}; as root and as uid 65534 without capabilities."""

import os
import re
import shutil
import signal
import subprocess
import time
import uuid

import pytest

from conftest import WORKED_EXAMPLE

GOLDEN = os.path.join(os.path.dirname(__file__), "..", "unit", "testdata", "sockstat",
                      "worked_example.prom")
ON = "namespace_sockstat: true\n"
NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
          "--bounding-set=-all", "--no-new-privs")
PREFIX = "node_sockstat_netns_"
# sockstat{,6} line and key -> family suffix: the per-namespace fields.
FIELDS = {("sockets", "used"): "sockets_used", ("TCP", "inuse"): "tcp_inuse",
          ("TCP", "tw"): "tcp_tw", ("UDP", "inuse"): "udp_inuse",
          ("UDPLITE", "inuse"): "udplite_inuse", ("RAW", "inuse"): "raw_inuse",
          ("FRAG", "inuse"): "frag_inuse", ("FRAG", "memory"): "frag_memory_bytes",
          ("TCP6", "inuse"): "tcp6_inuse", ("UDP6", "inuse"): "udp6_inuse",
          ("UDPLITE6", "inuse"): "udplite6_inuse", ("RAW6", "inuse"): "raw6_inuse",
          ("FRAG6", "inuse"): "frag6_inuse", ("FRAG6", "memory"): "frag6_memory_bytes"}

# Holds the sockets it is told to and waits for its standard input to close.
WORKLOAD = r"""
import socket, sys, time
listeners, pairs, tw, udp, raw = map(int, sys.argv[1:6])
keep = []
for _ in range(listeners):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(); keep.append(s)
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(64); keep.append(server)
for i in range(pairs + tw):
    c = socket.create_connection(server.getsockname()); a, _ = server.accept()
    if i < pairs:
        keep += [c, a]
    else:
        c.close(); time.sleep(0.01); a.close()  # the active closer waits in TIME_WAIT
for _ in range(udp):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0)); keep.append(u)
for _ in range(raw):
    keep.append(socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP))
try:
    s6 = socket.socket(socket.AF_INET6); s6.bind(("::1", 0)); s6.listen(); keep.append(s6)
except OSError:
    pass
time.sleep(0.2)
print("ready", flush=True)
sys.stdin.read()
"""

CGROUP_ROOT = "/sys/fs/cgroup/unified" if os.path.isdir("/sys/fs/cgroup/unified") \
    else "/sys/fs/cgroup"


def cgroup_shapes(pod_uid, container):
    """(kind, path below the test's folder, the owner the path names)."""
    systemd_uid = pod_uid.replace("-", "_")
    return {
        "systemd-containerd": (
            f"kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod{systemd_uid}.slice/"
            f"cri-containerd-{container}.scope", (pod_uid, "")),
        "systemd-crio": (
            f"kubepods.slice/kubepods-besteffort.slice/kubepods-besteffort-pod{systemd_uid}.slice/"
            f"crio-{container}.scope", (pod_uid, "")),
        "cgroupfs": (f"kubepods/burstable/pod{pod_uid}/{container}", (pod_uid, "")),
        "docker": (f"system.slice/docker-{container}.scope", ("", container)),
        "podman": (f"machine.slice/libpod-{container}.scope", ("", container)),
        "plain": ("user.slice/session-9.scope", ("", "")),
    }


class Workloads:
    """Processes in namespaces and cgroups of their own; all gone at close."""

    def __init__(self):
        self.folder = os.path.join(CGROUP_ROOT, f"quillon-e2e-{uuid.uuid4().hex[:8]}")
        os.mkdir(self.folder)
        self.procs = []

    def start(self, sockets=(1, 1, 1, 1, 1), cgroup=None, netns_of=None):
        """A workload in a new network namespace, or in that of pid
        `netns_of`; moved into `cgroup` (a path below the folder)."""
        enter = (["nsenter", f"--net=/proc/{netns_of}/ns/net"] if netns_of
                 else ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"])
        proc = subprocess.Popen([*enter, "python3", "-c", WORKLOAD, *map(str, sockets)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(proc)
        assert proc.stdout.readline() == b"ready\n"
        if cgroup:
            self.move(proc.pid, cgroup)
        return proc

    def move(self, pid, cgroup):
        path = os.path.join(self.folder, cgroup)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "cgroup.procs"), "w") as f:
            f.write(str(pid))

    def stop(self, proc):
        proc.stdin.close()
        proc.wait(10)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        # Deepest first; a cgroup empties once its processes are reaped.
        for dirpath, _, _ in sorted(os.walk(self.folder), key=lambda w: -w[0].count("/")):
            for _ in range(50):
                try:
                    os.rmdir(dirpath)
                    break
                except OSError:
                    time.sleep(0.05)
        assert not os.path.exists(self.folder)


@pytest.fixture
def workloads():
    made = Workloads()
    yield made
    made.close()


def own_sockstat(pid):
    """{family suffix: value} from the namespace's own files."""
    out = {}
    for name in ("sockstat", "sockstat6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        for line in text.splitlines():
            tag, *pairs = line.split()
            for key, value in zip(pairs[::2], pairs[1::2]):
                if (tag.rstrip(":"), key) in FIELDS:
                    out[FIELDS[(tag.rstrip(":"), key)]] = float(value)
    return out


LINE = re.compile(r'^(\w+)(?:\{container_id="([^"]*)",uid="([^"]*)"\})? (\S+)$')


def scrape(exporter):
    """{(owner, suffix): value} of the per-namespace series, and the two
    counts."""
    reply = exporter.get("/metrics")
    assert reply.status == 200
    series, counts = {}, {}
    for line in reply.body.decode().splitlines():
        if not line.startswith(PREFIX):
            continue
        match = LINE.match(line)
        assert match, line
        name, container_id, uid, value = match.groups()
        suffix = name[len(PREFIX):]
        if container_id is None:
            counts[suffix] = float(value)
        else:
            assert ((uid, container_id), suffix) not in series, line
            series[((uid, container_id), suffix)] = float(value)
    return series, counts


def served(series, owner):
    return {suffix: value for (who, suffix), value in series.items() if who == owner}


@pytest.mark.parametrize("launcher", [(), NOBODY], ids=["root", "uid65534"])
def test_every_owner_shape_matches_its_namespace(exporter, workloads, launcher):
    expected = {}
    for index, kind in enumerate(["systemd-containerd", "systemd-crio", "cgroupfs", "docker",
                                  "podman"]):
        path, owner = cgroup_shapes(str(uuid.uuid4()), uuid.uuid4().hex + uuid.uuid4().hex)[kind]
        # Distinct counts per workload, so a namespace read for another shows.
        proc = workloads.start((index + 1, index, index + 2, index + 1, 1),
                               f"{kind}/{path}")
        expected[owner] = proc.pid
    exporter.start(settings=ON, real_proc=True, launcher=launcher)
    # A host-network pod: a process of a pod's cgroup in the exporter's own
    # namespace gets no series.
    host_uid = str(uuid.uuid4())
    workloads.start((3, 0, 0, 0, 0), cgroup_shapes(host_uid, "ab" * 32)["cgroupfs"][0],
                    netns_of=exporter.pid)
    series, counts = scrape(exporter)
    for owner, pid in expected.items():
        assert served(series, owner) == own_sockstat(pid), owner
    assert not any(who[0] == host_uid for who, _ in series)
    assert counts["namespaces_seen"] >= len(expected)
    assert counts["namespaces_left_out"] == 0
    # No namespace's sockstat file stays open.
    fds = os.listdir(f"/proc/{exporter.pid}/fd")
    links = [os.readlink(f"/proc/{exporter.pid}/fd/{fd}") for fd in fds]
    assert not any("sockstat" in link or link.startswith("net:") for link in links)


def test_namespace_that_goes_and_two_of_one_pod(exporter, workloads):
    uid = str(uuid.uuid4())
    path = cgroup_shapes(uid, "cd" * 32)["systemd-containerd"][0]
    first = workloads.start((2, 1, 0, 0, 0), path)
    # A second namespace of the same pod (a sandbox being replaced): summed.
    second = workloads.start((1, 0, 0, 1, 0), path)
    gone_uid = str(uuid.uuid4())
    gone = workloads.start((1, 0, 0, 0, 0), cgroup_shapes(gone_uid, "ef" * 32)["cgroupfs"][0])
    exporter.start(settings=ON, real_proc=True)
    series, _ = scrape(exporter)
    want = own_sockstat(first.pid)
    for suffix, value in own_sockstat(second.pid).items():
        want[suffix] = want.get(suffix, 0) + value
    assert served(series, (uid, "")) == want
    assert served(series, (gone_uid, "")) == own_sockstat(gone.pid)
    workloads.stop(gone)
    series, _ = scrape(exporter)
    assert served(series, (gone_uid, "")) == {}
    assert served(series, (uid, "")) == want


def test_reused_pid_names_the_new_namespace(exporter, workloads):
    old_uid, new_uid = str(uuid.uuid4()), str(uuid.uuid4())
    old = workloads.start((1, 0, 0, 0, 0), cgroup_shapes(old_uid, "12" * 32)["cgroupfs"][0])
    exporter.start(settings=ON, real_proc=True)
    series, _ = scrape(exporter)
    assert served(series, (old_uid, "")) == own_sockstat(old.pid)
    pid = old.pid
    workloads.stop(old)
    # The next pid is the old one's once ns_last_pid is one below it, unless
    # another process of the host forks in between: try again then.
    new = None
    for _ in range(100):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        candidate = subprocess.Popen(
            ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
             "python3", "-c", WORKLOAD, "4", "2", "1", "3", "0"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        workloads.procs.append(candidate)
        if candidate.pid == pid:
            new = candidate
            break
        candidate.kill()
        candidate.wait()
    if new is None:
        pytest.skip("the host kept taking the pid")
    assert new.stdout.readline() == b"ready\n"
    workloads.move(new.pid, cgroup_shapes(new_uid, "34" * 32)["docker"][0].replace(
        "docker-" + "34" * 32, "docker-" + "56" * 32))
    series, _ = scrape(exporter)
    assert served(series, (old_uid, "")) == {}
    assert served(series, ("", "56" * 32)) == own_sockstat(new.pid)


def test_more_owners_than_the_limit(exporter, workloads):
    pids = {}
    for _ in range(3):
        uid = str(uuid.uuid4())
        pids[uid] = workloads.start((1, 0, 0, 0, 0),
                                    cgroup_shapes(uid, "78" * 32)["cgroupfs"][0]).pid
    exporter.start(settings=ON + "namespace_sockstat_max: 1\n", real_proc=True)
    series, counts = scrape(exporter)
    ours = [uid for uid in pids if served(series, (uid, ""))]
    labelled = {who for who, _ in series if who != ("", "")}
    assert len(labelled) == 1
    assert len(ours) <= 1
    assert counts["namespaces_left_out"] >= 2
    # The left-out namespaces are in the unlabelled sum.
    assert served(series, ("", ""))["tcp_inuse"] >= 2


def test_off_and_refused_leave_the_body_as_it_was(exporter_factory):
    with open(GOLDEN, "rb") as f:
        golden = f.read()
    off = exporter_factory().start(settings="namespace_sockstat: false\n")
    assert off.get("/metrics").body == golden
    # The harness's /proc is a folder of links, not a procfs: one line, and
    # the exporter serves what it would without the key.
    refused = exporter_factory().start(settings=ON, sockstat=WORKED_EXAMPLE)
    assert refused.get("/metrics").body == golden
    refused.stop()
    logs = refused.read_stdout() + refused.read_stderr() + (refused.log_file() or "")
    lines = [line for line in logs.splitlines()
             if "namespace_sockstat" in line]
    assert len(lines) == 1, lines
    assert lines[0].startswith("[ERROR]")
    assert lines[0].endswith(":  namespace_sockstat disabled: /proc is not a procfs")
