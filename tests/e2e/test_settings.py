"""The settings file (/etc/brelkit/quillon.yaml or --config), seen from outside."""

import os

import pytest

SETTINGS_PATH = "/etc/brelkit/quillon.yaml"
BANNER = 'level=info msg="quillon version: 1.0.0\\n"'


def all_log_lines(exporter):
    """Start-up lines on standard error plus the log file, if there is one."""
    return exporter.read_stderr() + (exporter.log_file() or "")


def test_file_changes_port_and_metrics_path(exporter):
    exporter.start(settings="port: 9100\nmetricsPath: /stats\ntimeout: 5\n")
    assert exporter.port_open(9100)
    assert not exporter.port_open(8080)
    assert exporter.get("/stats", port=9100).status == 200
    assert exporter.get("/metrics", port=9100).status != 200
    assert exporter.stop() == 0
    assert exporter.read_stdout().startswith(
        "Listening and serving quillon on [http://127.0.0.1:9100]\n")
    lines = exporter.read_stderr().splitlines()
    assert lines[:3] == [
        BANNER,
        f'level=info msg="Loaded config file from: {SETTINGS_PATH}"',
        'level=info msg="CommonConfig file loaded"',
    ]


def test_missing_file_keeps_defaults(exporter):
    exporter.start()
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    lines = exporter.read_stderr().splitlines()
    assert lines[:3] == [
        BANNER,
        'level=error msg="Failed to read config file: open /etc/brelkit/quillon.yaml: '
        'no such file or directory"',
        'level=info msg="Use default config"',
    ]
    assert f"{SETTINGS_PATH} file not found" in all_log_lines(exporter)


def test_type_mismatch_keeps_field_and_applies_other_keys(exporter):
    exporter.start(settings='metricsPath: /m\nport: "9100"\n')
    assert exporter.get("/m").status == 200
    assert not exporter.port_open(9100)
    assert exporter.stop() == 0
    lines = exporter.read_stderr().splitlines()
    assert lines[1:3] == [
        'level=error msg="Failed to parse config file: yaml: unmarshal errors:\\n'
        '  line 2: cannot unmarshal !!str `9100` into int64"',
        'level=info msg="Use default config"',
    ]


def test_empty_file_loads_and_unpack_reports_eof(exporter):
    exporter.start(settings="")
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    lines = exporter.read_stderr().splitlines()
    assert lines[1:3] == [
        f'level=info msg="Loaded config file from: {SETTINGS_PATH}"',
        'level=info msg="CommonConfig file loaded"',
    ]
    assert "Failed to unpack config: EOF" in all_log_lines(exporter)


def test_syntax_error_keeps_defaults(exporter):
    exporter.start(settings="port: 9100\nmetricsPath: a: b\n")
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    lines = exporter.read_stderr().splitlines()
    assert lines[1] == ('level=error msg="Failed to parse config file: yaml: line 2: '
                        'mapping values are not allowed in this context"')


def test_billion_laughs_is_refused_and_start_up_goes_on(exporter):
    text = "a0: &a0 {port: 1}\n"
    for i in range(1, 15):
        text += f"a{i}: &a{i} {{<<: [" + ", ".join([f"*a{i - 1}"] * 9) + "]}\n"
    text += "<<: *a14\n"
    exporter.start(settings=text)
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert exporter.read_stderr().splitlines()[1] == (
        'level=error msg="Failed to parse config file: yaml: document contains excessive aliasing"')


@pytest.mark.parametrize("path", ["/", "/favicon.ico", '""'])
def test_metrics_path_that_clashes_with_a_fixed_route_fails_set_up(exporter, path):
    exporter.start(settings=f"metricsPath: {path}\n", wait=False)
    assert exporter.wait(10) == 1
    # By then logging has moved to the file: the error is logged there twice,
    # and the entry prints it once more on standard error.
    log = exporter.log_file()
    assert log.count("SetUp error: invalid metrics path") == 2
    err = exporter.read_stderr()
    assert err.splitlines()[-1].startswith("invalid metrics path ")
    assert exporter.read_stdout() == ""


def test_missing_file_is_reported_in_the_log_file(exporter):
    exporter.start()
    assert exporter.stop() == 0
    log = exporter.log_file()
    assert "[ERROR] " in log and f"]:  {SETTINGS_PATH} file not found\n" in log
    # The default level is debug, so Unpack's debug line is there too.
    debug = [line for line in log.splitlines() if line.startswith("[DEBUG] ")]
    assert len(debug) == 1 and debug[0].endswith("]:  Use default config")


