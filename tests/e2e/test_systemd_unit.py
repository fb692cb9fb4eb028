"""The shipped systemd unit is accepted by systemd and stays sandboxed.
The unit's ExecStart names the packaged /usr/bin/quillon; here it is pointed
at the built binary, which is what verify checks for existence."""
import os
import pathlib
import re
import shutil
import signal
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


# systemd.service(5): these signals and exit status 0 end a service cleanly;
# SuccessExitStatus= adds to them.
CLEAN_SIGNALS = {signal.SIGHUP, signal.SIGINT, signal.SIGTERM, signal.SIGPIPE}


def restart_settings(service):
    """The unit's restart policy: Restart= and the three status lists, each a
    set of exit codes (int) and signals (signal.Signals)."""
    def statuses(key):
        found = set()
        for line in re.findall(rf"^{key}=(.*)$", service, re.M):
            for word in line.split():
                found.add(int(word) if word.isdigit() else signal.Signals[word])
        return found
    restart = re.findall(r"^Restart=(.*)$", service, re.M)
    return {"Restart": restart[-1] if restart else "no",
            "SuccessExitStatus": statuses("SuccessExitStatus"),
            "RestartPreventExitStatus": statuses("RestartPreventExitStatus"),
            "RestartForceExitStatus": statuses("RestartForceExitStatus")}


def systemd_restarts(settings, status):
    """Whether systemd restarts a service that ended by itself (not by a stop
    it asked for) with `status`: an exit code, or a signal that killed it."""
    if status in settings["RestartPreventExitStatus"]:
        return False
    if status in settings["RestartForceExitStatus"]:
        return True
    if isinstance(status, signal.Signals):
        clean = status in CLEAN_SIGNALS or status in settings["SuccessExitStatus"]
    else:
        clean = status == 0 or status in settings["SuccessExitStatus"]
    return {"always": True, "on-success": clean, "on-failure": not clean,
            "on-abnormal": isinstance(status, signal.Signals) and not clean,
            "on-abort": isinstance(status, signal.Signals) and not clean,
            "no": False, "on-watchdog": False}[settings["Restart"]]


def ending(exporter, number):
    """How the exporter ended after `number`: its exit code, or the signal."""
    exporter.start()
    exporter.send_signal(number)
    # unshare ends itself with the signal that ended its child.
    code = exporter.wait(10)
    return signal.Signals(-code) if code < 0 else code


# Sent by someone other than systemd: each ends the exporter, and each must
# bring it back. SIGHUP and SIGPIPE are the ones systemd counts as clean.
@pytest.mark.parametrize("number", [signal.SIGHUP, signal.SIGPIPE, signal.SIGUSR1,
                                    signal.SIGUSR2, signal.SIGQUIT, signal.SIGKILL,
                                    signal.SIGTERM, signal.SIGINT], ids=lambda s: s.name)
def test_restarted_after_any_end_systemd_did_not_ask_for(unit, exporter, number):
    status = ending(exporter, number)
    assert systemd_restarts(restart_settings(unit.read_text()), status), \
        f"{number.name} ends the exporter with {status!r} and the unit leaves it dead"


def test_start_up_failure_is_restarted(unit, exporter):
    exporter.start(args=["--port", "nope"])
    status = exporter.wait(10)
    assert status == 1, exporter.read_stderr()
    assert systemd_restarts(restart_settings(unit.read_text()), status)


def test_the_stop_systemd_asks_for_ends_cleanly(unit, exporter):
    service = unit.read_text()
    kill_signal = signal.Signals[re.search(r"^KillSignal=(\S+)$", service, re.M).group(1)]
    # Status 0 or a clean signal: the stop is not logged as a failure.
    status = ending(exporter, kill_signal)
    assert status == 0 or status in CLEAN_SIGNALS
