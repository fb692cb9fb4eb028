#!/usr/bin/python3
"""The per-namespace stage (setting namespace_sockstat), as ratios in one run.

Runs in private pid, network and mount namespaces of its own with a fresh
/proc, so the exporter sees only the processes this stage makes:

* 100 network namespaces of 20 processes each, in pod-shaped cgroups: a
  scrape against a reader of only those namespaces' sockstat and sockstat6
  files (bench/netns_readers.c), and again with a tenth of the processes
  replaced before each scrape;
* 10 namespaces of 1,000 sockets each: a scrape against a per-socket reader
  of each namespace's /proc/PID/net/tcp and tcp6;
* 1,000 namespaces: resident size with the key on against the key off, and
  no sockstat file left open;
* the key off: instructions per keep-alive scrape (callgrind) against a
  build of main (--main-binary), when given.

Standalone: bench/netns_bench.py --binary build/quillon [--main-binary M];
bench/run calls stage() from its hook. Needs root and cgroup v2; every
cgroup it makes is removed at the end.
"""

import argparse
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
PORT = 8080
CGROUP_ROOT = "/sys/fs/cgroup/unified" if os.path.isdir("/sys/fs/cgroup/unified") \
    else "/sys/fs/cgroup"

HOLD_SOCKETS = r"""
import resource, socket, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1024)
keep = []
for _ in range(500):
    c = socket.create_connection(server.getsockname()); a, _ = server.accept(); keep += [c, a]
print("ready", flush=True)
sys.stdin.read()
"""


def log(message):
    print(f"[netns] {message}", file=sys.stderr, flush=True)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


class Exporter:
    def __init__(self, argv, workdir):
        self.argv, self.workdir = argv, workdir

    def __enter__(self):
        self.out = open(os.path.join(self.workdir, "exporter.out"), "ab")
        self.proc = subprocess.Popen(self.argv, stdout=self.out, stderr=self.out,
                                     stdin=subprocess.DEVNULL)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                self.conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
                self.scrape()
                return self
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("exporter did not answer")

    def scrape(self):
        self.conn.request("GET", "/metrics")
        reply = self.conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            raise RuntimeError(f"scrape answered {reply.status}")
        return body

    def timed(self, n):
        """Median wall time of one keep-alive scrape, in microseconds."""
        times = []
        for _ in range(n):
            start = time.perf_counter_ns()
            self.scrape()
            times.append((time.perf_counter_ns() - start) / 1000)
        return statistics.median(times)

    def __exit__(self, *exc):
        self.conn.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.out.close()


def settings(workdir, name, text):
    path = os.path.join(workdir, f"{name}.yaml")
    with open(path, "w") as f:
        f.write(f"log:\n  log_path: {workdir}/log/{name}.log\n{text}")
    return path


