"""A legitimate scraper (small chain): one scrape on a new connection every
100 ms; prints the worst and median latency."""
import socket, ssl, sys, time, statistics
host, port, cert, key, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert, key)
took = []
errors = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    t0 = time.monotonic()
    try:
        with socket.create_connection((host, port), timeout=10) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                t.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                buf = b""
                while True:
                    d = t.recv(65536)
                    if not d:
                        break
                    buf += d
                assert buf.startswith(b"HTTP/1.1 200"), buf[:40]
        took.append(time.monotonic() - t0)
    except Exception as e:
        errors += 1
    time.sleep(0.1)
print(f"scrapes {len(took)}, errors {errors}, median {statistics.median(took)*1000:.1f} ms, worst {max(took)*1000:.1f} ms", flush=True)
