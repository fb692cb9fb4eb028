"""RSS of a quillon holding N handshakes stalled mid client chain."""
import sys, tempfile, time, os
sys.path.insert(0, os.path.dirname(__file__))
from harness import Exporter, material
binary, count = sys.argv[1], int(sys.argv[2])
d = tempfile.mkdtemp(prefix="sec-m-")
files, size = material(d)
web = (f"tls_server_config:\n  cert_file: {files['server.crt']}\n  key_file: {files['server.key']}\n"
       f"  client_auth_type: RequireAnyClientCert\n")
e = Exporter(binary, d, web)
print(f"chain {size} bytes DER; RSS before {e.rss_mb():.1f} MB, fds {e.fds()}")
p = e.popen(os.path.join(os.path.dirname(__file__), "stall_chain.py"), "127.0.0.1", str(e.port),
            files["client-chain.crt"], files["client.key"], str(count), "20")
print(p.stdout.readline().strip())
p.stdout.readline()
time.sleep(1)
print(f"RSS during {e.rss_mb():.1f} MB (peak {e.hwm_mb():.1f} MB), fds {e.fds()}, CPU {e.cpu_s():.2f} s")
out, err = p.communicate()
print(out.strip(), err.strip()[-300:])
time.sleep(1)
print(f"RSS after the clients left {e.rss_mb():.1f} MB, fds {e.fds()}")
print("stop:", e.stop())
