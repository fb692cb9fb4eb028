"""The four servers (quillon, nginx, node-exporter, the floor), each pinned to
the server CPU: start-up time, memory after start, keep-alive req/s and
latency at 16 and 1 connections (plain and gzip), 1,000 connections, and
1,000 new connections behind 200 busy ones."""

import time

from ..harness import (FLOOR_PORT, GZIP, METRICS_PATH, NGINX_PORT, NODE_PORT, QUILLON_PORT, Server,
                       http_get, log, median, wrk, wrk_start)
from ..targets import Target, judge_all

SUMMARY = "req/s, latency, start-up and memory of the four servers, pinned"
NAME = "load"
NAMES = ["quillon", "nginx", "node_exporter", "floor"]
PORTS = {"quillon": QUILLON_PORT, "nginx": NGINX_PORT, "node_exporter": NODE_PORT,
         "floor": FLOOR_PORT}
TARGETS = [
    Target(NAME, "rps_16", "ratio_ge", 0.90, "floor"),
    Target(NAME, "p99_ms_1000", "ratio_le", 1.0, "nginx"),
    Target(NAME, "rps_16_gzip", "ratio_ge", 12, "node_exporter"),
    Target(NAME, "rss_kib_start", "ratio_le", 0.25, "node_exporter"),
    Target(NAME, "hwm_kib_1000", "ratio_le", 0.5, "node_exporter"),
]


def run(ctx):
    args, argvs = ctx.args, ctx.argvs
    figures = {name: {} for name in NAMES}
    servers = {}
    try:
        # Starts alternate between the servers so drift in the machine's load
        # spreads evenly over them.
        starts = {name: [] for name in NAMES}
        for _ in range(args.starts):
            for name in NAMES:
                s = Server(name, argvs[name], PORTS[name], ctx.workdir, ctx.server_cpu)
                try:
                    starts[name].append(s.start() * 1000)
                finally:
                    s.stop()
        for name in NAMES:
            s = Server(name, argvs[name], PORTS[name], ctx.workdir, ctx.server_cpu)
            s.start()
            servers[name] = s
            # Start-up settles; no request besides the first probe yet.
            time.sleep(0.2)
            rss, rss_parts = s.rss()
            status, headers, gz = http_get(PORTS[name], METRICS_PATH, [GZIP])
            figures[name].update({
                "start_ms": median(starts[name]), "start_ms_all": starts[name],
                "rss_kib_start": rss, "rss_kib_parts": rss_parts,
                "gzip_content_encoding": headers.get("content-encoding"),
            })
            log(f"{name}: start {median(starts[name]):.2f} ms (median of {args.starts}), "
                f"VmRSS {rss} KiB, gzip reply {len(gz)} bytes "
                f"(Content-Encoding {headers.get('content-encoding')})")

        for name in NAMES:
            wrk(PORTS[name], 16, 2, 1, cpu=ctx.load_cpu)  # warm-up

        cases = [("16", 16, 2, ()), ("16_gzip", 16, 2, (GZIP,)), ("1", 1, 1, ())]
        raw = {n: {c[0]: [] for c in cases} for n in NAMES}
        for round_no in range(args.rounds):
            # Rotate the order so drift in the machine's load spreads evenly.
            order = NAMES[round_no % len(NAMES):] + NAMES[:round_no % len(NAMES)]
            for name in order:
                for tag, conns, threads, headers in cases:
                    if headers and name == "floor":
                        continue  # plain only
                    r = wrk(PORTS[name], conns, threads, args.seconds, headers, ctx.load_cpu)
                    raw[name][tag].append(r)
                    log(f"round {round_no + 1} {name} c{conns}{' gzip' if headers else ''}: "
                        f"{r['rps']:,.0f} req/s p50 {r['p50_us']} us p99 {r['p99_us']} us "
                        f"errors {r['errors']}")
        for name in NAMES:
            res = figures[name]
            for tag, _, _, _ in cases:
                runs = raw[name][tag]
                if not runs:
                    continue
                res[f"rps_{tag}"] = median([r["rps"] for r in runs])
                if tag.startswith("16"):
                    res[f"p50_ms_{tag}"] = median([r["p50_us"] for r in runs]) / 1000
                    res[f"p99_ms_{tag}"] = median([r["p99_us"] for r in runs]) / 1000
                res[f"errors_{tag}"] = sum(r["errors"] for r in runs)
            res["reply_bytes_plain"] = median([r["bytes_per_reply"] for r in raw[name]["16"]])
            if raw[name]["16_gzip"]:
                res["reply_bytes_gzip"] = median([r["bytes_per_reply"]
                                                  for r in raw[name]["16_gzip"]])
            res["wrk_runs"] = raw[name]

        for name in NAMES:
            r = wrk(PORTS[name], 1000, 2, args.seconds, (), ctx.load_cpu)
            hwm, parts = servers[name].hwm()
            figures[name].update({"rps_1000": r["rps"], "p99_ms_1000": r["p99_us"] / 1000,
                                  "errors_1000": r["errors"], "hwm_kib_1000": hwm,
                                  "hwm_kib_parts": parts, "wrk_1000": r})
            log(f"{name} c1000: {r['rps']:,.0f} req/s p99 {r['p99_us']} us errors {r['errors']}, "
                f"VmHWM {hwm} KiB")

        # After the VmHWM reading: 1,000 new clients arrive while 200 others
        # keep the server busy; a server that accepts one connection per turn
        # of its loop makes the newcomers wait seconds.
        for name in NAMES:
            busy = wrk_start(PORTS[name], 200, 1, args.seconds + 2, ctx.load_cpu)
            time.sleep(1)
            r = wrk(PORTS[name], 1000, 1, args.seconds, (), ctx.load_cpu)
            busy.wait(args.seconds + 30)
            figures[name].update({"p99_ms_burst": r["p99_us"] / 1000, "wrk_burst": r})
            log(f"{name} 1000 new behind 200 busy: {r['rps']:,.0f} req/s p99 {r['p99_us']} us")
    finally:
        for s in servers.values():
            s.stop()
    ctx.merge_servers(figures)
    return {"targets": judge_all(TARGETS, figures)}
