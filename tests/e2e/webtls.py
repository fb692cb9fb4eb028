"""Certificates made at test time with openssl, and an HTTPS client for the
exporter's namespace."""
import base64
import http.client
import os
import socket
import ssl
import subprocess

# htpasswd -nbBC 10 prometheus test-password
PASSWORD = "test-password"
HASH = "$2y$10$s/5.ekfrZhtjPyRhQKJdreN/34/NI5lIvKkhONXfS21e2P0Cm.PKu"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


class Pki:
    """One CA that signs the server's certificate and a client's."""

    def __init__(self, folder, client_san, server_name="localhost"):
        self.folder = folder
        self.ca, self.ca_key = self.path("ca.crt"), self.path("ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", self.ca_key, "-out", self.ca, "-subj", "/CN=quillon test CA",
                "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign")
        self.server, self.server_key = self.issue(
            "server", server_name, f"subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:{server_name}")
        self.client, self.client_key = self.issue("client", client_san,
                                                  f"subjectAltName=DNS:{client_san}")

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, cn, san):
        cert, key = self.path(name + ".crt"), self.path(name + ".key")
        request = self.path(name + ".csr")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", request, "-subj", "/CN=" + cn)
        extensions = self.path(name + ".ext")
        with open(extensions, "w") as f:
            f.write(san + "\n")
        openssl("x509", "-req", "-in", request, "-CA", self.ca, "-CAkey", self.ca_key,
                "-CAcreateserial", "-days", "1", "-extfile", extensions, "-out", cert)
        return cert, key


class _Connection(http.client.HTTPSConnection):
    """HTTPS to 127.0.0.1 that checks the certificate for another name, as
    Prometheus' server_name does."""

    def __init__(self, context, server_name, port):
        super().__init__("127.0.0.1", port, context=context, timeout=10)
        self.tls_context = context
        self.server_name = server_name

    def connect(self):
        sock = socket.create_connection((self.host, self.port), self.timeout)
        self.sock = self.tls_context.wrap_socket(sock, server_hostname=self.server_name)


def https_get(pki, client_cert=True, auth=None, server_name="127.0.0.1", path="/metrics",
              port=8080):
    """GET over HTTPS trusting only the test CA; returns (status, headers)."""
    context = ssl.create_default_context(cafile=pki.ca)
    if client_cert:
        context.load_cert_chain(pki.client, pki.client_key)
    conn = _Connection(context, server_name, port)
    try:
        headers = {}
        if auth:
            headers["Authorization"] = "Basic " + base64.b64encode(auth.encode()).decode()
        conn.request("GET", path, headers=headers)
        reply = conn.getresponse()
        reply.read()
        return reply.status, dict(reply.getheaders())
    finally:
        conn.close()
