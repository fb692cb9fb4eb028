"""Per-namespace socket statistics: a scrape with 100 namespaces against a
reader of only their sockstat files, with a tenth of the processes changed,
against the per-socket way, memory with 1,000 namespaces, and the key off
against a build of main. The measuring lives in bench/netns_bench.py, which
also runs alone."""

import importlib.util
import os
import subprocess

from ..harness import HERE, log
from ..targets import Target

SUMMARY = "per-namespace series: cost per scrape, against the per-socket way, memory"
NAME = "netns"
# Each figure is already a ratio or a growth, measured in the same run.
TARGETS = [
    Target(NAME, "scrape_over_sockstat_reads", "le", 1.5),
    Target(NAME, "scrape_changed_over_sockstat_reads", "le", 2.0),
    Target(NAME, "pertcp_over_scrape", "ge", 100),
    Target(NAME, "rss_kib_above_off_plain", "le", 2048),
    Target(NAME, "rss_kib_above_off_pods", "le", 2048),
    Target(NAME, "callgrind_off_over_main", "le", 1.02),
]


def measurer():
    path = os.path.join(HERE, "netns_bench.py")
    module_spec = importlib.util.spec_from_file_location("netns_bench", path)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


def run(ctx):
    main_binary = os.path.abspath(ctx.args.main_binary) if ctx.args.main_binary else None
    try:
        figures = measurer().stage(ctx.binary, main_binary, ctx.args.quick,
                                   "callgrind" not in ctx.args.chosen)["figures"]
    except (subprocess.CalledProcessError, OSError) as e:
        raise RuntimeError(str(e)) from e
    log(f"per-namespace stage: {figures}")
    return {"figures": figures,
            "targets": [t.judge(figures.get(t.metric)) for t in TARGETS]}


def show(stage):
    print(f"\n{'per-namespace stage':44} {'value':>12}  target")
    for t in stage["targets"]:
        value = "-" if t["value"] is None else f"{t['value']:.3f}"
        print(f"{t['metric']:44} {value:>12}  {t['text']}")
    for key, value in stage["figures"].items():
        print(f"  {key:42} {value:,.1f}" if isinstance(value, float) else f"  {key:42} {value}")
