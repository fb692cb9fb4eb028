"""Starts a quillon in a private network namespace with TLS material made
now, and reads its CPU, RSS and descriptors from /proc."""
import datetime
import os
import subprocess
import sys
import tempfile
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def issue(cn, issuer=None, ca=False, sans=None, key=None):
    key = key or ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(_name(cn))
         .issuer_name(_name(cn) if issuer is None else issuer[0].subject)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(hours=1))
         .not_valid_after(now + datetime.timedelta(days=1))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if sans:
        b = b.add_extension(x509.SubjectAlternativeName([x509.DNSName(s) for s in sans]), False)
    signer = key if issuer is None else issuer[1]
    return b.sign(signer, hashes.SHA256()), key


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


def keypem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def material(folder, chain_bytes=95_000):
    """Server pair, client CA, a client leaf and a chain file padded to
    about chain_bytes of DER."""
    ca = issue("server CA", ca=True)
    server = issue("localhost", ca, sans=["localhost"])
    cca = issue("client CA", ca=True)
    leaf = issue("scraper", cca, sans=["scraper.example"])
    files = {}
    def put(name, data):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        files[name] = path
    put("server.crt", pem(server[0]))
    put("server.key", keypem(server[1]))
    put("server-ca.crt", pem(ca[0]))
    put("client-ca.crt", pem(cca[0]))
    put("client.key", keypem(leaf[1]))
    put("client.crt", pem(leaf[0]))
    chain = [pem(leaf[0])]
    size = len(leaf[0].public_bytes(serialization.Encoding.DER))
    while size < chain_bytes:
        pad = issue(f"pad{size}", ca=True)[0]
        chain.append(pem(pad))
        size += len(pad.public_bytes(serialization.Encoding.DER))
    put("client-chain.crt", b"".join(chain))
    put("server-b.crt", pem(issue("localhost", ca, sans=["localhost"], key=server[1])[0]))
    return files, size


class Exporter:
    def __init__(self, binary, folder, web_config_text=None, port=8443, extra=""):
        self.folder = folder
        settings = os.path.join(folder, "quillon.yaml")
        text = f"address: 127.0.0.1\nport: {port}\nlog:\n  level: info\n  log_path: {folder}/exporter.log\n{extra}"
        if web_config_text is not None:
            web = os.path.join(folder, "web.yml")
            with open(web, "w") as f:
                f.write(web_config_text)
            text += f"web_config_file: {web}\n"
        with open(settings, "w") as f:
            f.write(text)
        self.out = open(os.path.join(folder, "stdout"), "ab")
        self.err = open(os.path.join(folder, "stderr"), "ab")
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--fork", "sh", "-c",
             'ip link set lo up; ip addr add 127.0.0.2/8 dev lo 2>/dev/null; exec "$@"',
             "quillon", binary, "-c", settings], stdout=self.out, stderr=self.err)
        self.port = port
        deadline = time.time() + 10
        self.pid = None
        while time.time() < deadline and self.pid is None:
            try:
                with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                    kids = f.read().split()
                for k in kids:
                    with open(f"/proc/{k}/comm") as f:
                        if f.read().strip() == "quillon":
                            self.pid = int(k)
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        time.sleep(0.5)

    def netns(self):
        return ["nsenter", f"--net=/proc/{self.pid}/ns/net"]

    def run(self, *args, **kw):
        return subprocess.run(self.netns() + [sys.executable, *args], capture_output=True,
                              text=True, **kw)

    def popen(self, *args):
        return subprocess.Popen(self.netns() + [sys.executable, *args], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def status(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return None

    def rss_mb(self):
        return self.status("VmRSS") / 1024

    def hwm_mb(self):
        return self.status("VmHWM") / 1024

    def cpu_s(self):
        with open(f"/proc/{self.pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        started = time.monotonic()
        if self.alive():
            os.kill(self.pid, 15)
        try:
            rc = self.proc.wait(15)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, 9)
            rc = self.proc.wait()
            return "killed after 15 s", time.monotonic() - started
        return rc, time.monotonic() - started

    def stderr(self):
        with open(os.path.join(self.folder, "stderr")) as f:
            return f.read()

    def log(self):
        try:
            with open(os.path.join(self.folder, "exporter.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""
