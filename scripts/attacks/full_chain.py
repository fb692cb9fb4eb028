"""Full handshakes presenting a chain, as fast as one thread can, for a
time; prints how many and how they ended."""
import socket, ssl, sys, time
host, port, chain, key, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], float(sys.argv[5])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(chain, key)
ok = failed = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        with socket.create_connection((host, port), timeout=10) as s:
            with ctx.wrap_socket(s, server_hostname="localhost") as t:
                t.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                data = t.recv(100)
                if data.startswith(b"HTTP/1.1 200"):
                    ok += 1
                else:
                    failed += 1
    except (ssl.SSLError, OSError):
        failed += 1
print(ok, failed, flush=True)
