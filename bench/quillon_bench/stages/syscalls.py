"""System calls per keep-alive scrape: strace -c over a run of scrapes on one
connection, quillon against the floor."""

import os
import signal
import subprocess
import time

from ..harness import FLOOR_PORT, QUILLON_PORT, STRACE_SCRAPES, Server, log, scrape_n
from ..targets import Target, judge_all

SUMMARY = "system calls per keep-alive scrape, against the floor"
NAME = "syscalls"
TARGETS = [Target(NAME, "syscalls_per_scrape", "plus_le", 1, "floor")]


def strace_per_scrape(server, port, workdir):
    """strace -c over STRACE_SCRAPES scrapes on one keep-alive connection of
    the running server: calls per scrape by name, and the table."""
    out = os.path.join(workdir, f"strace.{server.name}")
    # -f with -p follows every thread of the process.
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(server.proc.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)  # attached
        scrape_n(port, STRACE_SCRAPES)
        time.sleep(0.2)
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(30)
    calls = {}
    with open(out) as f:
        table = f.read()
    for line in table.splitlines():
        fields = line.split()
        # "% time seconds usecs/call calls [errors] syscall"
        if len(fields) >= 5 and fields[-1] != "total" and fields[0][0].isdigit():
            calls[fields[-1]] = int(fields[3]) / STRACE_SCRAPES
    return {"per_scrape": sum(calls.values()), "calls": calls, "table": table}

def run(ctx):
    figures, tables = {}, {}
    for name, port in (("quillon", QUILLON_PORT), ("floor", FLOOR_PORT)):
        s = Server(name, ctx.argvs[name], port, ctx.workdir, ctx.server_cpu)
        s.start()
        try:
            traced = strace_per_scrape(s, port, ctx.workdir)
        finally:
            s.stop()
        figures[name] = {"syscalls_per_scrape": traced["per_scrape"]}
        tables[name] = traced
        log(f"{name}: {traced['per_scrape']:.2f} system calls per scrape "
            f"({', '.join(f'{k} {v:.2f}' for k, v in sorted(traced['calls'].items()))})")
    ctx.merge_servers(figures)
    return {"figures": figures, "strace": tables, "targets": judge_all(TARGETS, figures)}


def show(stage):
    for name, traced in stage["strace"].items():
        print(f"\nstrace -c -f over {STRACE_SCRAPES} keep-alive scrapes, {name}:")
        print(traced["table"].rstrip())
