"""`make memcheck`: a short scripted run under valgrind's memcheck.

Start, a few hundred mixed requests (every kind in traffic.KINDS, on
keep-alive and fresh connections, plus malformed ones), SIGTERM. Fails unless
the process exits 0 and valgrind reports no errors: no invalid reads or
writes, no uses of uninitialised values, nothing definitely or indirectly
lost.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import conftest  # noqa: E402
import traffic  # noqa: E402

REAL_BINARY = os.path.abspath(conftest.BINARY)


class ValgrindExporter(conftest.Exporter):
    @property
    def pid(self):
        deadline = time.time() + 30
        while time.time() < deadline:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
            if children:
                return int(children[0])
            time.sleep(0.05)
        raise RuntimeError("no child")


def main():
    workdir = tempfile.mkdtemp(prefix="quillon-memcheck-")
    log = os.path.join(workdir, "valgrind.log")
    conftest.BINARY = shutil.which("valgrind")
    exporter = ValgrindExporter(workdir)
    try:
        started = time.monotonic()
        exporter.start(args=["--tool=memcheck", "--leak-check=full",
                             "--show-leak-kinds=definite,indirect",
                             "--errors-for-leak-kinds=definite,indirect",
                             "--track-origins=yes", "--error-exitcode=99",
                             f"--log-file={log}", REAL_BINARY], wait=False)
        deadline = time.monotonic() + 120
        while not exporter.port_open() and time.monotonic() < deadline:
            if exporter.proc.poll() is not None:
                raise SystemExit("exporter ended early:\n" + exporter.read_stderr())
            time.sleep(0.2)

        def run():
            counts = {}
            clients = [traffic.Client() for _ in range(4)]
            for i in range(300):
                name, raw = traffic.KINDS[i % len(traffic.KINDS)]
                if i % 25 == 24:
                    traffic.garbage(i)
                    name = "malformed"
                    status = 0
                elif i % 7 == 0:
                    fresh = traffic.Client()
                    status = fresh.send(raw)
                    fresh.close()
                else:
                    status = clients[i % 4].send(raw)
                counts[(name, status)] = counts.get((name, status), 0) + 1
            for c in clients:
                c.close()
            return counts
        counts = exporter.in_netns(run)
        # Let valgrind's own signal machinery see a caught handler first.
        time.sleep(0.5)
        exporter.send_signal(signal.SIGTERM)
        status = exporter.wait(120)
        elapsed = time.monotonic() - started
        report = open(log).read()
        summary = re.search(r"ERROR SUMMARY: (\d+) errors", report)
        leaks = {kind: re.search(kind + r": ([\d,]+) bytes in ([\d,]+) blocks", report)
                 for kind in ("definitely lost", "indirectly lost", "possibly lost",
                              "still reachable")}
        print(f"memcheck run: {sum(counts.values())} requests in {elapsed:.1f} s, exit status {status}")
        for (name, code), n in sorted(counts.items()):
            print(f"  {name:12} {code:3} x{n}")
        for kind, match in leaks.items():
            print(f"  {kind}: " + (f"{match.group(1)} bytes in {match.group(2)} blocks"
                                   if match else "none reported"))
        print("  " + (summary.group(0) if summary else "no error summary"))
        if status != 0 or not summary or summary.group(1) != "0":
            print(report[-6000:])
            print(f"memcheck: FAILED (valgrind log {log})")
            return 1
        print("memcheck: clean")
        return 0
    finally:
        exporter.kill()
        subprocess.run(["umount", "-R", "-l", os.path.join(workdir, "proc")],
                       stderr=subprocess.DEVNULL, check=False)


if __name__ == "__main__":
    sys.exit(main())
