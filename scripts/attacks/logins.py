"""First logins of distinct users with the right password from a source
address, one every 200 ms; prints statuses and latencies."""
import base64, socket, sys, time, collections
src, host, port, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
statuses = collections.Counter()
took = []
for i in range(n):
    auth = base64.b64encode(f"user{i}:pass{i}".encode()).decode()
    t0 = time.monotonic()
    s = socket.socket(); s.bind((src, 0)); s.settimeout(30); s.connect((host, port))
    s.sendall(f"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Basic {auth}\r\nConnection: close\r\n\r\n".encode())
    data = s.recv(100)
    s.close()
    statuses[data[9:12].decode()] += 1
    took.append(time.monotonic() - t0)
    time.sleep(0.2)
took.sort()
print(f"first logins: {dict(statuses)}; latency median {took[len(took)//2]*1000:.0f} ms, worst {took[-1]*1000:.0f} ms", flush=True)
