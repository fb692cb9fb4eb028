"""quillon-check, the installed binary: every problem of a settings file and
its web configuration on a line of its own, status 0 or 1, and the files the
package ships pass."""
import os
import pathlib
import subprocess

import pytest

BINARY = os.environ.get("QUILLON_BINARY", "")
CHECK = os.path.join(os.path.dirname(BINARY), "quillon-check")
ROOT = pathlib.Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(not os.access(CHECK, os.X_OK),
                                reason="no quillon-check beside QUILLON_BINARY")


def check(*args):
    return subprocess.run([CHECK, *args], capture_output=True, text=True, timeout=30)


def test_three_mistakes_one_line_each(tmp_path):
    settings = tmp_path / "quillon.yaml"
    settings.write_text("extended_sockstats: true\nport: \"19132\"\nlog:\n  levle: debug\n")
    result = check("--config", str(settings))
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        f'{settings}:1: unknown key "extended_sockstats", ignored; did you mean '
        '"extended_sockstat"?',
        f"{settings}:2: cannot unmarshal !!str `19132` into int64",
        f'{settings}:4: unknown key "log.levle", ignored; did you mean "level"?',
    ]


@pytest.mark.parametrize("path", ["packaging/quillon.yaml", "deploy/image/quillon.yaml",
                                  "deploy/kubernetes/base/quillon.yaml"])
def test_shipped_settings_pass(path):
    result = check(f"--config={ROOT / path}")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == f"{ROOT / path}: ok\n"


def test_web_configuration_problems_name_their_file(tmp_path):
    web = tmp_path / "web.yml"
    web.write_text("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                   "  certfile: x\n")
    settings = tmp_path / "quillon.yaml"
    settings.write_text(f"web_config_file: {web}\n")
    result = check("-c", str(settings))
    assert result.returncode == 1
    assert result.stderr == f'{web}:4: unknown key "certfile" in tls_server_config\n'
    web.write_text("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
    result = check("-c", str(settings))
    assert result.returncode == 1
    assert result.stderr == (f"{web}: tls_server_config: cert_file: open {tmp_path}/server.crt: "
                             "no such file or directory\n")


def expired_certificate(folder):
    """A self-signed certificate valid through 2024 only, and its key: openssl
    ca is the one command of OpenSSL 3.0 that takes fixed dates."""
    (folder / "ca.cnf").write_text("[ca]\ndefault_ca = d\n[d]\ndatabase = index.txt\n"
                                   "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
                                   "policy = p\n[p]\ncommonName = supplied\n")
    (folder / "index.txt").write_text("")
    (folder / "serial").write_text("01\n")
    key, cert = folder / "server.key", folder / "server.crt"
    for command in (["req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                     "-nodes", "-keyout", key, "-out", folder / "server.csr", "-subj", "/CN=old"],
                    ["ca", "-batch", "-notext", "-config", folder / "ca.cnf", "-selfsign",
                     "-keyfile", key, "-in", folder / "server.csr", "-out", cert,
                     "-startdate", "20240101000000Z", "-enddate", "20250101000000Z"]):
        subprocess.run(["openssl", *map(str, command)], check=True, capture_output=True,
                       timeout=60, cwd=folder)
    return cert


def test_an_expired_certificate_fails(tmp_path):
    cert = expired_certificate(tmp_path)
    web = tmp_path / "web.yml"
    web.write_text("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n")
    settings = tmp_path / "quillon.yaml"
    settings.write_text(f"web_config_file: {web}\n")
    result = check("-c", str(settings))
    assert result.returncode == 1
    assert result.stderr == (f'{cert}: certificate "CN = old": expired on 2025-01-01 00:00:00 UTC\n')


@pytest.mark.parametrize("args,status", [(["--help"], 0), (["-h"], 0), (["--bogus"], 1),
                                         (["--config"], 1)])
def test_command_line(args, status):
    result = check(*args)
    assert result.returncode == status
    out = result.stdout if status == 0 else result.stderr
    assert "usage: quillon-check [--config FILE]" in out


def test_unreadable_settings_file(tmp_path):
    result = check("--config", str(tmp_path / "absent.yaml"))
    assert result.returncode == 1
    assert result.stderr == (f"{tmp_path}/absent.yaml: open {tmp_path}/absent.yaml: "
                             "no such file or directory\n")
