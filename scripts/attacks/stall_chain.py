"""N TLS handshakes that stop half-way through the client's certificate
flight (a long chain), held open; prints how many the server closed."""
import resource
import socket
import ssl
import sys
import time

host, port, chain, key, count, hold = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
_s, _h = resource.getrlimit(resource.RLIMIT_NOFILE); resource.setrlimit(resource.RLIMIT_NOFILE, (_h, _h))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(chain, key)
held = []
flight_sizes = []
refused_early = 0
for i in range(count):
    s = socket.create_connection((host, port), timeout=10)
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    s.sendall(out.read())
    flight = b""
    while not flight:
        data = s.recv(65536)
        if not data:
            break
        inc.write(data)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError:
            break
        flight = out.read()
    if not flight:
        refused_early += 1
        s.close()
        continue
    flight_sizes.append(len(flight))
    s.sendall(flight[: len(flight) // 2])
    held.append(s)
print(f"stalled {len(held)} handshakes, client flight {max(flight_sizes or [0])} bytes, "
      f"refused before: {refused_early}", flush=True)
print("READY", flush=True)
time.sleep(hold)
closed = 0
for s in held:
    s.setblocking(False)
    try:
        d = s.recv(65536)
        while d:
            d = s.recv(65536)
        closed += 1  # EOF
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"closed by the server after {hold:.0f} s: {closed} of {len(held)}", flush=True)
