"""Refusal latency for a wrong password of a cost-4 user, a cost-10 user,
and an unknown user; and a 600 KB password of a known user."""
import sys, tempfile, time, os, warnings, statistics
warnings.filterwarnings("ignore")
import crypt
sys.path.insert(0, os.path.dirname(__file__))
from harness import Exporter
binary = sys.argv[1]
d = tempfile.mkdtemp(prefix="sec-m-")
def h(pw, cost):
    return crypt.crypt(pw, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** cost))
web = f"basic_auth_users:\n  cheap: '{h('x', 4)}'\n  dear: '{h('x', 10)}'\n"
e = Exporter(binary, d, web, port=8080)
client = r'''
import base64, socket, time, statistics, sys
def once(user, pw):
    auth = base64.b64encode(f"{user}:{pw}".encode()).decode()
    s = socket.create_connection(("127.0.0.1", 8080))
    t0 = time.monotonic()
    s.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\nConnection: close\r\n\r\n".encode())
    data = s.recv(100)
    t = time.monotonic() - t0
    s.close()
    return t, data[9:12].decode()
took = {"cheap": [], "dear": [], "nobody": []}
for _ in range(int(sys.argv[1]) if len(sys.argv) > 1 else 15):
    for u in took:
        took[u].append(once(u, "wrong"))
for u, v in took.items():
    ms = [t * 1000 for t, _ in v]
    print(f"{u}: {set(s for _, s in v)} median {statistics.median(ms):.1f} ms, min {min(ms):.1f}, max {max(ms):.1f}")
big = [once("cheap", "w" * 600_000) for _ in range(5)]
print("cheap, 600 KB password:", set(s for _, s in big), f"median {statistics.median(t*1000 for t, _ in big):.1f} ms")
'''
with open(os.path.join(d, "c.py"), "w") as f:
    f.write(client)
r = e.run(os.path.join(d, "c.py"), *sys.argv[2:])
print(r.stdout.strip(), r.stderr.strip()[-300:])
print("stop:", e.stop())
