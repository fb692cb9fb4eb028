"""`make soak`: mixed traffic for SOAK_SECONDS (default 120), then figures.

Four keep-alive clients and one client on fresh connections send every kind
of request in traffic.KINDS, with a malformed one now and then; a second
exporter with the rate limit on is scraped beside it when the binary has that
option. VmRSS is sampled every few seconds; after the first fifth (warm-up) it
must stay flat: the highest later sample may exceed the one at the end of
warm-up by at most 2 MiB. The log file runs with a small max_size so that
start-up alone rotates it; the rotated files are counted.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
import conftest  # noqa: E402
import traffic  # noqa: E402

SECONDS = float(os.environ.get("SOAK_SECONDS", "120"))
SETTINGS = "log:\n  max_size: 300B\n  level: debug\n"


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def has_option(name):
    # In a throwaway network namespace: a binary without the option parser
    # would start serving instead of printing help.
    out = subprocess.run(["unshare", "--net", "timeout", "5", conftest.BINARY, "--help"],
                         capture_output=True, text=True, timeout=10)
    return name in out.stdout + out.stderr


def worker(stop, counts, lock, fresh, port=8080):
    client = traffic.Client(port)
    i = 0
    while not stop.is_set():
        name, raw = traffic.KINDS[i % len(traffic.KINDS)]
        try:
            if fresh and i % 50 == 49:
                traffic.garbage(i)
                name, status = "malformed", 0
            elif fresh:
                one = traffic.Client(port)
                status = one.send(raw)
                one.close()
            else:
                status = client.send(raw)
        except OSError:
            name, status = name, -1
        with lock:
            counts[(name, status)] = counts.get((name, status), 0) + 1
        i += 1
    client.close()


def limited_worker(stop, counts, lock):
    client = traffic.Client()
    while not stop.is_set():
        status = client.send(traffic.KINDS[0][1])
        with lock:
            counts[("rate-limited run", status)] = counts.get(("rate-limited run", status), 0) + 1
        time.sleep(0.005)
    client.close()


def main():
    dirs = []

    def make():
        d = tempfile.mkdtemp(prefix="quillon-soak-")
        dirs.append(d)
        return conftest.Exporter(d)
    main_exporter = make()
    limited = None
    try:
        main_exporter.start(settings=SETTINGS)
        pid = main_exporter.pid
        if has_option("use_ratelimit"):
            limited = make()
            limited.start(args=["--use_ratelimit", "--rate_limit_size=20",
                                "--rate_limit_interval=1s"])
        stop = threading.Event()
        counts, lock = {}, threading.Lock()
        threads = [threading.Thread(target=main_exporter.in_netns,
                                    args=(worker, stop, counts, lock, n == 4))
                   for n in range(5)]
        if limited is not None:
            threads.append(threading.Thread(target=limited.in_netns,
                                            args=(limited_worker, stop, counts, lock)))
        started = time.monotonic()
        for t in threads:
            t.start()
        samples = []
        while time.monotonic() - started < SECONDS:
            time.sleep(min(5, SECONDS / 24))
            samples.append((time.monotonic() - started, rss_kib(pid)))
        stop.set()
        for t in threads:
            t.join(30)
        elapsed = time.monotonic() - started
        status = main_exporter.stop()
        if limited is not None:
            limited.stop()

        total = sum(counts.values())
        print(f"soak: {total} requests in {elapsed:.0f} s ({total / elapsed:.0f}/s), "
              f"exit status {status}")
        for (name, code), n in sorted(counts.items()):
            print(f"  {name:16} {code:4} x{n}")
        warm = [s for s in samples if s[0] <= SECONDS / 5] or samples[:1]
        after = [s for s in samples if s[0] > SECONDS / 5]
        base = warm[-1][1]
        peak = max(v for _, v in after) if after else base
        print("  VmRSS KiB: " + " ".join(f"{t:.0f}s:{v}" for t, v in samples))
        print(f"  after warm-up {base} KiB, highest later {peak} KiB, end {samples[-1][1]} KiB")
        rotated = sorted(n for n in os.listdir(main_exporter.log_dir) if n.startswith("exporter.log"))
        print(f"  log files: {rotated}")
        failures = []
        if status != 0:
            failures.append(f"exit status {status}")
        if peak - base > 2048:
            failures.append(f"VmRSS grew by {peak - base} KiB after warm-up")
        bad = sum(n for (name, code), n in counts.items()
                  if code == -1 or (name != "malformed" and code >= 500))
        if bad:
            failures.append(f"{bad} requests failed")
        print("soak: " + ("FAILED: " + "; ".join(failures) if failures else "ok"))
        return 1 if failures else 0
    finally:
        for e in (main_exporter, limited):
            if e is not None:
                e.kill()
        for d in dirs:
            subprocess.run(["umount", "-R", "-l", os.path.join(d, "proc")],
                           stderr=subprocess.DEVNULL, check=False)
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
