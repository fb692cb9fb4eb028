"""Server CPU per full handshake with a long client chain, and a
legitimate scraper's latency meanwhile (4 attacking threads)."""
import sys, tempfile, time, os
sys.path.insert(0, os.path.dirname(__file__))
from harness import Exporter, material
here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1]
d = tempfile.mkdtemp(prefix="sec-m-")
files, size = material(d)
web = (f"tls_server_config:\n  cert_file: {files['server.crt']}\n  key_file: {files['server.key']}\n"
       f"  client_auth_type: RequireAnyClientCert\n")
e = Exporter(binary, d, web)
base = e.run(os.path.join(here, "scrape_latency.py"), "127.0.0.1", str(e.port), files["client.crt"], files["client.key"], "5").stdout.strip()
print("idle:", base)
cpu0 = e.cpu_s()
attackers = [e.popen(os.path.join(here, "full_chain.py"), "127.0.0.1", str(e.port), files["client-chain.crt"], files["client.key"], "10") for _ in range(4)]
legit = e.popen(os.path.join(here, "scrape_latency.py"), "127.0.0.1", str(e.port), files["client.crt"], files["client.key"], "9")
counts = [tuple(map(int, a.communicate()[0].split())) for a in attackers]
cpu = e.cpu_s() - cpu0
n = sum(a + b for a, b in counts)
print(f"chain {size} B: {n} handshakes in 10 s ({n/10:.0f}/s), served {sum(a for a,_ in counts)}, "
      f"server CPU {cpu:.2f} s = {cpu/n*1000:.1f} ms each; RSS {e.rss_mb():.1f} MB")
print("during:", legit.communicate()[0].strip())
print("stop:", e.stop())
