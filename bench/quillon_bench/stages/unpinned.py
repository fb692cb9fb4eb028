"""Nothing pinned: quillon runs a worker per CPU and shares them with wrk, as
on a host where the exporter is one process among many; against the floor
and nginx. Every CPU the run was given, not the harness's own: the harness
keeps itself to the load CPU, and a child would inherit that."""

from ..harness import Server, log, median, wrk
from ..targets import Target, judge_all
from .load import PORTS

SUMMARY = "req/s and p99 with nothing pinned, against the floor and nginx"
NAME = "unpinned"
NAMES = ["quillon", "floor", "nginx"]
TARGETS = [
    Target(NAME, "rps_16_unpinned", "ratio_ge", 1.0, "floor"),
    Target(NAME, "p99_ms_16_unpinned", "ratio_le", 1.5, "floor"),
]


def run(ctx):
    if not ctx.pin:
        return {"skipped": "the run is not pinned, so every stage already is unpinned",
                "targets": []}
    runs = {name: [] for name in NAMES}
    for round_no in range(ctx.args.rounds):
        order = NAMES[round_no % 3:] + NAMES[:round_no % 3]
        for name in order:
            s = Server(name, ctx.argvs[name], PORTS[name], ctx.workdir, ctx.cpus)
            s.start()
            try:
                wrk(PORTS[name], 16, 2, 1, cpu=ctx.cpus)  # warm-up
                r = wrk(PORTS[name], 16, 2, ctx.args.seconds, cpu=ctx.cpus)
            finally:
                s.stop()
            runs[name].append(r)
            log(f"round {round_no + 1} {name} c16 unpinned: {r['rps']:,.0f} req/s "
                f"p99 {r['p99_us']} us errors {r['errors']}")
    figures = {name: {"rps_16_unpinned": median([r["rps"] for r in runs[name]]),
                      "p99_ms_16_unpinned": median([r["p99_us"] for r in runs[name]]) / 1000,
                      "wrk_unpinned": runs[name]}
               for name in NAMES}
    ctx.merge_servers(figures)
    return {"targets": judge_all(TARGETS, figures)}
