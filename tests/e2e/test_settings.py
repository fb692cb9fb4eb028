"""The settings file at /etc/brelkit/quillon.yaml, seen from outside."""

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
