"""The Debian package: built with cpack from the build directory, installed on
this machine, run as the service would run it, and purged without a trace.
Needs root and the dpkg tools; the package is installed for real, so runs of
this test on one machine take turns, and a machine that already has quillon
installed, its settings file or its user is left alone."""
import contextlib
import fcntl
import grp
import os
import pathlib
import pwd
import re
import shlex
import shutil
import signal
import subprocess
import time

import pytest

from conftest import wait_for

BINARY = os.environ.get("QUILLON_BINARY", "")
BUILD_DIR = pathlib.Path(BINARY).parent if BINARY else pathlib.Path()
SETTINGS = "/etc/brelkit/quillon.yaml"
UNIT = "/usr/lib/systemd/system/quillon.service"
SOCKET_UNIT = "/usr/lib/systemd/system/quillon.socket"
GAUGES = ["sockets_used", "tcp_inuse", "tcp_orphan", "tcp_tw", "tcp_alloc", "tcp_mem",
          "udp_inuse", "udp_mem", "raw_inuse", "frag_inuse", "frag_memory"]
REQUIRED_TOOLS = ["cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "readelf", "unshare", "nsenter",
                  "setpriv", "ip", "curl", "adduser"]

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="installing a package needs root"),
    pytest.mark.skipif(any(shutil.which(t) is None for t in REQUIRED_TOOLS),
                       reason="needs " + ", ".join(REQUIRED_TOOLS) + " (dpkg-dev, util-linux, iproute2)"),
    pytest.mark.skipif(not (BUILD_DIR / "CPackConfig.cmake").exists(),
                       reason="QUILLON_BINARY is not in a configured build directory"),
]




def run(args, timeout=120, check=True, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kwargs)
    if check:
        assert result.returncode == 0, f"{args}: {result.stdout}{result.stderr}"
    return result


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("deb")
    run(["cpack", "-G", "DEB", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(out)],
        timeout=300)
    debs = list(out.glob("quillon_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def test_package_metadata(deb, tmp_path):
    fields = run(["dpkg-deb", "-f", str(deb), "Package", "Depends"]).stdout
    assert "Package: quillon" in fields
    assert "adduser" in fields
    # Every shared library the packaged binary itself needs is a dependency
    # (dpkg-shlibdeps adds a version floor where the library's package
    # declares one); the libraries those load come with their own packages'
    # dependencies. The default build is static and loads none.
    run(["dpkg-deb", "-x", str(deb), str(tmp_path / "root")])
    binary = str(tmp_path / "root/usr/bin/quillon")
    dynamic = run(["readelf", "-d", binary]).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic))
    loaded = []
    if needed:
        loaded = [path for name, path in
                  re.findall(r"^\s*(\S+) => (/\S+) \(0x", run(["ldd", binary]).stdout, re.M)
                  if name in needed]
        assert loaded, dynamic
    for path in loaded:
        owner = run(["dpkg", "-S", os.path.realpath(path)], check=False).stdout
        if not owner:
            owner = run(["dpkg", "-S", path]).stdout
        name = owner.split(":")[0]
        assert re.search(rf"(: |, ){re.escape(name)}(,| \(|$)", fields, re.M), f"{path}: {fields}"
    files = run(["dpkg-deb", "-c", str(deb)]).stdout
    paths = ["./usr/bin/quillon", "./usr/bin/quillon-check", "./etc/brelkit/quillon.yaml",
             "./usr/lib/systemd/system/quillon.service", "./usr/lib/systemd/system/quillon.socket",
             "./usr/share/man/man1/quillon.1.gz", "./usr/share/man/man1/quillon-check.1.gz",
             "./usr/share/doc/quillon/copyright", "./usr/share/doc/quillon/changelog.gz",
             "./usr/share/doc/quillon/examples/grafana/quillon-dashboard.json",
             "./usr/share/doc/quillon/examples/web-config.yml",
             "./usr/share/lintian/overrides/quillon",
             "./usr/share/bash-completion/completions/quillon",
             "./usr/share/zsh/vendor-completions/_quillon"]
    for path in paths:
        assert re.search(rf" {re.escape(path)}$", files, re.M), f"{path} not in the package:\n{files}"
    control = pathlib.Path(deb).parent / "control"
    run(["dpkg-deb", "-e", str(deb), str(control)])
    assert (control / "conffiles").read_text().split() == [SETTINGS]
    for script in ["postinst", "prerm", "postrm"]:
        assert os.access(control / script, os.X_OK), script
        run(["sh", "-n", str(control / script)])


