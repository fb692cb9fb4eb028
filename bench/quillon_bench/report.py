"""The one writer of results.json and the main table of figures per server."""

import json
import os

from .harness import ratio

SERVERS = ["quillon", "nginx", "node_exporter", "floor"]

# (key in the per-server figures, label)
ROWS = [
    ("rps_16", "req/s, 16 conns, plain"),
    ("p50_ms_16", "p50 ms, 16 conns, plain"),
    ("p99_ms_16", "p99 ms, 16 conns, plain"),
    ("rps_16_gzip", "req/s, 16 conns, gzip"),
    ("p50_ms_16_gzip", "p50 ms, 16 conns, gzip"),
    ("p99_ms_16_gzip", "p99 ms, 16 conns, gzip"),
    ("rps_1", "req/s, 1 conn, plain"),
    ("rps_1000", "req/s, 1000 conns, plain"),
    ("p99_ms_1000", "p99 ms, 1000 conns, plain"),
    ("errors_1000", "non-2xx/errors, 1000 conns"),
    ("rps_16_unpinned", "req/s, 16 conns, unpinned"),
    ("p99_ms_16_unpinned", "p99 ms, 16 conns, unpinned"),
    ("syscalls_per_scrape", "system calls per scrape"),
    ("p99_ms_burst", "p99 ms, 1000 new behind 200"),
    ("rss_kib_start", "VmRSS KiB after start"),
    ("hwm_kib_1000", "VmHWM KiB after 1000 conns"),
    ("start_ms", "start to first scrape, ms"),
    ("reply_bytes_plain", "bytes per reply, plain"),
    ("reply_bytes_gzip", "bytes per reply, gzip"),
]


def fmt_value(v):
    if v is None:
        return "-"
    if abs(v) >= 100:
        return f"{v:,.0f}"
    if abs(v) >= 10:
        return f"{v:.1f}"
    return f"{v:.3f}"


def fmt_count(v):
    return "-" if v is None else f"{v:,}"


def print_servers(servers, verdicts):
    """The figures every server was measured on, with the verdicts on them."""
    if not any(servers.values()):
        return
    head = (f"{'':30} {'quillon':>10} {'nginx':>10} {'node-exp':>10} {'floor':>10}"
            f" {'q/nginx':>8} {'q/node':>8} {'q/floor':>8}  target")
    print(head)
    print("-" * len(head))
    for key, label in ROWS:
        vals = [servers.get(n, {}).get(key) for n in SERVERS]
        if all(v is None for v in vals):
            continue
        ratios = [ratio(vals[0], v) if key != "errors_1000" else None for v in vals[1:]]
        goals = [t["text"] for t in verdicts if t["metric"] == key and t["peer"] in SERVERS]
        print(f"{label:30} " + " ".join(f"{fmt_value(v):>10}" for v in vals) + " "
              + " ".join(f"{fmt_value(r):>8}" for r in ratios) + f"  {'; '.join(goals)}")


def write_results(outdir, results):
    path = os.path.join(outdir, "results.json")
    with open(path, "w") as f:
        json.dump(results, f, indent=2)
    return path


def print_summary(verdicts, elapsed_s, path):
    missed = [t for t in verdicts if not t["met"]]
    for t in missed:
        print(f"missed: {t['stage']} {t['metric']} {t['text']} (value {fmt_value(t['value'])}"
              f"{', reference ' + fmt_value(t['reference']) if t['reference'] is not None else ''})")
    print(f"\n{len(verdicts) - len(missed)} of {len(verdicts)} targets met; "
          f"{elapsed_s:.0f} s; wrote {path}")
