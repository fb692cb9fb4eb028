"""What every stage shares: the servers, the clients, the namespace and the
processes' memory. Nothing here knows a target."""

import http.client
import json
import os
import resource
import signal
import signal as signals
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # bench/
ROOT = os.path.dirname(HERE)
RUN = os.path.join(HERE, "run")


REPORT_LUA = os.path.join(HERE, "report.lua")


NS_MARK = "QUILLON_BENCH_IN_NS"


QUILLON_PORT = 8080  # its default


NGINX_PORT = 8081


NODE_PORT = 9100


FLOOR_PORT = 8082


FLOOR_SOURCE = os.path.join(HERE, "floor.c")


STRACE_SCRAPES = 100


METRICS_PATH = "/metrics"


GZIP = "Accept-Encoding: gzip"


def log(message):
    print(message, file=sys.stderr, flush=True)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def process_tree(pid):
    """pid and all its descendants (nginx: the master and its worker)."""
    pids = [pid]
    for p in pids:
        try:
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    pids.extend(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return pids


def memory_kib(pid, key):
    """key (VmRSS, VmHWM) summed over the process tree, and per process."""
    parts = {}
    for p in process_tree(pid):
        try:
            parts[p] = status_kib(p, key)
        except (FileNotFoundError, KeyError):
            pass
    return sum(parts.values()), parts


def http_get(port, path, headers=(), timeout=5, tls=None):
    if tls:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest("GET", path, skip_accept_encoding=True)
        for header in headers:
            name, value = header.split(":", 1)
            conn.putheader(name.strip(), value.strip())
        conn.endheaders()
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    finally:
        conn.close()


def try_scrape(port, path, tls=None, headers=()):
    """One GET on a fresh connection; True on status 200."""
    s = socket.socket()
    s.settimeout(2)
    extra = "".join(f"{h}\r\n" for h in headers)
    try:
        s.connect(("127.0.0.1", port))
        if tls:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{extra}\r\n"
                  .encode())
        head = b""
        while b"\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return False
            head += chunk
        return head.startswith(b"HTTP/1.1 200") or head.startswith(b"HTTP/1.0 200")
    except OSError:
        return False
    finally:
        s.close()


class Server:
    def __init__(self, name, argv, port, workdir, cpu, tls=None, probe_headers=()):
        self.name = name
        self.argv = argv
        self.port = port
        self.workdir = workdir
        self.cpu = cpu
        self.tls = tls  # client context for the probe, when the server speaks TLS
        self.probe_headers = probe_headers
        self.proc = None

    def start(self):
        """Starts the server; returns seconds from spawn to the first 200."""
        out = open(os.path.join(self.workdir, f"{self.name}.out"), "ab")
        # The child inherits the affinity; setting it here rather than in a
        # preexec hook keeps the fast spawn path, so the start-up figure
        # holds as little of the harness as possible.
        mine = os.sched_getaffinity(0)
        if self.cpu is not None:
            os.sched_setaffinity(0, cpu_set(self.cpu))
        try:
            t0 = time.perf_counter()
            self.proc = subprocess.Popen(self.argv, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL)
        finally:
            os.sched_setaffinity(0, mine)
            out.close()
        deadline = t0 + 60
        while time.perf_counter() < deadline:
            if try_scrape(self.port, METRICS_PATH, self.tls, self.probe_headers):
                return time.perf_counter() - t0
            if self.proc.poll() is not None:
                raise RuntimeError(f"{self.name} exited with {self.proc.returncode}; see "
                                   f"{self.workdir}/{self.name}.out")
        raise RuntimeError(f"{self.name} did not answer within 60 s")

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(5)

    def rss(self):
        return memory_kib(self.proc.pid, "VmRSS")

    def cpu_seconds(self):
        """User plus system time of the process and its threads so far."""
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def check_alive(self):
        code = self.proc.poll()
        if code is None:
            return
        how = (f"killed by {signals.Signals(-code).name}" if code < 0
               else f"exited with {code}")
        raise RuntimeError(f"{self.name} {how} during the run; see {self.workdir}/{self.name}.out")

    def hwm(self):
        return memory_kib(self.proc.pid, "VmHWM")


def cpu_set(cpu):
    """One CPU number, or a collection of them, as a set."""
    return {cpu} if isinstance(cpu, int) else set(cpu)


def cpu_list(cpu):
    """The same as taskset's -c list."""
    return ",".join(str(c) for c in sorted(cpu_set(cpu)))


def wrk(port, connections, threads, seconds, headers=(), cpu=None, scheme="http"):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s",
            "-s", REPORT_LUA]
    for header in headers:
        argv += ["-H", header]
    argv.append(f"{scheme}://127.0.0.1:{port}{METRICS_PATH}")
    if cpu is not None:
        argv = ["taskset", "-c", cpu_list(cpu)] + argv
    r = run_load_client("wrk", argv, seconds)
    r["bytes_per_reply"] = r["bytes"] / r["requests"] if r["requests"] else 0
    return r


def run_load_client(name, argv, seconds):
    """Runs a load client that prints one "BENCH {json}" line (wrk through
    report.lua, bench/tls_client.c): its figures, with req/s and the errors
    summed."""
    done = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    for line in done.stdout.splitlines():
        if line.startswith("BENCH "):
            r = json.loads(line[6:])
            r["rps"] = r["requests"] / (r["duration_us"] / 1e6)
            r["errors"] = sum(r[k] for k in r if k.startswith("errors_"))
            return r
    raise RuntimeError(f"{name} gave no result: {done.stdout}\n{done.stderr}")


