"""The container image built by deploy/image/build around the static binary.

Containers cannot be started here, so the image's root filesystem is unpacked
from its OCI archive and its entrypoint is run the way a runtime would run
it: chrooted into that tree, read-only, as the user, in the working
directory and with exactly the environment its config names, with /proc and
a runtime's /dev links (/dev/stdout ...) mounted, in a private network
namespace.
"""
import gzip
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time

import pytest
import yaml

from conftest import BINARY, Exporter

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_SCRIPT = ROOT / "deploy" / "image" / "build"
MANIFEST_SCRIPT = ROOT / "deploy" / "image" / "manifest"
KUBERNETES = ROOT / "deploy" / "kubernetes" / "base"
# Kubernetes' field for an object's desired state.
STATE = "spec"
# The stripped static binary is most of it; OpenSSL's libcrypto, linked in for
# the web configuration's TLS, took it from about 4.4 to 8.4 MB.
MAX_UNCOMPRESSED = 10_000_000
LABELS = ("title", "version", "source", "licenses", "revision")


def _architecture(path):
    """The image architecture a binary is for, from its ELF machine field."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return "amd64"
    return {62: "amd64", 183: "arm64"}.get(int.from_bytes(head[18:20], "little"), "amd64")


ARCH = _architecture(BINARY)


def _static(path):
    if not os.path.exists(path):
        return False
    headers = subprocess.run(["readelf", "-lW", path], capture_output=True, text=True).stdout
    return "INTERP" not in headers


pytestmark = [
    pytest.mark.skipif(shutil.which("buildah") is None or shutil.which("skopeo") is None,
                       reason="buildah and skopeo: scripts/install-deps image"),
    pytest.mark.skipif(not _static(BINARY),
                       reason="the image is built from the static binary only"),
]


class Image:
    def __init__(self, out):
        self.out = out
        self.archive = next(out.glob(f"quillon_*_{ARCH}.oci.tar"))
        self.image_id = (out / f"quillon-{ARCH}.iid").read_text().strip()
        self.config = json.loads(self._skopeo("--config"))
        self.manifest = json.loads(self._skopeo("--raw"))

    def _skopeo(self, flag):
        result = subprocess.run(["skopeo", "inspect", flag, f"oci-archive:{self.archive}"],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def _blobs(self):
        with tarfile.open(self.archive) as archive:
            for layer in self.manifest["layers"]:
                yield archive.extractfile("blobs/sha256/" + layer["digest"].split(":", 1)[1])

    def layers(self):
        """The layers as tar files, in order."""
        for blob in self._blobs():
            with tarfile.open(fileobj=blob, mode="r:*") as tar:
                yield tar

    def uncompressed_size(self):
        """Bytes of the layer tars as a runtime unpacks them."""
        total = 0
        for blob in self._blobs():
            with gzip.open(blob) as stream:
                while chunk := stream.read(1 << 20):
                    total += len(chunk)
        return total

    def read(self, path):
        for tar in self.layers():
            try:
                return tar.extractfile(path).read()
            except KeyError:
                continue
        raise KeyError(path)

    def unpack(self, dest):
        for tar in self.layers():
            tar.extractall(dest, numeric_owner=True)


def build(out):
    result = subprocess.run([str(BUILD_SCRIPT), "--binary", os.path.abspath(BINARY),
                             "--arch", ARCH, "--out", str(out)],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    return Image(out)


@pytest.fixture(scope="module")
def workdir():
    path = pathlib.Path(tempfile.mkdtemp(prefix="quillon-image-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="module")
def image(workdir):
    return build(workdir / "first")


def entrypoint_config_path(config):
    args = config["config"]["Entrypoint"] + (config["config"].get("Cmd") or [])
    values = [a.split("=", 1)[1] for a in args if a.startswith("--config=")]
    assert len(values) == 1, args
    return values[0]


def test_config_runs_non_root_on_the_exposed_port_with_labels(image):
    config = image.config
    assert config["architecture"] == ARCH and config["os"] == "linux"
    settings = config["config"]
    assert settings["User"] == "65534:65534"
    assert list(settings["ExposedPorts"]) == ["8080/tcp"]
    assert settings["Entrypoint"] == ["/quillon", "--config=/etc/brelkit/quillon.yaml"]
    assert not settings.get("Cmd")
    labels = settings["Labels"]
    for name in LABELS:
        assert labels.get(f"org.opencontainers.image.{name}"), name
    assert labels["org.opencontainers.image.title"] == "quillon"
    assert labels["org.opencontainers.image.licenses"] == "Apache-2.0"
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert f"project(quillon VERSION {labels['org.opencontainers.image.version']} " in cmake
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD"],
                          capture_output=True, text=True, check=True).stdout.strip()
    assert labels["org.opencontainers.image.revision"] == head


def test_holds_only_the_stripped_binary_settings_and_log_folder(image, workdir):
    entries = {}
    size = 0
    for tar in image.layers():
        for member in tar.getmembers():
            entries[member.name.rstrip("/")] = member
            size += member.size
    assert set(entries) == {"quillon", "etc", "etc/brelkit", "etc/brelkit/quillon.yaml"}
    binary = entries["quillon"]
    assert binary.isfile() and binary.mode & 0o7777 == 0o755 and (binary.uid, binary.gid) == (0, 0)
    stripped = workdir / "quillon-from-image"
    stripped.write_bytes(image.read("quillon"))
    sections = subprocess.run(["readelf", "-SW", str(stripped)],
                              capture_output=True, text=True, check=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    uncompressed = image.uncompressed_size()
    print(f"image: files {size} bytes, uncompressed layers {uncompressed} bytes")
    assert uncompressed <= MAX_UNCOMPRESSED


# Runs inside the namespaces: enter the tree as a runtime would, then exec.
LAUNCH = """
import json, os, sys
root, uid, gid, cwd, env = sys.argv[1:6]
os.chroot(root)
os.chdir(cwd)
os.setgroups([])
os.setgid(int(gid))
os.setuid(int(uid))
os.execve(sys.argv[6], sys.argv[6:], dict(e.split("=", 1) for e in json.loads(env)))
"""


def _status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split()[1:]
    return None


def test_entrypoint_serves_from_a_read_only_root_and_stops_on_sigterm(image, workdir):
    settings = image.config["config"]
    uid, gid = (int(x) for x in settings["User"].split(":"))
    port = int(next(iter(settings["ExposedPorts"])).split("/")[0])
    rootfs = workdir / "rootfs"
    image.unpack(rootfs)
    # Mount points a runtime provides; the image itself has neither. A
    # runtime's /dev holds the standard links (runc makes them).
    (rootfs / "proc").mkdir()
    (rootfs / "dev").mkdir()
    script = "\n".join([
        "set -e",
        "ip link set lo up",
        f"mount --bind {rootfs} {rootfs}",
        f"mount -t proc proc {rootfs}/proc",
        f"mount -t tmpfs -o mode=0755 tmpfs {rootfs}/dev",
        f"ln -s /proc/self/fd {rootfs}/dev/fd",
        f"ln -s /proc/self/fd/1 {rootfs}/dev/stdout",
        f"ln -s /proc/self/fd/2 {rootfs}/dev/stderr",
        f"mount -o remount,bind,ro {rootfs}",
        'exec "$@"',
    ])
    argv = settings["Entrypoint"] + (settings.get("Cmd") or [])
    stderr_path = workdir / "stderr"
    stdout_path = workdir / "stdout"
    with open(stderr_path, "wb") as stderr, open(stdout_path, "ab") as stdout:
        proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "--fork", "--propagation", "private",
             "sh", "-c", script, "launch", "python3", "-c", LAUNCH, str(rootfs), str(uid),
             str(gid), settings.get("WorkingDir") or "/", json.dumps(settings.get("Env") or []),
             *argv],
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
            env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
    # The harness's Exporter knows how to find the process and reach it.
    runner = Exporter(str(workdir / "runner"))
    runner.proc = proc
    try:
        pid = runner.pid
        deadline = time.time() + 10
        while not runner.port_open(port=port):
            assert proc.poll() is None and time.time() < deadline, stderr_path.read_text()
            time.sleep(0.05)
        assert _status(pid, "Uid")[:2] == [str(uid)] * 2
        assert _status(pid, "Gid")[:2] == [str(gid)] * 2
        assert _status(pid, "Groups") == []
        # 127.0.0.2 reaches only a listener on every address, as a pod needs.
        for host, path, expected in [("127.0.0.1", "/metrics", b"node_sockstat_sockets_used "),
                                     ("127.0.0.2", "/metrics", b"node_sockstat_tcp_inuse "),
                                     ("127.0.0.1", "/", b"/metrics")]:
            reply = runner.http("GET", path, port=port, host=host)
            assert reply.status == 200, (host, path)
            assert expected in reply.body, (host, path)
        os.kill(pid, signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)
        subprocess.run(["umount", "-R", "-l", str(rootfs)], stderr=subprocess.DEVNULL)
    stderr_text = stderr_path.read_text(errors="replace")
    assert "Failed to write to log" not in stderr_text, stderr_text
    # The log is on standard output, as `kubectl logs` shows it.
    log = stdout_path.read_text(errors="replace")
    for message in ("Server is running on 0.0.0.0:", "Exit exporter server completed"):
        assert f"]:  {message}" in log, log


def test_two_builds_give_the_same_image_id(image, workdir):
    second = build(workdir / "second")
    assert second.image_id == image.image_id
    assert second.manifest == image.manifest


def test_manifest_list_names_the_image_for_its_platform(image, workdir):
    listed = workdir / "list" / "quillon.oci.tar"
    result = subprocess.run([str(MANIFEST_SCRIPT), "--out", str(listed), str(image.archive)],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    index = json.loads(subprocess.run(["skopeo", "inspect", "--raw", f"oci-archive:{listed}"],
                                      capture_output=True, text=True, check=True).stdout)
    assert index["mediaType"] == "application/vnd.oci.image.index.v1+json"
    [entry] = index["manifests"]
    assert entry["platform"] == {"architecture": ARCH, "os": "linux"}
    own = subprocess.run(["skopeo", "inspect", "--format", "{{.Digest}}",
                          f"oci-archive:{image.archive}"],
                         capture_output=True, text=True, check=True).stdout.strip()
    assert entry["digest"] == own


# The other architecture's static binary, for the index of both: the arm64
# cross build (make build ARCH=arm64), or QUILLON_ARM64_BINARY.
ARM64_BINARY = os.environ.get("QUILLON_ARM64_BINARY", str(ROOT / "build-arm64" / "quillon"))


@pytest.mark.skipif(ARCH != "amd64" or not _static(ARM64_BINARY),
                    reason="needs the arm64 cross build: make build ARCH=arm64")
def test_one_index_holds_both_architectures_with_the_same_labels(image, workdir):
    """What make image-multiarch writes: one tag that a mixed cluster pulls
    for each node's architecture, from images alike but for the binary."""
    result = subprocess.run([str(BUILD_SCRIPT), "--binary", ARM64_BINARY, "--arch", "arm64",
                             "--out", str(workdir / "arm64")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    arm64 = next((workdir / "arm64").glob("quillon_*_arm64.oci.tar"))
    listed = workdir / "both" / "quillon.oci.tar"
    result = subprocess.run([str(MANIFEST_SCRIPT), "--out", str(listed), str(image.archive),
                             str(arm64)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    index = json.loads(subprocess.run(["skopeo", "inspect", "--raw", f"oci-archive:{listed}"],
                                      capture_output=True, text=True, check=True).stdout)
    assert index["mediaType"] == "application/vnd.oci.image.index.v1+json"
    assert sorted(m["platform"]["architecture"] for m in index["manifests"]) == ["amd64", "arm64"]
    configs = {}
    for arch in ("amd64", "arm64"):
        configs[arch] = json.loads(subprocess.run(
            ["skopeo", "inspect", "--config", f"--override-arch={arch}",
             f"oci-archive:{listed}"], capture_output=True, text=True, check=True).stdout)
        assert configs[arch]["architecture"] == arch
    labels = [c["config"]["Labels"] for c in configs.values()]
    assert labels[0] == labels[1] and labels[0]["org.opencontainers.image.version"]
    assert labels[0] == image.config["config"]["Labels"]
    # Everything else a runtime reads is the same too.
    settings = [{k: v for k, v in c["config"].items() if k != "Labels"} for c in configs.values()]
    assert settings[0] == settings[1]


def test_kubernetes_manifests_fit_the_image(image):
    """The DaemonSet replaces the image's settings; both log to standard
    output, so the read-only root needs no log volume."""
    config_path = pathlib.PurePosixPath(entrypoint_config_path(image.config))
    daemonset = yaml.safe_load((KUBERNETES / "daemonset.yaml").read_text())
    pod = daemonset[STATE]["template"][STATE]
    container = pod["containers"][0]
    mounts = {m["name"]: m["mountPath"] for m in container["volumeMounts"]}
    volumes = {v["name"]: v for v in pod["volumes"]}
    settings_volume = next(n for n, v in volumes.items() if "configMap" in v)
    assert mounts[settings_volume] == str(config_path.parent)
    kustomization = yaml.safe_load((KUBERNETES / "kustomization.yaml").read_text())
    generator = next(g for g in kustomization["configMapGenerator"]
                     if g["name"] == volumes[settings_volume]["configMap"]["name"])
    assert [pathlib.Path(f).name for f in generator["files"]] == [config_path.name]

    image_settings = yaml.safe_load(image.read(str(config_path).lstrip("/")))
    pod_settings = yaml.safe_load((KUBERNETES / generator["files"][0]).read_text())
    for settings in (image_settings, pod_settings):
        assert settings["log"]["log_path"] == "/dev/stdout"
    assert not [v for v in volumes.values() if "emptyDir" in v]
    assert image_settings["port"] == int(next(iter(image.config["config"]["ExposedPorts"]))
                                         .split("/")[0])
    user = image.config["config"]["User"].split(":")
    assert [str(pod["securityContext"]["runAsUser"]),
            str(pod["securityContext"]["runAsGroup"])] == user
