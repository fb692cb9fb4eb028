"""quillon's instructions per keep-alive scrape under callgrind, plain and
with gzip: the difference of a long and a short run, so start-up and stop
cancel out. No target: the figure is compared across commits."""

import os

from ..harness import GZIP, QUILLON_PORT, Server, scrape_n

SUMMARY = "instructions per keep-alive scrape (no target; compare across commits)"
NAME = "callgrind"
TARGETS = []


def callgrind_total(path):
    total = None
    with open(path) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"no totals in {path}")
    return total

def callgrind_per_scrape(argv, workdir, low, high, headers=()):
    """Instructions per scrape: the difference of two runs with `low` and
    `high` scrapes, so start-up and shutdown cancel out."""
    totals = {}
    for n in (low, high):
        out = os.path.join(workdir, f"callgrind.{'gzip' if headers else 'plain'}.{n}")
        server = Server("callgrind", ["valgrind", "--tool=callgrind", "--quiet",
                                      f"--callgrind-out-file={out}", *argv],
                        QUILLON_PORT, workdir, None)
        try:
            server.start()  # its one successful probe is a scrape in both runs
            scrape_n(QUILLON_PORT, n, headers)
        finally:
            server.stop()
        totals[n] = callgrind_total(out)
    return {"scrapes": [low, high], "instructions": [totals[low], totals[high]],
            "per_scrape": (totals[high] - totals[low]) / (high - low)}

def run(ctx):
    low = max(1, ctx.args.scrapes // 10)
    argv = ctx.argvs["quillon"]
    return {"plain": callgrind_per_scrape(argv, ctx.workdir, low, ctx.args.scrapes),
            "gzip": callgrind_per_scrape(argv, ctx.workdir, low, ctx.args.scrapes, (GZIP,)),
            "targets": []}


def show(cg):
    for coding in ("plain", "gzip"):
        r = cg[coding]
        print(f"{'instructions/scrape, ' + coding:30} {r['per_scrape']:>10,.0f}  (callgrind, "
              f"{r['scrapes'][1]} - {r['scrapes'][0]} scrapes)")