def linked_statically(path):
    if not os.path.exists(path):
        return False
    return "INTERP" not in subprocess.run(["readelf", "-lW", path], capture_output=True,
                                          text=True).stdout


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed")
@pytest.mark.skipif(not linked_statically(BINARY),
                    reason="the overrides describe the static release build; this one links "
                           "shared libraries (a sanitizer build or QUILLON_STATIC=OFF)")
def test_lintian_reports_nothing(deb):
    # Informational tags too (--display-info): each is either fixed or
    # overridden with its reason in packaging/debian/lintian-overrides, and an
    # override that no longer matches is itself reported.
    result = run(["lintian", "--display-info", "--fail-on", "error,warning,info", str(deb)],
                 check=False, timeout=600)
    assert result.returncode == 0 and result.stdout == "", result.stdout + result.stderr


@contextlib.contextmanager
def machine_lock(timeout=600):
    """One package test per machine at a time."""
    with open("/run/lock/quillon-package-test.lock", "w") as lock:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    pytest.fail("another package test held the lock for too long")
                time.sleep(1)
        yield


def dpkg(*args):
    """dpkg, waiting a bounded time while apt or another dpkg holds its lock."""
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    for _ in range(60):
        result = run(["dpkg", *args], timeout=300, check=False, env=env)
        if result.returncode == 0 or "lock" not in result.stderr:
            return result
        time.sleep(2)
    return result


def installed(package="quillon"):
    result = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return result.returncode == 0 and "installed" in result.stdout.split()


def signal_caught(pid, signum):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("SigCgt:"):
                return bool(int(line.split()[1], 16) & (1 << (signum - 1)))
    return False


def serving(pid):
    """The exec chain has reached quillon and it has its SIGTERM handler."""
    try:
        exe = os.readlink(f"/proc/{pid}/exe")
        if os.path.basename(exe).startswith("qemu-"):
            # A foreign binary run through binfmt_misc: the executable is
            # the emulator, the command name still the program's.
            with open(f"/proc/{pid}/comm") as comm:
                exe = "/usr/bin/quillon" if comm.read().strip() == "quillon" else exe
        return exe == "/usr/bin/quillon" and signal_caught(pid, signal.SIGTERM)
    except FileNotFoundError:
        return False


def bash_complete_installed(word):
    program = ("source /usr/share/bash-completion/completions/quillon; "
               f"COMP_WORDS=(quillon {shlex.quote(word)}); COMP_CWORD=1; "
               "_quillon; printf '%s\\n' \"${COMPREPLY[@]}\"")
    return run(["bash", "--norc", "--noprofile", "-c", program]).stdout.split()


