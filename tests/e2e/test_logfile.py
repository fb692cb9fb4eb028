"""Logging to the rotating log file: the switch at set-up, the line format,
rotation under a running process, and a log file that cannot be written."""

import crypt
import os
import re
import signal
import stat
import time

import pytest

from conftest import wait_for

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?\+08:00"
LINE = re.compile(r"^\[([A-Z]+)\] (" + TIME + r")  \[(\S+\.cpp):(\d+)\]:  (.*)$")

# (level, caller path or None when not pinned, message) of a whole run with
# the built-in defaults, ended by SIGTERM. The caller is an absolute path
# that ends in the module folder and the file; the build fixes its root
# (/build), whichever folder it ran in.
SERVING_LINES = [
    ("INFO", "/build/internal/server/server.cpp", "Server is running on 127.0.0.1:8080"),
]
SETTINGS_LINES = [
    ("ERROR", "/build/internal/exporter/settings_file.cpp", "/etc/brelkit/quillon.yaml file not found"),
    ("DEBUG", None, "Use default config"),
]
RUN_LINES = [
    ("INFO", "/build/internal/server/server.cpp", "quillon sucessfully setup. SetUp running."),
    ("INFO", "/build/internal/server/server.cpp", "Runing  quillon"),
    ("INFO", "/build/pkg/utils/signal.cpp", "service received signal: terminated"),
    ("INFO", "/build/internal/server/server.cpp", "Stopping Server"),
    ("INFO", "/build/pkg/logger/output.cpp", "Shutting down server..."),
    ("INFO", "/build/internal/server/server.cpp", "Server gracefully stopped"),
    ("INFO", "/build/exporter.cpp", "Exit exporter server completed"),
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


def test_second_writer_and_outside_truncation_lose_no_line(exporter_factory):
    # The first instance creates the file; a second one appends to it while
    # the first runs; then the first logs its stop at the file's end, not at
    # its own earlier offset over the second's lines.
    first = exporter_factory().start(env={"TZ": "CST-8"})
    second = exporter_factory()
    second.log_dir = first.log_dir
    second.start(env={"TZ": "CST-8"})
    assert first.stop() == 0
    assert second.stop() == 0
    parsed = parse(first.log_file())
    assert sorted(message for _, _, message in parsed) == \
        sorted(message for _, _, message in expected_run() * 2)

    # Emptied from outside while running: the next line is written at the
    # start, not after a run of NUL bytes up to the old offset.
    exporter = exporter_factory().start(env={"TZ": "CST-8"})
    deadline = time.time() + 10
    while "Runing  quillon" not in (exporter.log_file() or "") and time.time() < deadline:
        time.sleep(0.01)
    open(os.path.join(exporter.log_dir, "exporter.log"), "w").close()
    assert exporter.stop() == 0
    text = exporter.log_file()
    assert "\0" not in text
    assert_lines(parse(text), RUN_LINES[2:])


def test_appends_after_rotation_beside_a_second_writer(exporter_factory):
    # The file a rotation makes is appended to like the first one: a line
    # another writer put in it (a second instance, an operator's echo) is
    # not overwritten from this process's own offset.
    exporter = exporter_factory()
    web = os.path.join(exporter.etc_dir, "web.yml")
    hashed = crypt.crypt("right", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
    with open(web, "w") as f:
        f.write(f"basic_auth_users:\n  prom: {hashed}\n")
    exporter.start(settings="log:\n  max_age: 2s\nweb_config_file: /etc/brelkit/web.yml\n",
                   env={"TZ": "CST-8"})
    time.sleep(2.2)
    # A broken web configuration is logged within a second, into a new file:
    # the first is older than max_age by then.
    with open(web + ".new", "w") as f:
        f.write("basic_auth_users: [\n")
    os.rename(web + ".new", web)
    assert wait_for(lambda: "still serving" in (exporter.log_file() or ""), 5), \
        exporter.log_file()
    assert os.path.exists(os.path.join(exporter.log_dir, "exporter.log.1"))
    other = "a line of another writer\n"
    with open(os.path.join(exporter.log_dir, "exporter.log"), "a") as f:
        f.write(other)
    assert exporter.stop() == 0
    first, found, rest = exporter.log_file().partition(other)
    assert found, exporter.log_file()
    parsed = parse(first + rest)
    assert "still serving the last good version" in parsed[0][2]
    assert_lines(parsed[1:], RUN_LINES[2:])


def _rotation_limits():
    return [("log:\n  log_path: {}\n  max_size: '100'\n"),
            ("log:\n  log_path: {}\n  max_age: 0s\n")]


@pytest.mark.parametrize("settings", _rotation_limits(), ids=["max_size", "max_age"])
def test_link_to_standard_output_is_written_never_rotated(exporter_factory, settings):
    # A link of the test's own, as /dev/stdout is one, never the machine's.
    exporter = exporter_factory()
    link = os.path.join(exporter.log_dir, "stdout")
    os.symlink("/proc/self/fd/1", link)
    exporter.start(settings=settings.format("/var/log/stdout"), env={"TZ": "CST-8"})
    for _ in range(5):
        assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert os.path.islink(link) and os.readlink(link) == "/proc/self/fd/1"
    assert sorted(os.listdir(exporter.log_dir)) == ["stdout"]
    # The settings file exists: no "file not found" lines. Standard output
    # also holds what the program prints there itself, with no newline
    # before the next log line.
    anywhere = re.compile(LINE.pattern.lstrip("^"))
    lines = [line[m.start():] for line in exporter.read_stdout().split("\n")
             if (m := anywhere.search(line))]
    assert_lines(parse("\n".join(lines) + "\n"), SERVING_LINES + RUN_LINES)


def test_fifo_log_path_is_written_never_rotated(exporter_factory):
    import threading
    exporter = exporter_factory()
    fifo = os.path.join(exporter.log_dir, "pipe")
    os.mkfifo(fifo)
    received = []

    def drain():
        with open(fifo, "rb") as f:
            received.append(f.read())
    reader = threading.Thread(target=drain)
    reader.start()
    exporter.start(settings="log:\n  log_path: /var/log/pipe\n  max_size: '100'\n",
                   env={"TZ": "CST-8"})
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    reader.join(10)
    assert not reader.is_alive()
    assert sorted(os.listdir(exporter.log_dir)) == ["pipe"]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert_lines(parse(received[0].decode()), SERVING_LINES + RUN_LINES)
