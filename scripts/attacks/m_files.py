"""A certificate file replaced while serving by /dev/zero, a FIFO, or 100 MB."""
import sys, tempfile, time, os, shutil
sys.path.insert(0, os.path.dirname(__file__))
from harness import Exporter, material
binary, case = sys.argv[1], sys.argv[2]
d = tempfile.mkdtemp(prefix="sec-m-")
files, _ = material(d, chain_bytes=0)
web = f"tls_server_config:\n  cert_file: {files['server.crt']}\n  key_file: {files['server.key']}\n"
e = Exporter(binary, d, web)
served = os.path.join(d, "served.py")
with open(served, "w") as f:
    f.write("import ssl\nprint(ssl.get_server_certificate(('127.0.0.1', 8443)).strip()[-40:])\n")
def cert_tail():
    r = e.run(served, timeout=10)
    return r.stdout.strip() or r.stderr.strip()[-80:]
with open(files["server-b.crt"]) as f:
    b_tail = f.read().strip()[-40:]
crt = files["server.crt"]
os.unlink(crt)
if case == "zero":
    os.symlink("/dev/zero", crt)
elif case == "fifo":
    os.mkfifo(crt)
elif case == "big":
    with open(crt, "wb") as f:
        f.write(b"A" * 100_000_000)
cpu0 = e.cpu_s()
time.sleep(10 if case == "big" else 2)
alive = e.alive()
print(f"{case}: alive {alive}, CPU {e.cpu_s() - cpu0 if alive else 0:.2f} s over "
      f"{10 if case == 'big' else 2} s, RSS {e.rss_mb() if alive else 0:.1f} MB, peak {e.hwm_mb() if alive else 0:.1f} MB, exit {e.proc.poll()}")
if alive:
    os.unlink(crt)
    shutil.copy(files["server-b.crt"], crt)
    time.sleep(1.5)
    print("valid certificate B put back; served is B:", cert_tail() == b_tail,
          f"RSS {e.rss_mb():.1f} MB")
    if case == "fifo":
        # and once more with a FIFO, then stop while it is there
        os.unlink(crt); os.mkfifo(crt); time.sleep(1.5)
    print("stop (status, seconds):", e.stop())
lines = [l for l in (e.log() + e.stderr()).splitlines() if "web config" in l or "bad_alloc" in l or "terminate" in l]
print("log:", len(lines), "lines")
for l in lines:
    print("   ", l[:60], "...", l[-110:])