class Namespaces:
    """Network namespaces held by processes in pod-shaped cgroups."""

    def __init__(self, folder):
        self.folder = folder
        self.holders = []  # (pid of the holding shell, its cgroup folder)
        self.procs = []

    def pod_cgroup(self):
        path = os.path.join(self.folder, "kubepods", "besteffort", f"pod{uuid.uuid4()}",
                            uuid.uuid4().hex + uuid.uuid4().hex)
        os.makedirs(path)
        return path

    def add(self, processes, command=None, owned=True):
        """A namespace whose holder, a shell that reaps, starts `processes` - 1
        sleeps in it; or one holding `command`. Owned: in a pod's cgroup,
        else in one that names no owner."""
        cgroup = self.pod_cgroup() if owned else os.path.join(self.folder, "plain")
        os.makedirs(cgroup, exist_ok=True)
        if command:
            script = f'echo $$ > {cgroup}/cgroup.procs; ip link set lo up; exec "$@"'
            proc = subprocess.Popen(["unshare", "--net", "sh", "-c", script, "sh", *command],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            assert proc.stdout.readline() == b"ready\n"
        else:
            rest = ("exec sleep infinity" if processes == 1 else
                    f"i=1; while [ $i -lt {processes} ]; do sleep infinity & i=$((i+1)); done; "
                    # The shell stays (and reaps) when all its sleeps are gone.
                    "echo ready; while :; do wait; sleep 3600; done")
            script = f"echo $$ > {cgroup}/cgroup.procs; " + (
                "echo ready; " + rest if processes == 1 else rest)
            proc = subprocess.Popen(["unshare", "--net", "sh", "-c", script],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
            assert proc.stdout.readline() == b"ready\n"
        self.procs.append(proc)
        self.holders.append((proc.pid, cgroup))

    def replace(self, per_namespace):
        """Replaces `per_namespace` sleeps of each namespace by new ones."""
        for holder, cgroup in self.holders:
            with open(f"{cgroup}/cgroup.procs") as f:
                children = [int(p) for p in f.read().split() if int(p) != holder][:per_namespace]
            for child in children:
                os.kill(child, 9)
            for _ in children:
                proc = subprocess.Popen(
                    ["nsenter", f"--net=/proc/{holder}/ns/net", "sh", "-c",
                     f"echo $$ > {cgroup}/cgroup.procs; exec sleep infinity"],
                    stdin=subprocess.DEVNULL)
                self.procs.append(proc)
        # The holders reap theirs, and the new ones finish starting: scrapes
        # come seconds apart, processes start in milliseconds.
        time.sleep(0.5)
        for proc in list(self.procs):
            if proc.poll() is not None:
                self.procs.remove(proc)

    def close(self):
        """Kills every process of the namespaces' cgroups and waits for them."""
        cgroups = {cgroup for _, cgroup in self.holders}
        for cgroup in cgroups:
            with open(os.path.join(cgroup, "cgroup.kill"), "w") as f:
                f.write("1")
        for proc in self.procs:
            proc.wait()
        for cgroup in cgroups:
            for _ in range(200):
                with open(os.path.join(cgroup, "cgroup.procs")) as f:
                    if not f.read().strip():
                        break
                time.sleep(0.01)
        self.procs, self.holders = [], []


def reader(tool, mode, rounds, pids):
    done = subprocess.run([tool, mode, str(rounds), *map(str, pids)], capture_output=True,
                          text=True, check=True)
    return float(done.stdout)


def callgrind_per_scrape(argv, workdir, low, high):
    totals = {}
    for n in (low, high):
        out = os.path.join(workdir, f"callgrind.{os.path.basename(argv[0])}.{n}.{len(totals)}")
        with Exporter(["valgrind", "--tool=callgrind", "--quiet",
                       f"--callgrind-out-file={out}", *argv], workdir) as e:
            for _ in range(n):
                e.scrape()
        total = None
        with open(out) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total = int(line.split()[1])
        totals[n] = total
    return (totals[high] - totals[low]) / (high - low)


def inner(args):
    """In the private namespaces: every measurement."""
    workdir = args.workdir
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.makedirs(os.path.join(workdir, "log"), exist_ok=True)
    off_argv = [args.binary, "--config", settings(workdir, "off", "")]
    on_argv = [args.binary, "--config", settings(workdir, "on", "namespace_sockstat: true\n")]
    tool = os.path.join(workdir, "netns_readers")
    subprocess.run(["gcc", "-O2", "-o", tool, os.path.join(HERE, "netns_readers.c")], check=True)
    quick = args.quick
    n_scrapes = 20 if quick else 100
    out = {}

    if not args.no_callgrind and shutil.which("valgrind"):
        low, high = (20, 120) if quick else (100, 1000)
        out["callgrind_off"] = callgrind_per_scrape(off_argv, workdir, low, high)
        log(f"callgrind, key off: {out['callgrind_off']:,.0f} instructions per scrape")
        if args.main_binary:
            main_argv = [args.main_binary, *off_argv[1:]]
            out["callgrind_main"] = callgrind_per_scrape(main_argv, workdir, low, high)
            out["callgrind_off_over_main"] = out["callgrind_off"] / out["callgrind_main"]
            log(f"callgrind, main: {out['callgrind_main']:,.0f} instructions per scrape")

    spaces = Namespaces(args.folder)
    try:
        # 100 namespaces, 2,000 processes.
        for _ in range(100):
            spaces.add(20)
        pids = [holder for holder, _ in spaces.holders]
        with Exporter(off_argv, workdir) as e:
            out["scrape_us_off_100"] = e.timed(n_scrapes)
        with Exporter(on_argv, workdir) as e:
            e.timed(5)
            out["scrape_us_100"] = e.timed(n_scrapes)
            out["sockstat_reads_us_100"] = reader(tool, "sockstat", n_scrapes * 5, pids)
            changed = []
            for _ in range(10 if quick else 30):
                spaces.replace(2)  # 200 of the 2,000
                start = time.perf_counter_ns()
                e.scrape()
                changed.append((time.perf_counter_ns() - start) / 1000)
            out["scrape_us_changed_100"] = statistics.median(changed)
            out["processes_100"] = sum(1 for name in os.listdir("/proc") if name.isdigit())
            body = e.scrape().decode()
            out["series_100"] = sum(1 for line in body.splitlines()
                                    if line.startswith("node_sockstat_netns_tcp_inuse{"))
        out["scrape_over_sockstat_reads"] = out["scrape_us_100"] / out["sockstat_reads_us_100"]
        out["scrape_changed_over_sockstat_reads"] = (out["scrape_us_changed_100"] /
                                                     out["sockstat_reads_us_100"])
        log(f"100 namespaces, {out['processes_100']} processes: scrape {out['scrape_us_100']:.0f} us "
            f"(key off {out['scrape_us_off_100']:.0f} us), a tenth changed "
            f"{out['scrape_us_changed_100']:.0f} us, sockstat reads {out['sockstat_reads_us_100']:.0f} us")
        spaces.close()

        # 10 namespaces of 1,000 sockets.
        for _ in range(10):
            spaces.add(1, ["python3", "-c", HOLD_SOCKETS])
        pids = [holder for holder, _ in spaces.holders]
        with Exporter(on_argv, workdir) as e:
            e.timed(5)
            out["scrape_us_10x1000"] = e.timed(n_scrapes)
        out["pertcp_us_10x1000"] = reader(tool, "pertcp", 5 if quick else 20, pids)
        out["pertcp_over_scrape"] = out["pertcp_us_10x1000"] / out["scrape_us_10x1000"]
        log(f"10 namespaces of 1,000 sockets: scrape {out['scrape_us_10x1000']:.0f} us, "
            f"per-socket reader {out['pertcp_us_10x1000']:.0f} us")
        spaces.close()

        # 1,000 namespaces: resident size, with no owner (one summed series)
        # and each in a pod of its own (14,000 series' worth of samples).
        for tag, owned in (("plain", False), ("pods", True)):
            for _ in range(1000):
                spaces.add(1, owned=owned)
            rss = {}
            for name, argv in (("off", off_argv), ("on", on_argv)):
                with Exporter(argv, workdir) as e:
                    for _ in range(20):
                        e.scrape()
                    time.sleep(0.2)
                    rss[name] = rss_kib(e.proc.pid)
                    fds = os.listdir(f"/proc/{e.proc.pid}/fd")
                    links = [os.readlink(f"/proc/{e.proc.pid}/fd/{fd}") for fd in fds]
                    out[f"open_sockstat_files_{name}_{tag}"] = sum("sockstat" in t for t in links)
                    out[f"open_fds_{name}_{tag}"] = len(fds)
                    if name == "on":
                        body = e.scrape().decode()
                        out[f"seen_1000_{tag}"] = next(
                            float(line.split()[1]) for line in body.splitlines()
                            if line.startswith("node_sockstat_netns_namespaces_seen "))
                        out[f"body_bytes_1000_{tag}"] = len(body)
            out[f"rss_kib_off_1000_{tag}"], out[f"rss_kib_on_1000_{tag}"] = rss["off"], rss["on"]
            out[f"rss_kib_above_off_{tag}"] = rss["on"] - rss["off"]
            log(f"1,000 namespaces ({tag}): VmRSS {rss['on']} KiB on, {rss['off']} KiB off; "
                f"open fds {out[f'open_fds_on_{tag}']} on, {out[f'open_fds_off_{tag}']} off")
            spaces.close()
    finally:
        spaces.close()
    with open(args.result, "w") as f:
        json.dump(out, f, indent=2)


def remove_cgroups(folder):
    for dirpath, _, _ in sorted(os.walk(folder), key=lambda w: -w[0].count("/")):
        for _ in range(100):
            try:
                os.rmdir(dirpath)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.05)


def stage(binary, main_binary=None, quick=False, no_callgrind=False):
    """Runs the stage in namespaces of its own; returns its figures and
    the targets are bench/run's (quillon_bench/stages/netns.py)."""
    workdir = tempfile.mkdtemp(prefix="quillon-netns-bench-")
    folder = os.path.join(CGROUP_ROOT, f"quillon-bench-{uuid.uuid4().hex[:8]}")
    os.mkdir(folder)
    result = os.path.join(workdir, "result.json")
    try:
        argv = [sys.executable, os.path.abspath(__file__), "--inner", "--binary", binary,
                "--workdir", workdir, "--folder", folder, "--result", result]
        if main_binary:
            argv += ["--main-binary", main_binary]
        if quick:
            argv.append("--quick")
        if no_callgrind:
            argv.append("--no-callgrind")
        subprocess.run(["unshare", "--pid", "--net", "--mount", "--fork", "--mount-proc",
                        "--propagation", "private", *argv], check=True)
        with open(result) as f:
            figures = json.load(f)
    finally:
        remove_cgroups(folder)
        shutil.rmtree(workdir, ignore_errors=True)
    return {"figures": figures}


def print_stage(result):
    """The figures alone; bench/run's netns stage judges them against its targets."""
    print(f"\n{'per-namespace stage':44} {'value':>12}")
    for key, value in result["figures"].items():
        print(f"  {key:42} {value:,.1f}" if isinstance(value, float) else f"  {key:42} {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(HERE, "..", "build", "quillon"))
    parser.add_argument("--main-binary", help="a build of main, for the key-off instructions")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--no-callgrind", action="store_true")
    parser.add_argument("--out", help="write the figures here as JSON")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--workdir", help=argparse.SUPPRESS)
    parser.add_argument("--folder", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        inner(args)
        return
    if os.geteuid() != 0:
        sys.exit("netns_bench: needs root for its namespaces and cgroups")
    result = stage(os.path.abspath(args.binary),
                   os.path.abspath(args.main_binary) if args.main_binary else None,
                   args.quick, args.no_callgrind)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(result, f, indent=2)
    print_stage(result)


if __name__ == "__main__":
    main()