def wrk_start(port, connections, threads, seconds, cpu=None):
    """A background load whose figures nobody reads."""
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
            f"http://127.0.0.1:{port}{METRICS_PATH}"]
    if cpu is not None:
        argv = ["taskset", "-c", cpu_list(cpu)] + argv
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def median(values):
    return statistics.median(values) if values else None


def scrape_n(port, n, headers=()):
    """n scrapes on one keep-alive connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for _ in range(n):
            conn.putrequest("GET", METRICS_PATH, skip_accept_encoding=True)
            for header in headers:
                name, value = header.split(":", 1)
                conn.putheader(name.strip(), value.strip())
            conn.endheaders()
            reply = conn.getresponse()
            reply.read()
            if reply.status != 200:
                raise RuntimeError(f"scrape answered {reply.status}")
    finally:
        conn.close()


def build_floor(workdir):
    binary = os.path.join(workdir, "floor")
    subprocess.run(["cc", "-O2", "-o", binary, FLOOR_SOURCE], check=True)
    return binary


def enter_namespace(argv):
    if os.environ.get(NS_MARK) == "1":
        return
    if os.geteuid() != 0:
        sys.exit("bench/run: needs root for its private network and mount namespaces")
    env = dict(os.environ, **{NS_MARK: "1"})
    # A session of its own is also a scheduler autogroup of its own, whose
    # weight set_priority can raise without touching the caller's session.
    done = subprocess.run(["unshare", "--net", "--mount", "--fork", "--propagation", "private",
                           sys.executable, RUN, *argv],
                          env=env, start_new_session=True)
    sys.exit(done.returncode)


def set_priority(nice):
    """With autogroup scheduling on, a process's niceness only ranks it inside
    its session; the session's own niceness ranks it against the rest of the
    machine (other builds), so both are set."""
    try:
        with open("/proc/self/autogroup", "w") as f:
            f.write(str(nice))
    except OSError:
        pass
    os.setpriority(os.PRIO_PROCESS, 0, nice)


def prepare_namespace(workdir):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    logdir = os.path.join(workdir, "var-log")
    os.makedirs(logdir, exist_ok=True)
    subprocess.run(["mount", "--bind", logdir, "/var/log"], check=True)


def raise_fd_limit(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else max(soft, 65536)
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < need:
        log(f"warning: open-file limit {want} is below the {need} the 1,000-connection run needs")


def quillon_argv(binary, workdir, extended=False, web_config=None, tag=None):
    """quillon with its defaults; with a settings file for the log path when
    the binary takes one (the /var/log bind covers it otherwise). extended:
    with the extended set on, in a settings file of its own; web_config: a
    web configuration file to serve with, in a settings file named by tag."""
    probe = subprocess.Popen([binary, "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, text=True)
    try:
        text, _ = probe.communicate(timeout=3)
        takes_config = probe.returncode == 0 and "--config" in text
    except subprocess.TimeoutExpired:
        # A build without an option parser ignores --help and serves.
        probe.kill()
        probe.communicate()
        takes_config = False
    if not takes_config:
        if web_config:
            sys.exit(f"{binary} takes no settings file, so it cannot be given a web configuration")
        return [binary]
    tag = tag or ("extended" if extended else None)
    settings = os.path.join(workdir, f"quillon-{tag}.yaml" if tag else "quillon.yaml")
    with open(settings, "w") as f:
        f.write(f"log:\n  log_path: {os.path.join(workdir, 'quillon-log', 'exporter.log')}\n")
        if extended:
            f.write("extended_sockstat: true\n")
        if web_config:
            f.write(f"web_config_file: {web_config}\n")
    return [binary, "--config", settings]


def nginx_argv(workdir, body, content_type, connections=4096, name="nginx"):
    prefix = os.path.join(workdir, name)
    www = os.path.join(prefix, "www")
    os.makedirs(www, exist_ok=True)
    with open(os.path.join(www, METRICS_PATH.lstrip("/")), "wb") as f:
        f.write(body)
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
master_process on;
worker_processes 1;
worker_rlimit_nofile {2 * connections};
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections {connections}; }}
http {{
  access_log off;
  client_body_temp_path {prefix}/tmp-body;
  proxy_temp_path {prefix}/tmp-proxy;
  fastcgi_temp_path {prefix}/tmp-fastcgi;
  uwsgi_temp_path {prefix}/tmp-uwsgi;
  scgi_temp_path {prefix}/tmp-scgi;
  # Keep-alive without a request cap, as the other two servers have.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  types {{ }}
  default_type "{content_type}";
  # Compress per request, at zlib's default level, as an exporter does.
  gzip on;
  gzip_types *;
  gzip_min_length 0;
  gzip_comp_level 6;
  server {{
    listen 127.0.0.1:{NGINX_PORT} backlog=4096;
    root {www};
  }}
}}
""")
    return ["nginx", "-e", os.path.join(prefix, "error.log"), "-p", prefix + "/", "-c", conf]


NODE_ARGV = ["prometheus-node-exporter", f"--web.listen-address=127.0.0.1:{NODE_PORT}",
             "--collector.disable-defaults", "--collector.sockstat",
             "--web.disable-exporter-metrics"]


def open_connections(port, count):
    """count keep-alive connections, opened in batches the backlog can hold."""
    held = []
    for start in range(0, count, 500):
        for _ in range(min(500, count - start)):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            held.append(s)
        time.sleep(0.05)
    return held


def read_reply_on(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the reply")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1])
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the reply")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(f"scrape answered {head[:40]!r}")


def settled_rss(server, seconds):
    """VmRSS after `seconds`, the server left alone."""
    time.sleep(seconds)
    return server.rss()[0]


def ratio(a, b):
    return a / b if a is not None and b else None
