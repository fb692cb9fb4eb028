"""bench/run's command line: which stages to run, the shared set-up, and the
one report."""

import argparse
import os
import shutil
import sys
import tempfile
import time

from . import harness, report, stages
from .harness import (METRICS_PATH, NODE_ARGV, QUILLON_PORT, ROOT,
                      Server, build_floor, enter_namespace, http_get, log, nginx_argv,
                      prepare_namespace, quillon_argv, raise_fd_limit, set_priority)

DOC = """Load benchmark: quillon against nginx, prometheus-node-exporter and the
floor, on loopback only, in private network and mount namespaces (it
re-executes itself under unshare; needs root). Stages, in order:
""" + "\n".join(f"  {s.NAME:10} {s.SUMMARY}" for s in stages.ALL) + """
It asserts nothing about timing: the table says which targets were met in
this run, on this machine."""

MEMORY_CONNECTIONS = 10000


class Context:
    """What the stages share: the run's options, the set-up, and the figures
    per server that several stages add to."""

    def __init__(self, args, binary, workdir, cpus, pin, server_cpu, load_cpu, argvs):
        self.args, self.binary, self.workdir = args, binary, workdir
        self.cpus, self.pin, self.server_cpu, self.load_cpu = cpus, pin, server_cpu, load_cpu
        self.argvs = argvs
        self.servers = {name: {} for name in report.SERVERS}

    def merge_servers(self, figures):
        for name, values in figures.items():
            self.servers.setdefault(name, {}).update(values)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=DOC,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "quillon"))
    parser.add_argument("--micro", help="microbenchmark binary to run as well")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "bench"))
    parser.add_argument("--stages", help="comma-separated stages to run (default: all): "
                        + ",".join(stages.BY_NAME))
    parser.add_argument("--skip", default="", help="comma-separated stages to leave out")
    parser.add_argument("--seconds", type=int, default=4, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=3,
                        help="rounds of the 16- and 1-connection runs; the median is kept")
    parser.add_argument("--starts", type=int, default=7, help="starts timed per server")
    parser.add_argument("--scrapes", type=int, default=1000,
                        help="callgrind: scrapes of the longer run (the shorter has a tenth)")
    parser.add_argument("--no-pin", action="store_true",
                        help="do not pin the servers and wrk to separate cores")
    parser.add_argument("--nice", type=int, default=-20,
                        help="niceness of the run and everything it starts; the default keeps "
                             "other work on the machine from skewing one server's figures")
    parser.add_argument("--main-binary",
                        help="a build of main, for the netns stage's key-off instructions")
    parser.add_argument("--quick", action="store_true", help="short runs, to try the harness")
    # The older spellings, kept for scripts and notes that use them.
    for name in ("tls", "memory", "extended", "netns"):
        parser.add_argument(f"--{name}-only", action="append_const", const=name, dest="only",
                            help=f"the same as --stages {name}")
        parser.add_argument(f"--no-{name}", action="append_const", const=name, dest="skipped",
                            help=f"the same as --skip {name}")
    parser.add_argument("--no-callgrind", action="append_const", const="callgrind", dest="skipped")
    args = parser.parse_args(argv)
    chosen = args.stages.split(",") if args.stages else list(stages.BY_NAME)
    if args.only:
        chosen = args.only
    skipped = set(filter(None, args.skip.split(","))) | set(args.skipped or ())
    unknown = [s for s in [*chosen, *skipped] if s not in stages.BY_NAME]
    if unknown:
        parser.error(f"unknown stage {unknown[0]!r}; the stages are {', '.join(stages.BY_NAME)}")
    args.chosen = [s for s in stages.BY_NAME if s in chosen and s not in skipped]
    if args.quick:
        args.seconds, args.rounds, args.starts, args.scrapes = 1, 1, 3, 200
    return args


def main():
    args = parse_args(sys.argv[1:])
    enter_namespace(sys.argv[1:])
    started = time.monotonic()
    if args.nice:
        set_priority(args.nice)
    binary = os.path.abspath(args.binary)
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="quillon-bench-")
    os.chmod(workdir, 0o755)  # nginx's worker runs as www-data
    try:
        run(args, binary, workdir, started)
    finally:
        import subprocess
        subprocess.run(["umount", "-l", "/var/log"], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(workdir, ignore_errors=True)


def set_up(args, binary, workdir):
    prepare_namespace(workdir)
    raise_fd_limit(2 * MEMORY_CONNECTIONS + 200)
    cpus = sorted(os.sched_getaffinity(0))
    pin = not args.no_pin and len(cpus) >= 2
    server_cpu, load_cpu = (cpus[0], cpus[1]) if pin else (None, None)
    if pin:
        # The harness's own polling and clients stay off the server's core.
        os.sched_setaffinity(0, {load_cpu})
    argvs = {"quillon": quillon_argv(binary, workdir), "node_exporter": NODE_ARGV,
             "floor": [build_floor(workdir), str(harness.FLOOR_PORT)]}
    # The nginx file holds the bytes of one quillon scrape.
    q = Server("quillon", argvs["quillon"], QUILLON_PORT, workdir, server_cpu)
    q.start()
    status, headers, body = http_get(QUILLON_PORT, METRICS_PATH)
    q.stop()
    if status != 200:
        sys.exit(f"quillon answered {status} on {METRICS_PATH}")
    content_type = headers.get("content-type", "text/plain")
    argvs["nginx"] = nginx_argv(workdir, body, content_type)
    # Room for the memory stage's connections, in a run of its own.
    argvs["nginx_memory"] = nginx_argv(workdir, body, content_type, MEMORY_CONNECTIONS + 1024,
                                       "nginx-memory")
    log(f"quillon scrape body: {len(body)} bytes")
    return Context(args, binary, workdir, cpus, pin, server_cpu, load_cpu, argvs), len(body)


def run(args, binary, workdir, started):
    ctx, body_bytes = set_up(args, binary, workdir)
    results = {"command": sys.argv, "stages": args.chosen,
               "settings": {"seconds": args.seconds, "rounds": args.rounds, "starts": args.starts,
                            "pinned": ctx.pin, "nice": args.nice, "server_cpu": ctx.server_cpu,
                            "load_cpu": ctx.load_cpu, "quillon_argv": ctx.argvs["quillon"],
                            "node_exporter_argv": NODE_ARGV, "nginx_argv": ctx.argvs["nginx"],
                            "scrape_body_bytes": body_bytes},
               "machine": {"cpus": os.cpu_count(), "kernel": os.uname().release}}
    verdicts = []
    for name in args.chosen:
        stage = stages.BY_NAME[name]
        try:
            outcome = stage.run(ctx)
        except RuntimeError as e:
            # The other stages' figures still stand; a stage that could not
            # measure has all its targets missed, never met.
            log(f"{name} stage failed: {e}")
            outcome = {"error": str(e),
                       "targets": [t.judge(None) for t in stage.TARGETS]}
        results[name] = outcome
        verdicts += outcome["targets"]
    results["servers"] = ctx.servers
    results["targets"] = verdicts
    results["elapsed_s"] = time.monotonic() - started
    path = report.write_results(args.out, results)
    print()
    report.print_servers(ctx.servers, verdicts)
    for name in args.chosen:
        outcome = results[name]
        if outcome.get("error"):
            print(f"\n{name} stage failed, no figures: {outcome['error']}")
        elif outcome.get("skipped"):
            print(f"\n{name} stage skipped: {outcome['skipped']}")
        elif hasattr(stages.BY_NAME[name], "show"):
            stages.BY_NAME[name].show(outcome)
    report.print_summary(verdicts, results["elapsed_s"], path)
