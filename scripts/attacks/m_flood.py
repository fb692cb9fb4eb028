import sys, tempfile, time, os, warnings
warnings.filterwarnings("ignore")
import crypt
sys.path.insert(0, os.path.dirname(__file__))
from harness import Exporter
here = os.path.dirname(os.path.abspath(__file__))
binary = sys.argv[1]
d = tempfile.mkdtemp(prefix="sec-m-")
def h(pw, cost):
    return crypt.crypt(pw, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=2 ** cost))
users = {"victim": h("x", 10)}
for i in range(24):
    users[f"user{i}"] = h(f"pass{i}", 10)
web = "basic_auth_users:\n" + "".join(f"  {u}: '{v}'\n" for u, v in users.items())
e = Exporter(binary, d, web, port=8080)
flood = e.popen(os.path.join(here, "flood.py"), "127.0.0.1", "127.0.0.1", "8080", "512", "12")
time.sleep(2)
print("second source:", e.run(os.path.join(here, "logins.py"), "127.0.0.2", "127.0.0.1", "8080", "24").stdout.strip())
print("flood replies:", flood.communicate()[0].strip())
print(f"RSS {e.rss_mb():.1f} MB; stop: {e.stop()}")
