"""The shipped systemd unit is accepted by systemd and stays sandboxed.
The unit's ExecStart names the packaged /usr/bin/quillon; here it is pointed
at the built binary, which is what verify checks for existence."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

PACKAGING = pathlib.Path(__file__).resolve().parents[2] / "packaging"
UNIT = PACKAGING / "quillon.service"
BINARY = os.environ.get("QUILLON_BINARY", "")

pytestmark = [
    pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                       reason="systemd-analyze (Debian package systemd) is not installed"),
    pytest.mark.skipif(not os.access(BINARY, os.X_OK),
                       reason="QUILLON_BINARY does not name an executable"),
]


@pytest.fixture
def unit(tmp_path):
    text = UNIT.read_text()
    assert "ExecStart=/usr/bin/quillon " in text
    assert "ExecStartPre=/usr/bin/quillon-check " in text
    check = os.path.join(os.path.dirname(BINARY), "quillon-check")
    path = tmp_path / "quillon.service"
    path.write_text(text.replace("ExecStart=/usr/bin/quillon ", f"ExecStart={BINARY} ")
                    .replace("ExecStartPre=/usr/bin/quillon-check ", f"ExecStartPre={check} "))
    # Beside the service it starts.
    shutil.copy(PACKAGING / "quillon.socket", tmp_path / "quillon.socket")
    return path


@pytest.mark.parametrize("name", ["quillon.service", "quillon.socket"])
def test_verify_accepts_unit(unit, name):
    # The manual page is checked by the package test, where it is installed.
    result = subprocess.run(["systemd-analyze", "verify", "--man=no", str(unit.parent / name)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    # Unknown or misspelt directives are only warnings; none is wanted.
    assert result.stderr == "", result.stderr


def test_units_agree_with_the_packaged_settings(unit):
    service = unit.read_text()
    assert "\nType=notify\n" in service and "\nWatchdogSec=30s\n" in service
    # The service never pulls the socket in: it works with and without it.
    assert "quillon.socket" not in service
    settings = (PACKAGING / "quillon.yaml").read_text()
    address = re.search(r"^address: (\S+)$", settings, re.M).group(1)
    port = re.search(r"^port: (\d+)$", settings, re.M).group(1)
    socket_unit = (unit.parent / "quillon.socket").read_text()
    assert re.findall(r"^ListenStream=(.*)$", socket_unit, re.M) == [f"{address}:{port}"]


def test_exposure_stays_low(unit):
    # 2.0 on systemd's 0-10 scale; the unit scores about 1.4.
    result = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20",
                             str(unit)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
