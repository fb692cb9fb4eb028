"""Plain req/s, 16 connections, of quillon with the extended set on, of the
eleven gauges alone and of node-exporter; one server at a time, the order
rotated each round, the median of the rounds kept."""

from ..harness import (METRICS_PATH, NODE_ARGV, NODE_PORT, QUILLON_PORT, Server, http_get, log,
                       median, quillon_argv, wrk)
from ..report import fmt_value
from ..targets import Target

SUMMARY = "req/s with the extended set on, against the eleven and node-exporter"
NAME = "extended"
# Judged: quillon with the extended set on.
TARGETS = [
    Target(NAME, "rps_16_extended", "ratio_ge", 0.6, "quillon"),
    Target(NAME, "rps_16_extended", "ratio_ge", 5, "node_exporter"),
]


def run(ctx):
    args = ctx.args
    cases = {"quillon": (ctx.argvs["quillon"], QUILLON_PORT),
             "quillon_extended": (quillon_argv(ctx.binary, ctx.workdir, extended=True),
                                  QUILLON_PORT),
             "node_exporter": (NODE_ARGV, NODE_PORT)}
    names = list(cases)
    runs = {name: [] for name in names}
    series = {}
    for round_no in range(args.rounds):
        order = names[round_no % 3:] + names[:round_no % 3]
        for name in order:
            argv, port = cases[name]
            s = Server(name, argv, port, ctx.workdir, ctx.server_cpu)
            s.start()
            try:
                _, _, body = http_get(port, METRICS_PATH)
                series[name] = sum(1 for line in body.decode().splitlines()
                                   if line.startswith("node_sockstat_"))
                wrk(port, 16, 2, 1, cpu=ctx.load_cpu)  # warm-up
                r = wrk(port, 16, 2, args.seconds, (), ctx.load_cpu)
            finally:
                s.stop()
            runs[name].append(r["rps"])
            log(f"extended stage round {round_no + 1} {name} ({series[name]} series): "
                f"{r['rps']:,.0f} req/s p99 {r['p99_us']} us errors {r['errors']}")
    rps = {name: median(values) for name, values in runs.items()}
    value = rps["quillon_extended"]
    targets = [t.judge(value, rps[t.peer]) for t in TARGETS]
    return {"rps_16": rps, "rps_16_all": runs, "series": series, "targets": targets}


def show(ext):
    print(f"\n{'extended stage, 16 conns, plain':34} {'req/s':>10} {'series':>7}")
    for name, value in ext["rps_16"].items():
        print(f"{name:34} {fmt_value(value):>10} {ext['series'].get(name, 0):>7}")
    for t in ext["targets"]:
        print(f"quillon_extended / {t['peer']:15} {fmt_value(t['ratio']):>10}  {t['text']}")
