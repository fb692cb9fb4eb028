"""The Google Benchmark microbenchmarks, when their binary is given."""

import json
import os
import subprocess
import sys

from ..harness import cpu_list
from ..report import fmt_value

SUMMARY = "the Google Benchmark microbenchmarks (--micro)"
NAME = "micro"
TARGETS = []


def run_micro(binary, outdir, min_time, cpu):
    out = os.path.join(outdir, "micro.json")
    argv = [binary, "--benchmark_format=console", f"--benchmark_out={out}",
            "--benchmark_out_format=json", f"--benchmark_min_time={min_time}"]
    if cpu is not None:
        argv = ["taskset", "-c", cpu_list(cpu)] + argv
    subprocess.run(argv, check=True, timeout=240, stdout=sys.stderr)
    with open(out) as f:
        data = json.load(f)
    skip = {"family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
            "repetition_index", "threads"}
    return [{k: v for k, v in b.items() if k not in skip} for b in data["benchmarks"]]

def show(micro):
    print(f"\n{'microbenchmark':34} {'ns/call':>10} {'allocs':>8} {'alloc B':>9} {'out B':>7}")
    for b in micro["benchmarks"]:
        size = b.get("body_bytes", b.get("out_bytes"))
        print(f"{b['name']:34} {b['cpu_time']:>10,.0f} {b.get('allocs', 0):>8.1f} "
              f"{b.get('alloc_bytes', 0):>9,.0f} {fmt_value(size):>7}")

def run(ctx):
    if not ctx.args.micro:
        return {"skipped": "no --micro binary given", "benchmarks": [], "targets": []}
    min_time = 0.05 if ctx.args.quick else 0.2
    return {"benchmarks": run_micro(ctx.args.micro, ctx.args.out, min_time, ctx.load_cpu),
            "targets": []}