def check_installed_files():
    assert os.access("/usr/bin/quillon", os.X_OK)
    # The unit's ExecStartPre, run as the unit's user: the packaged settings pass.
    check = run(["setpriv", "--reuid=quillon", "--regid=quillon", "--init-groups",
                 "/usr/bin/quillon-check", "--config", SETTINGS], check=False)
    assert (check.returncode, check.stdout, check.stderr) == (0, f"{SETTINGS}: ok\n", "")
    user = pwd.getpwnam("quillon")
    assert user.pw_uid < 1000, "quillon must be a system user"
    assert user.pw_shell.endswith("nologin") or user.pw_shell == "/bin/false", user.pw_shell
    assert SETTINGS in run(["dpkg-query", "-W", "-f=${Conffiles}", "quillon"]).stdout
    # The unit is enabled for the next boot even where systemd is not running.
    assert os.path.islink("/etc/systemd/system/multi-user.target.wants/quillon.service")
    # Socket activation is there to be chosen, not chosen for the operator.
    assert os.path.isfile(SOCKET_UNIT)
    assert not os.path.lexists("/etc/systemd/system/sockets.target.wants/quillon.socket")
    assert not os.path.lexists(
        "/var/lib/systemd/deb-systemd-helper-enabled/sockets.target.wants/quillon.socket")
    if shutil.which("systemctl"):
        state = run(["systemctl", "is-enabled", "quillon.socket"], check=False).stdout.strip()
        assert state == "disabled", state
    if shutil.which("systemd-analyze"):
        # Also resolves the units' Documentation=man:quillon(1).
        for unit in [UNIT, SOCKET_UNIT]:
            result = run(["systemd-analyze", "verify", unit], check=False)
            assert result.returncode == 0 and result.stderr == "", result.stderr
    if shutil.which("man"):
        result = run(["man", "--warnings", "quillon"], check=False,
                     env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C"})
        assert result.returncode == 0 and result.stderr == "", result.stderr
        assert "--config" in result.stdout and "node_sockstat_tcp_mem" in result.stdout
        whatis = run(["lexgrog", "/usr/share/man/man1/quillon.1.gz"]).stdout
        assert "quillon - Prometheus exporter" in whatis, whatis
        result = run(["man", "--warnings", "quillon-check"], check=False,
                     env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C"})
        assert result.returncode == 0 and result.stderr == "", result.stderr
    assert bash_complete_installed("--con") == ["--config"]


def run_as_service(logs):
    """Starts /usr/bin/quillon the way the unit does: as the user quillon,
    with the installed settings, a log directory owned by that user, in a
    network namespace of its own (so port 8080 is free) and a mount namespace
    where /var/log is a temporary directory."""
    user = pwd.getpwnam("quillon")
    logs.chmod(0o755)
    (logs / "quillon").mkdir()
    os.chown(logs / "quillon", user.pw_uid, user.pw_gid)
    (logs / "quillon").chmod(0o750)
    script = (f"ip link set lo up && mount --bind {shlex.quote(str(logs))} /var/log && "
              "exec setpriv --reuid=quillon --regid=quillon --init-groups --no-new-privs "
              f"/usr/bin/quillon --config {SETTINGS}")
    return subprocess.Popen(["unshare", "--mount", "--net", "sh", "-c", script],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def scrape(pid):
    result = run(["nsenter", f"--target={pid}", "--net", "curl", "-sS", "--max-time", "5",
                  "-w", "\n%{http_code}", "http://127.0.0.1:8080/metrics"], check=False)
    if result.returncode != 0:
        return None, ""
    body, _, code = result.stdout.rpartition("\n")
    return int(code), body


def check_scrape(body):
    for name in GAUGES:
        metric = f"node_sockstat_{name}"
        assert f"# TYPE {metric} gauge\n" in body, f"{metric} missing:\n{body}"
        assert re.search(rf"^{metric} [0-9.e+]+$", body, re.M), f"{metric} has no value:\n{body}"
    if shutil.which("promtool"):
        result = subprocess.run(["promtool", "check", "metrics"], input=body,
                                capture_output=True, text=True, timeout=60)
        assert result.returncode == 0, result.stdout + result.stderr


def check_nothing_left(package_files):
    assert not installed()
    assert run(["dpkg-query", "-W", "quillon"], check=False).returncode != 0, \
        "dpkg still knows quillon after purge"
    left = [p for p in package_files if os.path.lexists(p) and not os.path.isdir(p)]
    assert not left, f"files left after purge: {left}"
    # Other tests may make /etc/brelkit as a mount point; only its content
    # and dpkg's record of it are the package's.
    assert not os.path.lexists(SETTINGS), f"{SETTINGS} left after purge"
    if os.path.isdir("/etc/brelkit"):
        assert not os.listdir("/etc/brelkit"), os.listdir("/etc/brelkit")
        assert run(["dpkg", "-S", "/etc/brelkit"], check=False).returncode != 0
    for path in ["/var/log/quillon",
                 "/etc/systemd/system/multi-user.target.wants/quillon.service",
                 "/var/lib/systemd/deb-systemd-helper-enabled/quillon.service.dsh-also",
                 "/var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/quillon.service",
                 "/var/lib/systemd/deb-systemd-helper-masked/quillon.service",
                 "/etc/systemd/system/quillon.service"]:
        assert not os.path.lexists(path), f"{path} left after purge"
    assert run(["getent", "passwd", "quillon"], check=False).returncode != 0, "user left after purge"
    assert run(["getent", "group", "quillon"], check=False).returncode != 0, "group left after purge"


def test_install_run_and_purge(deb, tmp_path):
    with machine_lock():
        if installed():
            pytest.skip("quillon is already installed here; purge it first (dpkg -P quillon)")
        if os.path.exists(SETTINGS):
            pytest.skip(f"{SETTINGS} exists already and is not ours to replace")
        if run(["getent", "passwd", "quillon"], check=False).returncode == 0:
            pytest.skip("a user quillon exists already; purging the package would delete it")

        process = None
        try:
            result = dpkg("-i", str(deb))
            assert result.returncode == 0, result.stdout + result.stderr
            package_files = run(["dpkg-query", "-L", "quillon"]).stdout.split()
            check_installed_files()

            # Reinstalling, as an upgrade does, keeps a local edit of the
            # settings and the existing user.
            edit = "\n# local edit kept across upgrades\n"
            with open(SETTINGS, "a") as settings:
                settings.write(edit)
            uid = pwd.getpwnam("quillon").pw_uid
            result = dpkg("-i", str(deb))
            assert result.returncode == 0, result.stdout + result.stderr
            assert pathlib.Path(SETTINGS).read_text().endswith(edit)
            assert pwd.getpwnam("quillon").pw_uid == uid

            process = run_as_service(tmp_path)
            assert wait_for(lambda: process.poll() is not None or serving(process.pid), 10,
                            interval=0.05), "timed out waiting for the SIGTERM handler"
            assert process.poll() is None, process.communicate(timeout=5)
            assert wait_for(lambda: scrape(process.pid)[0] is not None, 10, interval=0.05), \
                "timed out waiting for the listener"
            code, body = scrape(process.pid)
            assert code == 200, body
            check_scrape(body)
            # The packaged settings turn the exporter's own health on.
            assert re.search(r'^quillon_build_info\{compiler="[^"]+",revision="[^"]+",'
                             r'version="[^"]+"\} 1$', body, re.M), body
            assert re.search(r"^process_open_fds \d+$", body, re.M), body

            process.send_signal(signal.SIGTERM)
            stdout, stderr = process.communicate(timeout=10)
            assert process.returncode == 0, stdout + stderr
            assert "Listening and serving quillon on [http://127.0.0.1:8080]" in stdout, stdout
            assert f"Loaded config file from: {SETTINGS}" in stderr, stderr
            assert "Failed" not in stderr, stderr

            log = tmp_path / "quillon" / "exporter.log"
            assert log.stat().st_uid == pwd.getpwnam("quillon").pw_uid
            text = log.read_text()
            assert "service received signal: terminated" in text, text
            assert "Failed" not in text, text
        finally:
            if process is not None and process.poll() is None:
                process.kill()
                process.communicate(timeout=10)
            purge = dpkg("-P", "quillon")
        assert purge.returncode == 0, purge.stdout + purge.stderr
        check_nothing_left(package_files)


def test_purge_keeps_and_names_what_the_administrator_made(deb):
    with machine_lock():
        if installed() or os.path.exists("/etc/brelkit") and os.listdir("/etc/brelkit"):
            pytest.skip("quillon or /etc/brelkit is there already")
        if run(["getent", "passwd", "quillon"], check=False).returncode == 0:
            pytest.skip("a user quillon exists already; purging the package would delete it")
        made = pathlib.Path("/etc/brelkit/tls/server.key")
        try:
            result = dpkg("-i", str(deb))
            assert result.returncode == 0, result.stdout + result.stderr
            # As the README's secure set-up makes them: readable by the group.
            made.parent.mkdir(mode=0o750)
            made.write_text("not a real key\n")
            gid = grp.getgrnam("quillon").gr_gid
            for path in (made.parent, made):
                os.chown(path, 0, gid)
            purge = dpkg("-P", "quillon")
            assert purge.returncode == 0, purge.stdout + purge.stderr
            assert "the user and group quillon were kept" in purge.stderr, purge.stderr
            assert str(made) in purge.stderr, purge.stderr
            # Still a named group's, not a bare number's.
            assert made.exists() and made.stat().st_gid == grp.getgrnam("quillon").gr_gid
        finally:
            if installed():
                dpkg("-P", "quillon")
            shutil.rmtree("/etc/brelkit/tls", ignore_errors=True)
            if os.path.isdir("/etc/brelkit") and not os.listdir("/etc/brelkit"):
                os.rmdir("/etc/brelkit")
            run(["deluser", "--system", "--quiet", "quillon"], check=False)
            run(["delgroup", "--system", "--quiet", "quillon"], check=False)
