"""Harness for black-box tests of the built binary.

Each exporter runs in private network and mount namespaces, so tests never
clash on a port and can give the process its own /proc/net/sockstat,
/etc/brelkit and /var/log:

* network: a fresh namespace with only the loopback interface up; requests
  are made from a thread that joined that namespace (see ``Exporter.http``).
* /proc: a folder bound over /proc whose ``net`` entry is a fake folder with
  the test's sockstat text; every other entry links into a real procfs
  mounted inside it, so /proc/self and friends keep working.
* /etc/brelkit and /var/log: temporary folders bound over the real ones.

``proc_files`` puts more fake files in that /proc (``net/sockstat6``,
``sys/net/ipv4/tcp_mem``) or, with None, takes a real one away.
"""

import contextlib
import ctypes
import http.client
import json
import os
import platform
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

BINARY = os.environ.get(
    "QUILLON_BINARY",
    os.path.join(os.path.dirname(__file__), "..", "..", "build", "quillon"),
)
CLONE_NEWNET = 0x40000000


def _foreign_binary(path):
    """True when the binary is built for another machine, so binfmt_misc runs
    it under qemu-user."""
    machines = {"x86_64": 62, "aarch64": 183}  # ELF e_machine
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    if len(head) < 20 or head[:4] != b"\x7fELF":
        return False
    return int.from_bytes(head[18:20], "little") != machines.get(platform.machine())


# qemu-user catches every fatal signal itself from its first instruction, so
# SigCgt cannot tell when the program's own handlers are in place.
EMULATED = _foreign_binary(BINARY)
EMULATED_HANDLER_GRACE = 0.5

WORKED_EXAMPLE = (
    "sockets: used 296\n"
    "TCP: inuse 12 orphan 0 tw 4 alloc 18 mem 3\n"
    "UDP: inuse 6 mem 2\n"
    "UDPLITE: inuse 0\n"
    "RAW: inuse 0\n"
    "FRAG: inuse 0 memory 0\n"
)

_libc = ctypes.CDLL(None, use_errno=True)
# The network namespace the tests run in: the host's. No test talks to it.
HOST_NETNS = os.stat("/proc/self/ns/net").st_ino


def wait_for(predicate, timeout, interval=0.02):
    """Polls predicate until it holds or `timeout` seconds pass; returns its
    last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def in_host_netns(pid):
    """True while pid is still in the host's network namespace (an unshare
    that has not yet made its own), or gone."""
    try:
        return os.stat(f"/proc/{pid}/ns/net").st_ino == HOST_NETNS
    except FileNotFoundError:
        return True


def run_in_netns(pid, fn, *args, **kwargs):
    """Runs fn in a thread that has joined the network namespace of pid;
    refuses when that is the host's, so a test never reaches the host's
    ports."""
    result = {}

    def runner():
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
            try:
                if os.fstat(fd).st_ino == HOST_NETNS:
                    raise RuntimeError(f"process {pid} is in the host's network namespace")
                if _libc.setns(fd, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns failed")
            finally:
                os.close(fd)
            result["value"] = fn(*args, **kwargs)
        except BaseException as error:  # handed to the calling thread
            result["error"] = error

    thread = threading.Thread(target=runner)
    thread.start()
    thread.join()
    if "error" in result:
        raise result["error"]
    return result.get("value")


def on_two_cpus():
    """extra_setup that runs the exporter on at most two CPUs, so two workers:
    for tests whose descriptor or memory budget would otherwise grow with
    the machine (each worker has its own event loop descriptors and its own
    allocator cache)."""
    cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    return f"taskset -p -c {cpus} $$ >/dev/null"


def rss_kib(pid):
    """VmRSS of the process, in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def prometheus_value(exporter, expr):
    """The value of the first series `expr` gives in the real Prometheus,
    or None."""
    reply = exporter.get("/api/v1/query?query=" + urllib.parse.quote(expr), port=9090)
    if reply.status != 200:
        return None
    result = json.loads(reply.body)["data"]["result"]
    return result[0]["value"][1] if result else None


def poll_prometheus(exporter, server, exprs, done, timeout=60, ask=prometheus_value):
    """Asks the real Prometheus `server` for every expression in `exprs`
    (with `ask`, prometheus_value by default) every half second, until
    done(answers) holds, the server exits or `timeout` seconds pass. Returns
    the last answers by expression, None where asking failed."""
    answers = dict.fromkeys(exprs)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and server.poll() is None:
        for expr in exprs:
            try:
                answers[expr] = ask(exporter, expr)
            except (OSError, ValueError, KeyError):
                answers[expr] = None
        if done(answers):
            break
        time.sleep(0.5)
    return answers


