"""Logging to the rotating log file: the switch at set-up, the line format,
rotation under a running process, and a log file that cannot be written."""

import os
import re
import signal

import pytest

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+08:00"
LINE = re.compile(r"^\[([A-Z]+)\] (" + TIME + r")  \[(\S+\.cpp):(\d+)\]:  (.*)$")

# (level, caller path or None when not pinned, message) of a whole run with
# the built-in defaults, ended by SIGTERM. The path is relative to the
# checkout, whichever folder the build ran in.
SERVING_LINES = [
    ("INFO", "src/internal/server/server.cpp", "Server is running on 127.0.0.1:8080"),
]
SETTINGS_LINES = [
    ("ERROR", None, "/etc/brelkit/quillon.yaml file not found"),
    ("DEBUG", None, "Use default config"),
]
RUN_LINES = [
    ("INFO", "src/internal/server/server.cpp", "quillon sucessfully setup. SetUp running."),
    ("INFO", "src/internal/server/server.cpp", "Runing  quillon"),
    ("INFO", "src/pkg/utils/signal.cpp", "service received signal: terminated"),
    ("INFO", "src/internal/server/server.cpp", "Stopping Server"),
    ("INFO", "src/pkg/logger/output.cpp", "Shutting down server..."),
    ("INFO", "src/internal/server/server.cpp", "Server gracefully stopped"),
    ("INFO", "src/exporter.cpp", "Exit exporter server completed"),
]

def expected_run():
    return SERVING_LINES + SETTINGS_LINES + RUN_LINES


def parse(text):
    lines = text.split("\n")
    assert lines[-1] == "", "the file ends with a newline"
    parsed = []
    for line in lines[:-1]:
        match = LINE.match(line)
        assert match, f"not a log line: {line!r}"
        parsed.append((match.group(1), match.group(4), match.group(6)))
    return parsed


def assert_lines(parsed, expected):
    assert [(level, message) for level, _, message in parsed] == \
        [(level, message) for level, _, message in expected]
    for (_, path, _), (_, want, message) in zip(parsed, expected):
        if want is not None:
            assert path == want, (message, path)


def test_whole_run_logs_to_file_at_debug(exporter_factory):
    expected = expected_run()
    exporter = exporter_factory().start(env={"TZ": "CST-8"})
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert_lines(parse(exporter.log_file()), expected)
    # Standard error holds only the start-up phase, never a debug line and
    # nothing written after the switch.
    err = exporter.read_stderr().splitlines()
    assert err[0] == 'level=info msg="quillon version: 1.0.0\\n"'
    assert all(line.startswith("level=") and not line.startswith("level=debug") for line in err)
    assert not any("Server is running" in line for line in err)
    assert sorted(os.listdir(exporter.log_dir)) == ["exporter.log"]


def test_restart_appends_to_existing_file(exporter_factory):
    expected = expected_run()
    exporter = exporter_factory()
    with open(os.path.join(exporter.log_dir, "exporter.log"), "w") as f:
        f.write("earlier line\n")
    exporter.start(env={"TZ": "CST-8"})
    assert exporter.stop() == 0
    text = exporter.log_file()
    assert text.startswith("earlier line\n")
    assert_lines(parse(text[len("earlier line\n"):]), expected)


def test_small_max_size_rotates_every_line(exporter_factory):
    expected = expected_run()
    exporter = exporter_factory().start(
        settings="log:\n  level: debug\n  max_size: 1B\n", env={"TZ": "CST-8"})
    for _ in range(50):
        assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    # Every line but the first went to a fresh file: the current file and
    # the four rotated ones hold the last five lines, newest first.
    names = ["exporter.log"] + [f"exporter.log.{i}" for i in range(1, 5)]
    assert sorted(os.listdir(exporter.log_dir)) == sorted(names)
    for offset, name in enumerate(names):
        assert_lines(parse(exporter.log_file(name)), [expected[-1 - offset]])


def test_missing_log_directory_is_created(exporter_factory):
    exporter = exporter_factory().start(
        settings="log:\n  log_path: /var/log/a/b/quillon.log\n")
    assert exporter.stop() == 0
    path = os.path.join(exporter.log_dir, "a", "b")
    assert os.stat(path).st_mode & 0o777 == 0o755
    assert "Exit exporter server completed" in exporter.log_file("a/b/quillon.log")


def test_unparsable_max_size_fails_set_up(exporter_factory):
    exporter = exporter_factory().start(settings="log:\n  max_size: ten\n", wait=False)
    assert exporter.wait() == 1
    err = exporter.read_stderr().splitlines()
    parse_failures = [line for line in err if "Parsing log size failed: " in line]
    assert len(parse_failures) == 1 and parse_failures[0].startswith("level=error ")
    assert sum("SetUp error: " in line for line in err) == 2
    assert exporter.read_stdout() == ""
    assert os.listdir(exporter.log_dir) == []


@pytest.mark.parametrize("name,setup,reason", [
    ("read-only directory", "mount -o remount,bind,ro /var/log",
     "open /var/log/exporter.log: read-only file system"),
    ("full file system",
     "mount -t tmpfs -o size=4k tmpfs /var/log && "
     "(dd if=/dev/zero of=/var/log/filler bs=4k count=4 2>/dev/null || true)",
     "write /var/log/exporter.log: no space left on device"),
])
def test_unwritable_log_reported_on_stderr_while_serving(exporter_factory, name, setup, reason):
    expected = expected_run()
    exporter = exporter_factory().start(extra_setup=setup)
    for _ in range(5):
        assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    err = exporter.read_stderr().splitlines()
    failures = [line for line in err if line.startswith("Failed to write to log, ")]
    # One report per line that would have been logged; the rest of standard
    # error is the start-up phase.
    assert failures == ["Failed to write to log, " + reason] * len(expected)
    assert all(line.startswith("level=") for line in err if line not in failures)
    assert exporter.read_stdout().endswith("Shutting down server...")
