"""N keep-alive connections from one source address sending wrong
passwords for a time; prints the replies' statuses."""
import base64, socket, sys, threading, time, collections, resource
src, host, port, n, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
_s, _h = resource.getrlimit(resource.RLIMIT_NOFILE); resource.setrlimit(resource.RLIMIT_NOFILE, (_h, _h))
auth = base64.b64encode(b"victim:wrong").decode()
req = f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\n\r\n".encode()
counts = collections.Counter()
lock = threading.Lock()
end = time.monotonic() + seconds
def worker():
    while time.monotonic() < end:
        try:
            s = socket.socket()
            s.bind((src, 0))
            s.settimeout(30)
            s.connect((host, port))
            while time.monotonic() < end:
                s.sendall(req)
                data = s.recv(65536)
                if not data:
                    break
                with lock:
                    counts[data[9:12].decode()] += 1
            s.close()
        except OSError:
            with lock:
                counts["error"] += 1
threads = [threading.Thread(target=worker, daemon=True) for _ in range(n)]
for t in threads: t.start()
time.sleep(seconds + 1)
print(dict(counts), flush=True)
