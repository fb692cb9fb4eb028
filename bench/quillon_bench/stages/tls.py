"""quillon and node-exporter given the same web configuration files: TLS
keep-alive and new-connection scrapes, basic auth with cached credentials, and
memory per idle TLS connection."""

import base64
import os
import resource
import socket
import ssl
import subprocess

from ..harness import (HERE, METRICS_PATH, NODE_ARGV, NODE_PORT, QUILLON_PORT, Server, cpu_list,
                       http_get, log, median, quillon_argv, ratio, read_reply_on, run_load_client,
                       settled_rss, wrk)
from ..report import fmt_count, fmt_value
from ..targets import Target, judge_all
from .memory import MEMORY_SETTLE_S

SUMMARY = "TLS keep-alive, a handshake per scrape, basic auth, memory per TLS connection"
NAME = "tls"
TARGETS = [
    Target(NAME, "rps_16_tls", "ratio_ge", 5, "node_exporter"),
    Target(NAME, "rps_16_new_conn", "ratio_ge", 2, "node_exporter"),
    Target(NAME, "auth_rps_ratio", "ge", 0.90),
    Target(NAME, "idle_bytes_per_conn", "ratio_le", 0.5, "node_exporter"),
    Target(NAME, "closed_growth_kib", "le", 1024),
]

TLS_CLIENT_SOURCE = os.path.join(HERE, "tls_client.c")

TLS_CONNECTIONS = 1000

TLS_USER = "bench"

def make_certificates(workdir):
    """An EC P-256 CA and a server certificate for 127.0.0.1, made for this run."""
    d = os.path.join(workdir, "tls")
    os.makedirs(d, exist_ok=True)
    files = {k: os.path.join(d, k) for k in ("ca.key", "ca.crt", "server.key", "server.csr",
                                             "server.crt", "server.ext")}
    with open(files["server.ext"], "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", files["ca.key"]],
        ["openssl", "req", "-x509", "-new", "-key", files["ca.key"], "-sha256", "-days", "2",
         "-subj", "/CN=quillon bench CA", "-out", files["ca.crt"]],
        ["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out",
         files["server.key"]],
        ["openssl", "req", "-new", "-key", files["server.key"], "-subj", "/CN=127.0.0.1",
         "-out", files["server.csr"]],
        ["openssl", "x509", "-req", "-in", files["server.csr"], "-CA", files["ca.crt"],
         "-CAkey", files["ca.key"], "-CAcreateserial", "-days", "2", "-sha256",
         "-extfile", files["server.ext"], "-out", files["server.crt"]],
    ]
    for argv in steps:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return files

def bcrypt_hash(password):
    """A cost-10 bcrypt hash, made by libxcrypt through mkpasswd."""
    done = subprocess.run(["mkpasswd", "-m", "bcrypt", "-R", "10", "--stdin"], input=password,
                          capture_output=True, text=True, check=True)
    hashed = done.stdout.strip()
    if not hashed.startswith(("$2b$10$", "$2a$10$", "$2y$10$")):
        raise RuntimeError(f"mkpasswd gave no cost-10 bcrypt hash: {hashed[:7]}...")
    return hashed

def write_web_configs(workdir, files, hashed):
    """The same files for both servers: TLS alone, and TLS with one user."""
    tls = (f"tls_server_config:\n  cert_file: {files['server.crt']}\n"
           f"  key_file: {files['server.key']}\n")
    plain = os.path.join(workdir, "tls", "web.yml")
    auth = os.path.join(workdir, "tls", "web-auth.yml")
    with open(plain, "w") as f:
        f.write(tls)
    with open(auth, "w") as f:
        f.write(tls + f"basic_auth_users:\n  {TLS_USER}: '{hashed}'\n")
    return plain, auth

def build_tls_client(workdir):
    binary = os.path.join(workdir, "tls_client")
    subprocess.run(["cc", "-O2", "-pthread", "-o", binary, TLS_CLIENT_SOURCE, "-lssl", "-lcrypto"],
                   check=True)
    return binary