@contextlib.contextmanager
def real_prometheus(exporter, config, files=None, args=()):
    """A real Prometheus in the exporter's network namespace, listening on
    127.0.0.1:9090 there, with `config` as its configuration and `files`
    (name -> text) beside it, and `args` added to its command line. Yields
    the running process."""
    workdir = tempfile.mkdtemp(prefix="quillon-prom-")
    try:
        for name, text in (files or {}).items():
            with open(os.path.join(workdir, name), "w") as f:
                f.write(text)
        path = os.path.join(workdir, "prometheus.yml")
        with open(path, "w") as f:
            f.write(config)
        with open(os.path.join(workdir, "prometheus.log"), "wb") as log:
            server = subprocess.Popen(
                ["nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net", "prometheus",
                 f"--config.file={path}", f"--storage.tsdb.path={workdir}/data",
                 "--web.listen-address=127.0.0.1:9090", *args],
                stdout=log, stderr=log, stdin=subprocess.DEVNULL)
            try:
                yield server
            finally:
                server.terminate()
                server.wait(30)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in arrival order
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None


def _request(port, method, path, headers, host):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", f"{host}:{port}")
        for name, value in headers or []:
            conn.putheader(name, value)
        conn.endheaders()
        reply = conn.getresponse()
        body = reply.read()
        return Response(reply.status, reply.getheaders(), body)
    finally:
        conn.close()


