"""The command line as the process shows it: help and errors on its streams,
exit statuses, argument files, and the rate limit on the metrics route."""

import os

import pytest

BANNER = 'level=info msg="quillon version: 1.0.0\\n"\n'

USAGE_80 = (
    "usage: quillon [<flags>]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                    Show context-sensitive help (also try\n"
    "                                --help-long and --help-man).\n"
    "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
    "      --insecure                Ignore server certificate if using https,\n"
    "                                Default: false.\n"
    '  -c, --config="/etc/brelkit/quillon.yaml"  \n'
    "                                Configuration file\n"
    "      --rate_limit_interval=1s  rate limit interval\n"
    "      --rate_limit_size=100     rate limit size\n"
    "      --use_ratelimit           use rate limit\n"
    "\n"
)

VISIBLE_LONG = ("--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n"
                "--rate_limit_size\n--use_ratelimit")


def run_to_end(exporter, args, env=None):
    exporter.start(args=args, wait=False, env=env)
    status = exporter.wait(timeout=10)
    return status, exporter.read_stdout(), exporter.read_stderr()


@pytest.mark.parametrize("args", [["--help"], ["-h"], ["--insecure", "-h"],
                                  ["--rate_limit_size=abc", "--help"]])
def test_help_on_stderr_byte_for_byte(exporter, args):
    status, out, err = run_to_end(exporter, args)
    assert status == 0
    assert out == ""
    assert err == BANNER + USAGE_80


def test_help_wraps_to_columns(exporter):
    status, _, err = run_to_end(exporter, ["--help"], env={"COLUMNS": "60"})
    assert status == 0
    assert ("  -h, --help                    Show context-sensitive help\n"
            "                                (also try --help-long and\n"
            "                                --help-man).\n") in err


def test_help_ignores_columns_that_are_not_a_number(exporter):
    status, _, err = run_to_end(exporter, ["--help"], env={"COLUMNS": "wide"})
    assert status == 0
    assert err == BANNER + USAGE_80


@pytest.mark.parametrize("args,message", [
    (["--bogus"], "unknown long flag '--bogus'"),
    (["--help", "--bogus"], "unknown long flag '--bogus'"),
    (["--version"], "unknown long flag '--version'"),
    (["foo"], "unexpected foo"),
    (["--insecure=false"], "unexpected false"),
    (["--use_ratelimit", "--use_ratelimit"], "flag 'use_ratelimit' cannot be repeated"),
    (["--rate_limit_size", "-5"], "expected argument for flag '--rate_limit_size'"),
    (["--rate_limit_interval", "5"], 'time: missing unit in duration "5"'),
])
def test_bad_command_line_exits_one(exporter, args, message):
    status, out, err = run_to_end(exporter, args)
    assert status == 1
    assert out == ""
    assert err == BANNER + f"quillon: error: {message}, try --help\n"


def test_builtin_outputs_on_stdout(exporter_factory):
    status, out, err = run_to_end(exporter_factory(), ["--help-long"])
    assert (status, out, err) == (0, USAGE_80, BANNER)

    status, out, _ = run_to_end(exporter_factory(), ["--help-man"])
    assert status == 0
    assert out.startswith('.TH quillon 1  ""\n.SH "NAME"\nquillon\n')
    assert out.count(".TP\n") == 8  # the synopsis and seven visible options
    assert "help-long" not in out.replace("--help-long and --help-man", "")

    status, out, _ = run_to_end(exporter_factory(), ["--completion-script-bash"])
    assert status == 0
    assert out.endswith("complete -F _quillon_bash_autocomplete quillon\n\n")

    status, out, _ = run_to_end(exporter_factory(), ["--completion-bash", "--con"])
    assert (status, out) == (0, VISIBLE_LONG)

    status, out, _ = run_to_end(exporter_factory(), ["--completion-bash", "--config"])
    assert (status, out) == (0, "")


def test_argument_file_that_names_itself_is_refused(exporter):
    path = os.path.join(exporter.workdir, "self.args")
    with open(path, "w") as f:
        f.write(f"# expands into itself\n@{path}\n")
    status, out, err = run_to_end(exporter, [f"@{path}"])
    assert status == 1
    assert err == BANNER + (f'quillon: error: failed to read arguments from "{path}": argument '
                            "files nested more than 64 deep, try --help\n")


def assert_limited(exporter, passes):
    for i in range(passes):
        reply = exporter.get("/metrics")
        assert reply.status == 200, f"request {i + 1}"
    refused = exporter.get("/metrics")
    assert refused.status == 429
    assert refused.body == b"rate limited"
    assert refused.header("Content-Type") == "text/html"
    # Other routes never take tokens and are never refused.
    for path in ("/", "/favicon.ico", "/", "/"):
        assert exporter.get(path).status != 429
    assert exporter.get("/metrics").status == 429


def test_rate_limited_run(exporter):
    exporter.start(args=["--use_ratelimit", "--rate_limit_size", "3",
                         "--rate_limit_interval", "1h"])
    assert_limited(exporter, 3)
    assert exporter.stop() == 0
    # At the default level debug the option values reach the log file.
    log = exporter.log_file()
    assert "ratelimit middleware init\n" in log
    assert "ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3" in log


def test_rate_limit_from_argument_file(exporter):
    path = os.path.join(exporter.workdir, "limit.args")
    with open(path, "wb") as f:
        f.write(b"# one request an hour\r\n--use_ratelimit\r\n--rate_limit_size\r\n1\r\n"
                b"--rate_limit_interval=1h\r\n")
    exporter.start(args=[f"@{path}"])
    assert_limited(exporter, 1)
    assert exporter.stop() == 0


def test_rate_limit_off_by_default(exporter):
    exporter.start(args=["--rate_limit_size", "0"])
    for _ in range(5):
        assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    logs = exporter.read_stderr() + (exporter.log_file() or "")
    assert "ratelimit" not in logs


@pytest.mark.parametrize("args,reason", [
    (["--rate_limit_size", "0"], "limit must be greater than zero"),
    (["--rate_limit_size=-1", "--rate_limit_interval", "0s"], "limit must be greater than zero"),
    (["--rate_limit_interval", "0s"], "invalid limit"),
])
def test_unbuildable_limiter_lets_requests_pass(exporter, args, reason):
    exporter.start(args=["--use_ratelimit", *args])
    for _ in range(3):
        assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    logs = exporter.read_stderr() + (exporter.log_file() or "")
    assert f"ratelimit middleware init error: {reason}" in logs
    assert "ratelimit middleware init" in logs.replace(
        f"ratelimit middleware init error: {reason}", "")


def test_checks_after_parsing_warn_and_go_on(exporter):
    exporter.start(args=["--insecure", "-s", "ftp://example.com/x"])
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    err = exporter.read_stderr()
    assert ('level=warning msg="Invalid scrape uri: unsupported scheme: ftp"\n'
            'level=warning msg="Use default scrape uri: "\n'
            'level=warning msg="Insecure mode enabled, this is not recommended for production '
            'use."\n') in err