def passive_opens():
    """TCP connections accepted so far in this network namespace."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Tcp:")]
    return int(rows[1][rows[0].index("PassiveOpens")])

def new_conn_scrapes(client, port, connections, seconds, headers=(), cpu=None):
    """bench/tls_client: a full handshake per scrape."""
    argv = [client, str(port), str(connections), str(seconds), METRICS_PATH, *headers]
    if cpu is not None:
        argv = ["taskset", "-c", cpu_list(cpu)] + argv
    return run_load_client("tls_client", argv, seconds)

def measured(server, run):
    """run() with the server's and the client's CPU time and the connections
    the server accepted meanwhile: a client that uses its whole core limits
    the figure, not the server."""
    server.check_alive()
    cpu0, opens0 = server.cpu_seconds(), passive_opens()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    client0 = usage.ru_utime + usage.ru_stime
    try:
        r = run()
    except RuntimeError:
        server.check_alive()  # a dead server explains the failure best
        raise
    r["server_cpu_s"] = server.cpu_seconds() - cpu0
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    r["client_cpu_s"] = usage.ru_utime + usage.ru_stime - client0
    r["client_cpu_share"] = r["client_cpu_s"] / (r["duration_us"] / 1e6)
    r["server_cpu_share"] = r["server_cpu_s"] / (r["duration_us"] / 1e6)
    r["tcp_opens"] = passive_opens() - opens0
    r["server_cpu_us_per_request"] = (r["server_cpu_s"] * 1e6 / r["requests"]
                                      if r["requests"] else None)
    r["tcp_opens_per_request"] = r["tcp_opens"] / r["requests"] if r["requests"] else None
    server.check_alive()
    return r

def open_tls_connections(port, count, tls):
    """count connections, each through a full handshake and one scrape, left open."""
    held = []
    request = f"GET {METRICS_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    try:
        for _ in range(count):
            raw = socket.create_connection(("127.0.0.1", port), timeout=30)
            s = tls.wrap_socket(raw, server_hostname="127.0.0.1")
            held.append(s)
            s.sendall(request)
            read_reply_on(s)
    except BaseException:
        for s in held:
            s.close()
        raise
    return held

def tls_connection_memory(name, server, tls):
    """VmRSS before, with TLS_CONNECTIONS idle TLS connections that each
    made one scrape, and MEMORY_SETTLE_S after they all closed."""
    server.start()
    try:
        for _ in range(20):  # steady state: what a scraped server holds
            http_get(server.port, METRICS_PATH, tls=tls)
        before = settled_rss(server, 0.5)
        held = open_tls_connections(server.port, TLS_CONNECTIONS, tls)
        idle = settled_rss(server, 1)
        for s in held:
            s.close()
        closed = settled_rss(server, MEMORY_SETTLE_S)
        server.check_alive()
    finally:
        server.stop()
    r = {"before_kib": before, "idle_kib": idle, "closed_kib": closed,
         "connections": TLS_CONNECTIONS, "idle_growth_kib": idle - before,
         "closed_growth_kib": closed - before,
         "idle_bytes_per_conn": (idle - before) * 1024 / TLS_CONNECTIONS}
    log(f"{name} TLS memory: before {before} KiB, {TLS_CONNECTIONS} idle TLS {idle}, "
        f"{MEMORY_SETTLE_S} s after closing {closed}")
    return r

def run(ctx):
    args, binary, workdir = ctx.args, ctx.binary, ctx.workdir
    server_cpu, load_cpu = ctx.server_cpu, ctx.load_cpu
    """quillon and node-exporter given the same web configuration files: TLS
    keep-alive and new-connection scrapes, basic auth with cached credentials,
    and memory per idle TLS connection."""
    files = make_certificates(workdir)
    password = "bench-" + os.urandom(6).hex()
    web_plain, web_auth = write_web_configs(workdir, files, bcrypt_hash(password))
    auth_header = "Authorization: Basic " + base64.b64encode(
        f"{TLS_USER}:{password}".encode()).decode()
    client = build_tls_client(workdir)
    # The harness's own clients check the certificate, name included.
    tls = ssl.create_default_context(cafile=files["ca.crt"])
    node_argv = NODE_ARGV + [f"--web.config.file={web_plain}"]
    node_auth_argv = NODE_ARGV + [f"--web.config.file={web_auth}"]
    cases = {
        "quillon": (quillon_argv(binary, workdir, web_config=web_plain, tag="tls"),
                    QUILLON_PORT, ()),
        "node_exporter": (node_argv, NODE_PORT, ()),
        "quillon_auth": (quillon_argv(binary, workdir, web_config=web_auth, tag="tls-auth"),
                         QUILLON_PORT, (auth_header,)),
        "node_exporter_auth": (node_auth_argv, NODE_PORT, (auth_header,)),
    }

    def server(name, cpu):
        argv, port, headers = cases[name]
        return Server(name + "-tls", argv, port, workdir, cpu, tls, headers)

    names = list(cases)
    runs = {name: {"keepalive": [], "new_conn": [], "wrk_close": []} for name in names}
    for round_no in range(args.rounds):
        order = names[round_no % len(names):] + names[:round_no % len(names)]
        for name in order:
            _, port, headers = cases[name]
            s = server(name, server_cpu)
            s.start()
            try:
                # Warm-up; with users, it also fills the credential cache.
                wrk(port, 16, 2, 1, headers, load_cpu, "https")
                r = measured(s, lambda: wrk(port, 16, 2, args.seconds, headers, load_cpu, "https"))
                runs[name]["keepalive"].append(r)
                text = (f"keep-alive {r['rps']:,.0f} req/s p99 {r['p99_us']} us "
                        f"errors {r['errors']}")
                if not headers:
                    r = measured(s, lambda: new_conn_scrapes(client, port, 16, args.seconds,
                                                             (), load_cpu))
                    runs[name]["new_conn"].append(r)
                    text += (f"; new TLS connection per scrape {r['rps']:,.0f} req/s "
                             f"p99 {r['p99_us']} us, {r['tcp_opens_per_request']:.2f} "
                             f"connections per scrape, {r['resumed']} resumed, "
                             f"errors {r['errors']}")
                    # wrk's reconnects resume the session: kept to show the difference.
                    r = measured(s, lambda: wrk(port, 16, 2, args.seconds, ("Connection: close",),
                                                load_cpu, "https"))
                    runs[name]["wrk_close"].append(r)
                    text += (f"; wrk Connection: close {r['rps']:,.0f} req/s, "
                             f"{r['tcp_opens_per_request']:.2f} connections per scrape")
            finally:
                s.stop()
            log(f"TLS stage round {round_no + 1} {name}: {text}")

    figures = {}
    for name in names:
        f = {}
        for kind, key in (("keepalive", "16_tls"), ("new_conn", "16_new_conn"),
                          ("wrk_close", "16_wrk_close")):
            rs = runs[name][kind]
            if not rs:
                continue
            f[f"rps_{key}"] = median([r["rps"] for r in rs])
            f[f"p99_ms_{key}"] = median([r["p99_us"] for r in rs]) / 1000
            f[f"cpu_us_per_scrape_{key}"] = median([r["server_cpu_us_per_request"] for r in rs
                                                    if r["server_cpu_us_per_request"]])
            f[f"conns_per_scrape_{key}"] = median([r["tcp_opens_per_request"] for r in rs
                                                   if r["tcp_opens_per_request"] is not None])
            f[f"server_cpu_share_{key}"] = median([r["server_cpu_share"] for r in rs])
            f[f"client_cpu_share_{key}"] = median([r["client_cpu_share"] for r in rs])
            f[f"errors_{key}"] = sum(r["errors"] for r in rs)
            if kind == "new_conn":
                f["resumed_16_new_conn"] = sum(r["resumed"] for r in rs)
        figures[name] = f
    for name in ("quillon", "node_exporter"):
        figures[name]["rps_16_tls_auth"] = figures[name + "_auth"]["rps_16_tls"]
        figures[name]["p99_ms_16_tls_auth"] = figures[name + "_auth"]["p99_ms_16_tls"]
        figures[name]["cpu_us_per_scrape_16_tls_auth"] = \
            figures[name + "_auth"]["cpu_us_per_scrape_16_tls"]
        # Paired by round: both ran close together, under the same load.
        figures[name]["auth_rps_ratio"] = median([
            ratio(a["rps"], b["rps"]) for a, b in zip(runs[name + "_auth"]["keepalive"],
                                                      runs[name]["keepalive"])])

    memory = {}
    for name in ("quillon", "node_exporter"):
        memory[name] = tls_connection_memory(name, server(name, server_cpu), tls)
        figures[name].update(memory[name])

    targets = judge_all(TARGETS, figures)
    return {"figures": figures, "runs": runs, "targets": targets,
            "web_config": {"plain": web_plain, "auth": web_auth, "user": TLS_USER,
                           "bcrypt_cost": 10},
            "clients": {"keepalive": "wrk -t2 -c16 https",
                        "new_conn": "bench/tls_client.c, 16 threads, no session cache or tickets",
                        "wrk_close": "wrk -t2 -c16 -H 'Connection: close' https (resumes)"}}

TLS_ROWS = [
    ("rps_16_tls", "req/s, 16 keep-alive"),
    ("p99_ms_16_tls", "p99 ms, 16 keep-alive"),
    ("cpu_us_per_scrape_16_tls", "server CPU us/scrape, keep-alive"),
    ("rps_16_new_conn", "req/s, new conn per scrape"),
    ("p99_ms_16_new_conn", "p99 ms, new conn per scrape"),
    ("cpu_us_per_scrape_16_new_conn", "server CPU us/scrape, new conn"),
    ("server_cpu_share_16_new_conn", "server core busy, new conn"),
    ("client_cpu_share_16_new_conn", "client core busy, new conn"),
    ("conns_per_scrape_16_new_conn", "connections per scrape, new"),
    ("resumed_16_new_conn", "resumed handshakes, new conn"),
    ("rps_16_wrk_close", "req/s, wrk Connection: close *"),
    ("conns_per_scrape_16_wrk_close", "connections per scrape, wrk *"),
    ("rps_16_tls_auth", "req/s, 16 keep-alive, basic auth"),
    ("p99_ms_16_tls_auth", "p99 ms, 16 keep-alive, auth"),
    ("cpu_us_per_scrape_16_tls_auth", "server CPU us/scrape, auth"),
    ("auth_rps_ratio", "auth / no-users req/s, per round"),
    ("before_kib", "VmRSS KiB before"),
    ("idle_growth_kib", f"growth KiB, {TLS_CONNECTIONS} idle TLS"),
    ("idle_bytes_per_conn", "bytes per idle TLS connection"),
    ("closed_growth_kib", f"growth KiB {MEMORY_SETTLE_S} s after close"),
]

def show(stage):
    if stage.get("error"):
        print(f"\nTLS stage failed, no figures: {stage['error']}")
        return
    q, n = stage["figures"]["quillon"], stage["figures"]["node_exporter"]
    head = f"{'TLS stage':36} {'quillon':>10} {'node-exp':>10} {'q/node':>8}  target"
    print("\n" + head)
    print("-" * len(head))
    for key, label in TLS_ROWS:
        text = [t["text"] for t in stage["targets"] if t["metric"] == key]
        r = ratio(q.get(key), n.get(key)) if not key.startswith(("resumed", "conns")) else None
        qv, nv = (fmt_count(q.get(key)), fmt_count(n.get(key))) if key.startswith("resumed") \
            else (fmt_value(q.get(key)), fmt_value(n.get(key)))
        print(f"{label:36} {qv:>10} {nv:>10} "
              f"{fmt_value(r):>8}  {'; '.join(text)}")
    print("* wrk keeps each closed connection's TLS session and resumes it: cheaper "
          "handshakes; the new-conn rows\n  come from bench/tls_client.c (fresh session, "
          "no tickets, full handshake each time)")