class Exporter:
    """One run of the binary in its own namespaces."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None
        self.stdout_path = os.path.join(workdir, "stdout")
        self.stderr_path = os.path.join(workdir, "stderr")
        self.etc_dir = os.path.join(workdir, "etc-brelkit")
        self.log_dir = os.path.join(workdir, "var-log")
        self.fake_proc = os.path.join(workdir, "proc")
        os.makedirs(self.etc_dir)
        os.makedirs(self.log_dir)

    # --- set-up -----------------------------------------------------------

    def _place(self, relative, content):
        """Writes (or with None removes) one file of the fake /proc. Every
        folder on the way that links into the real procfs becomes a folder of
        links to the real entries, so the rest of it stays visible."""
        parts = relative.split("/")
        folder, real = self.fake_proc, "/proc/real"
        for part in parts[:-1]:
            folder, real = os.path.join(folder, part), os.path.join(real, part)
            if os.path.islink(folder):
                os.unlink(folder)
                os.makedirs(folder)
                for name in os.listdir(real.replace("/proc/real", "/proc", 1)):
                    os.symlink(os.path.join(real, name), os.path.join(folder, name))
        path = os.path.join(folder, parts[-1])
        if os.path.lexists(path):
            os.unlink(path)
        if content is not None:
            with open(path, "w") as f:
                f.write(content)

    def _build_fake_proc(self, sockstat, proc_files=None):
        os.makedirs(os.path.join(self.fake_proc, "real"))
        net = os.path.join(self.fake_proc, "net")
        os.makedirs(net)
        for name in os.listdir("/proc"):
            if name.isdigit() or name in ("net", "real"):
                continue
            os.symlink(os.path.join("real", name), os.path.join(self.fake_proc, name))
        for name in os.listdir("/proc/self/net"):
            if name != "sockstat":
                os.symlink(os.path.join("/proc/real/self/net", name), os.path.join(net, name))
        if sockstat is not None:
            with open(os.path.join(net, "sockstat"), "w") as f:
                f.write(sockstat)
        for relative, content in (proc_files or {}).items():
            self._place(relative, content)

    def start(self, args=(), sockstat=WORKED_EXAMPLE, settings=None, wait=True, env=None,
              real_proc=False, extra_setup="", proc_files=None, launcher=()):
        """Starts the binary. settings: text for /etc/brelkit/quillon.yaml.

        launcher: a command that execs the binary with its arguments, run in
        the namespaces in its place (a socket activator, for instance).

        wait: block until the process has its signal handlers installed (the
        last start-up step before serving) and, when it listens, the port
        answers.
        """
        if settings is not None:
            with open(os.path.join(self.etc_dir, "quillon.yaml"), "w") as f:
                f.write(settings)
        script = ["set -e", "ip link set lo up", "mkdir -p /etc/brelkit",
                  f"mount --bind {self.etc_dir} /etc/brelkit",
                  f"mount --bind {self.log_dir} /var/log"]
        if not real_proc:
            self._build_fake_proc(sockstat, proc_files)
            script += [f"mount -t proc proc {self.fake_proc}/real",
                       f"mount --rbind {self.fake_proc} /proc"]
        if extra_setup:
            script.append(extra_setup)
        script.append('exec "$@"')
        run_env = dict(os.environ)
        run_env.pop("COLUMNS", None)
        if env:
            run_env.update(env)
        # Append mode, as `>>` would: a log path that leads to /proc/self/fd/1
        # opens a second description of the same file, and a plain one would
        # let the program's own standard output overwrite its log lines.
        self.stdout = open(self.stdout_path, "ab")
        self.stderr = open(self.stderr_path, "ab")
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--fork", "--propagation", "private",
             "sh", "-c", "\n".join(script), "quillon", *launcher, os.path.abspath(BINARY), *args],
            stdout=self.stdout, stderr=self.stderr, stdin=subprocess.DEVNULL, env=run_env)
        # Until unshare has made the namespace, /proc/<pid>/ns/net is the
        # host's: a probe then would reach whatever listens on the host.
        wait_for(lambda: self.proc.poll() is not None or not in_host_netns(self.proc.pid), 10,
                 interval=0.001)
        if wait:
            self.wait_ready()
        return self

    @property
    def pid(self):
        """The exporter's own pid (the child of unshare)."""
        deadline = time.time() + 5
        while time.time() < deadline:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    children = f.read().split()
                if children:
                    child = int(children[0])
                    with open(f"/proc/{child}/comm") as f:
                        if f.read().strip() == "quillon":
                            return child
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                raise RuntimeError("exporter exited: " + self.read_stderr())
            time.sleep(0.01)
        raise RuntimeError("exporter did not start")

    def signals_caught(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    mask = int(line.split()[1], 16)
                    return all(mask & (1 << (s - 1)) for s in (signal.SIGINT, signal.SIGTERM))
        return False

    def wait_ready(self, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return
            try:
                if self.signals_caught():
                    break
            except (FileNotFoundError, RuntimeError, ProcessLookupError):
                if self.proc.poll() is not None:
                    return
            time.sleep(0.01)
        # The handlers come just before the listener opens.
        while time.time() < deadline and self.proc.poll() is None:
            if self.port_open():
                if EMULATED:
                    # The handlers are set by a thread started before the
                    # listener; give it time to run under emulation.
                    time.sleep(EMULATED_HANDLER_GRACE)
                return
            time.sleep(0.01)

    def port_open(self, port=8080, host="127.0.0.1"):
        import socket

        def probe():
            s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
            s.settimeout(0.5)
            try:
                return s.connect_ex((host, port)) == 0
            finally:
                s.close()
        try:
            return run_in_netns(self.proc.pid, probe)
        except FileNotFoundError:  # the process has just ended
            return False

    # --- use --------------------------------------------------------------

    def http(self, method, path, headers=None, port=8080, host="127.0.0.1"):
        return run_in_netns(self.proc.pid, _request, port, method, path, headers, host)

    def get(self, path, headers=None, port=8080):
        return self.http("GET", path, headers, port)

    def in_netns(self, fn, *args, **kwargs):
        return run_in_netns(self.proc.pid, fn, *args, **kwargs)

    def send_signal(self, number):
        os.kill(self.pid, number)

    def stop(self, number=signal.SIGTERM, timeout=10):
        """Signals the process and returns its exit status."""
        if self.proc.poll() is None:
            self.send_signal(number)
        return self.wait(timeout)

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        finally:
            self.stdout.close()
            self.stderr.close()

    def read_stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def read_stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_file(self, name="exporter.log"):
        path = os.path.join(self.log_dir, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except (RuntimeError, ProcessLookupError):
                # Not (yet) the exporter: a launcher still waiting to exec it.
                try:
                    with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                        for child in f.read().split():
                            os.kill(int(child), signal.SIGKILL)
                except (FileNotFoundError, ProcessLookupError):
                    pass
            self.proc.kill()
            self.proc.wait(5)


@pytest.fixture
def exporter_factory():
    """Makes exporters; every one left running is killed at the end."""
    made = []
    dirs = []

    def make():
        workdir = tempfile.mkdtemp(prefix="quillon-e2e-")
        dirs.append(workdir)
        exporter = Exporter(workdir)
        made.append(exporter)
        return exporter

    yield make
    for exporter in made:
        exporter.kill()
    for workdir in dirs:
        subprocess.run(["umount", "-R", "-l", os.path.join(workdir, "proc")],
                       stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(workdir, ignore_errors=True)


@pytest.fixture
def exporter(exporter_factory):
    return exporter_factory()
