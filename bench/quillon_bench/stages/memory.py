"""quillon and nginx each started afresh: VmRSS before, with 10,000 idle
keep-alive connections, after every connection was scraped, and after all
closed."""

from ..harness import (METRICS_PATH, NGINX_PORT, QUILLON_PORT, Server, http_get, log, open_connections,
                       read_reply_on, settled_rss)
from ..report import fmt_value
from ..targets import Target, judge_all

SUMMARY = "memory with 10,000 idle and scraped connections, against nginx"
NAME = "memory"
TARGETS = [
    Target(NAME, "idle_growth_kib", "plus_le", 2048, "nginx"),
    Target(NAME, "scraped_growth_kib", "plus_le", 4096, "nginx"),
    # Already a growth over its own start.
    Target(NAME, "closed_growth_kib", "le", 1024),
]

MEMORY_CONNECTIONS = 10000

MEMORY_SCRAPES = 3

MEMORY_SETTLE_S = 5

def connection_memory(name, argv, port, workdir, cpu):
    """VmRSS of one server before, with MEMORY_CONNECTIONS idle connections,
    after MEMORY_SCRAPES scrapes on each, and MEMORY_SETTLE_S after all
    closed."""
    server = Server(name + "-memory", argv, port, workdir, cpu)
    server.start()
    try:
        for _ in range(20):  # steady state: what a scraped server holds
            http_get(port, METRICS_PATH)
        before = settled_rss(server, 0.5)
        held = open_connections(port, MEMORY_CONNECTIONS)
        idle = settled_rss(server, 1)
        request = f"GET {METRICS_PATH} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
        for _ in range(MEMORY_SCRAPES):
            # Every connection asks, then every reply is read: the server
            # holds all of them in an exchange at once.
            for s in held:
                s.sendall(request)
            for s in held:
                read_reply_on(s)
        scraped = settled_rss(server, 1)
        for s in held:
            s.close()
        closed = settled_rss(server, MEMORY_SETTLE_S)
    finally:
        server.stop()
    r = {"before_kib": before, "idle_kib": idle, "scraped_kib": scraped, "closed_kib": closed,
         "connections": MEMORY_CONNECTIONS, "scrapes_each": MEMORY_SCRAPES}
    r["idle_growth_kib"] = idle - before
    r["scraped_growth_kib"] = scraped - before
    r["closed_growth_kib"] = closed - before
    r["idle_bytes_per_conn"] = r["idle_growth_kib"] * 1024 / MEMORY_CONNECTIONS
    r["scraped_bytes_per_conn"] = r["scraped_growth_kib"] * 1024 / MEMORY_CONNECTIONS
    log(f"{name} memory: before {before} KiB, {MEMORY_CONNECTIONS} idle {idle}, "
        f"scraped {scraped}, {MEMORY_SETTLE_S} s after closing {closed}")
    return r

def run(ctx):
    q = connection_memory("quillon", ctx.argvs["quillon"], QUILLON_PORT, ctx.workdir, ctx.server_cpu)
    n = connection_memory("nginx", ctx.argvs["nginx_memory"], NGINX_PORT, ctx.workdir,
                          ctx.server_cpu)
    return {"quillon": q, "nginx": n, "targets": judge_all(TARGETS, {"quillon": q, "nginx": n})}


def show(mem):
    q, n = mem["quillon"], mem["nginx"]
    print(f"\nconnection memory, {q['connections']:,} connections "
          f"(VmRSS KiB)      {'quillon':>10} {'nginx':>10}  target")
    rows = [("before", "before_kib"), ("idle, growth", "idle_growth_kib"),
            (f"after {q['scrapes_each']} scrapes each, growth", "scraped_growth_kib"),
            (f"{MEMORY_SETTLE_S} s after closing, growth", "closed_growth_kib"),
            ("idle, bytes per connection", "idle_bytes_per_conn"),
            ("scraped, bytes per connection", "scraped_bytes_per_conn")]
    for label, key in rows:
        text = "; ".join(t["text"] for t in mem["targets"] if t["metric"] == key)
        print(f"{label:46} {fmt_value(q[key]):>10} {fmt_value(n[key]):>10}  {text}")