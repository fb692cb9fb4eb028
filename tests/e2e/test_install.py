"""`cmake --install` puts every file where the layout promises, under any
prefix, with the settings in /etc only for the system prefix."""
import os
import pathlib
import stat
import subprocess

import pytest

BINARY = os.environ.get("QUILLON_BINARY", "")
BUILD_DIR = pathlib.Path(BINARY).parent if BINARY else pathlib.Path()
SETTINGS = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "quillon.yaml"
UNIT = SETTINGS.parent / "quillon.service"


def files_prefix(system):
    return "usr/" if system else ""

pytestmark = pytest.mark.skipif(not (BUILD_DIR / "cmake_install.cmake").exists(),
                                reason="QUILLON_BINARY is not in a configured build directory")


def install(prefix, destdir=None):
    env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    result = subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 0, result.stdout + result.stderr


def expected_files(usr, etc):
    """Installed files and their modes, by path relative to the root."""
    files = {f"{usr}bin/quillon": 0o755,
             f"{usr}bin/quillon-check": 0o755,
             f"{usr}lib/systemd/system/quillon.service": 0o644,
             f"{usr}lib/systemd/system/quillon.socket": 0o644,
             f"{usr}share/doc/quillon/README.md": 0o644,
             f"{usr}share/doc/quillon/examples/prometheus/prometheus.yml": 0o644,
             f"{usr}share/doc/quillon/examples/prometheus/quillon-alerts.yml": 0o644,
             f"{usr}share/doc/quillon/examples/prometheus/quillon-alerts.test.yml": 0o644,
             f"{usr}share/doc/quillon/examples/prometheus/quillon-node-exporter-names.yml": 0o644,
             f"{usr}share/doc/quillon/examples/prometheus/quillon-node-exporter-names.test.yml":
                 0o644,
             f"{usr}share/doc/quillon/examples/grafana/quillon-dashboard.json": 0o644,
             f"{usr}share/doc/quillon/examples/web-config.yml": 0o644,
             f"{usr}share/doc/quillon/copyright": 0o644,
             f"{usr}share/doc/quillon/changelog.gz": 0o644,
             f"{usr}share/lintian/overrides/quillon": 0o644,
             f"{usr}share/man/man1/quillon.1.gz": 0o644,
             f"{usr}share/man/man1/quillon-check.1.gz": 0o644,
             f"{usr}share/bash-completion/completions/quillon": 0o644,
             f"{usr}share/bash-completion/completions/quillon-check": 0o644,
             f"{usr}share/zsh/vendor-completions/_quillon": 0o644,
             f"{usr}share/zsh/vendor-completions/_quillon-check": 0o644,
             f"{etc}brelkit/quillon.yaml": 0o644}
    return files


@pytest.mark.parametrize("system", [False, True], ids=["own-prefix", "usr-with-destdir"])
def test_install_layout(tmp_path, system):
    if system:
        install("/usr", destdir=tmp_path)
        files = expected_files("usr/", "etc/")
    else:
        install(tmp_path)
        files = expected_files("", "etc/")
    installed = {p.relative_to(tmp_path).as_posix(): stat.S_IMODE(p.stat().st_mode)
                 for p in tmp_path.rglob("*") if p.is_file()}
    assert installed == files
    assert (tmp_path / "etc/brelkit/quillon.yaml").read_text() == SETTINGS.read_text()
    # The unit names the programs and the settings where this install put them.
    unit = (tmp_path / f"{files_prefix(system)}lib/systemd/system/quillon.service").read_text()
    bin_dir, etc_dir = ("/usr/bin", "/etc") if system else (f"{tmp_path}/bin", f"{tmp_path}/etc")
    assert (f"\nExecStartPre={bin_dir}/quillon-check --config {etc_dir}/brelkit/quillon.yaml\n"
            in unit), unit
    assert f"\nExecStart={bin_dir}/quillon --config {etc_dir}/brelkit/quillon.yaml\n" in unit
    packaged = UNIT.read_text()
    if system:
        assert unit == packaged
    else:
        assert "/usr/bin" not in unit and "/etc/brelkit" not in unit.replace(etc_dir, "")