def test_empty_file_gives_eof_in_the_log_file(exporter):
    exporter.start(settings="# nothing yet\n")
    assert exporter.stop() == 0
    lines = exporter.log_file().splitlines()
    at = next(i for i, line in enumerate(lines) if line.endswith("]:  Failed to unpack config: EOF"))
    assert lines[at].startswith("[ERROR] ")
    assert lines[at + 1].startswith("[INFO] ") and lines[at + 1].endswith("]:  Use default config")


def test_exporter_settings_mismatch_is_logged_in_the_log_file(exporter):
    exporter.start(settings="insecure: 1\nscrape_uri: http://localhost/\nport: 8080\n")
    assert exporter.stop() == 0
    assert ("]:  Failed to unpack config: yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!int `1` into bool\n") in exporter.log_file()


@pytest.mark.parametrize("settings", ["log:\n", "---\n", "log: ~\nport: 9100\n"])
def test_emptied_logger_settings_end_start_up(exporter, settings):
    # A null log mapping (or a null document) empties max_size, which the log
    # set-up cannot use: status 1, nothing listens.
    exporter.start(settings=settings, wait=False)
    assert exporter.wait(10) == 1
    err = exporter.read_stderr().splitlines()
    assert err[1:3] == [
        f'level=info msg="Loaded config file from: {SETTINGS_PATH}"',
        'level=info msg="CommonConfig file loaded"',
    ]
    assert err[3].startswith('level=error msg="Parsing log size failed: ')
    assert err[4].startswith('level=error msg="SetUp error: ')
    assert exporter.read_stdout() == ""


@pytest.mark.parametrize("form", ["--config {}", "--config={}", "-c {}", "-c{}"])
def test_config_option_names_the_file(exporter, form):
    path = os.path.join(exporter.workdir, "custom.yaml")
    with open(path, "w") as f:
        f.write("port: 9100\nmetricsPath: /stats\n")
    # The default file exists too and must be ignored.
    exporter.start(args=form.format(path).split(" "), settings="port: 9200\n")
    assert exporter.get("/stats", port=9100).status == 200
    assert exporter.stop() == 0
    assert exporter.read_stderr().splitlines()[1] == (
        f'level=info msg="Loaded config file from: {path}"')


def test_config_option_with_missing_file(exporter):
    path = os.path.join(exporter.workdir, "none.yaml")
    exporter.start(args=["--config", path])
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert exporter.read_stderr().splitlines()[1:3] == [
        f'level=error msg="Failed to read config file: open {path}: no such file or directory"',
        'level=info msg="Use default config"',
    ]
    assert f"]:  {path} file not found\n" in exporter.log_file()


@pytest.mark.parametrize("kind", ["endless device", "FIFO", "too large"])
def test_config_option_naming_what_is_not_a_settings_file(exporter, kind):
    # Read as they were, /dev/zero filled memory until the process aborted and
    # a FIFO blocked the start for ever.
    path = {"endless device": "/dev/zero"}.get(kind, os.path.join(exporter.workdir, "odd.yaml"))
    if kind == "FIFO":
        os.mkfifo(path)
    elif kind == "too large":
        with open(path, "w") as f:
            f.write("#" * (64 * 1024 + 1))
    reason = "larger than 65536 bytes" if kind == "too large" else "not a regular file"
    exporter.start(args=["--config", path])
    assert exporter.get("/metrics").status == 200
    assert exporter.stop() == 0
    assert exporter.read_stderr().splitlines()[1:3] == [
        f'level=error msg="Failed to read config file: read {path}: {reason}"',
        'level=info msg="Use default config"',
    ]
    assert f"]:  Failed to open config file: read {path}: {reason}\n" in exporter.log_file()


OVERRIDE = "]:  Using command-line parameters to override configuration parameters\n"


@pytest.mark.parametrize("args,overridden", [
    (["--scrape_uri", "http://localhost/status"], True),
    (["-s", "http://localhost/status"], True),
    ([], False),
])
def test_scrape_uri_option_overrides_the_file(exporter, args, overridden):
    exporter.start(args=args, settings="scrape_uri: http://file/status\n")
    assert exporter.stop() == 0
    log = exporter.log_file()
    assert (OVERRIDE in log) == overridden
    if overridden:
        line = next(l for l in log.splitlines() if "Using command-line parameters" in l)
        assert line.startswith("[INFO] ")
