"""The packaged example web configuration (packaging/examples/web-config.yml)
works as shipped: its minimal form (the lines that are not comments) and its
full form (every "#key:" line uncommented), with certificates made now by
openssl and the example's paths pointed at them."""
import http.client
import os
import pathlib
import re
import socket
import ssl

import pytest
import yaml

from webtls import HASH, PASSWORD, Pki, https_get

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "packaging" / "examples" / "web-config.yml"
PLACEHOLDER_HASH = "$2y$10$/Fu/BcbxyOKqATfawTsgq.8YFvtCDkq3udNIh5oYjzMUbggVq9zfe"

def uncomment_all(text):
    """The full form: "#key:" and "#- item" lines become settings, "# text"
    lines stay explanations."""
    return re.sub(r"(?m)^(\s*)#(?=[^\s#])", r"\1", text)


def example(full):
    text = EXAMPLE.read_text()
    return uncomment_all(text) if full else text


def placed(text, pki):
    """The example's paths replaced by the made certificates."""
    for shipped, made in [("/etc/brelkit/tls/server.crt", pki.server),
                          ("/etc/brelkit/tls/server.key", pki.server_key),
                          ("/etc/brelkit/tls/client-ca.crt", pki.ca)]:
        assert shipped in text, shipped
        text = text.replace(shipped, made)
    return text.replace(PLACEHOLDER_HASH, HASH)


def test_full_form_sets_every_key_the_reader_honours():
    """No key the reader takes is missing from the example."""
    config = yaml.safe_load(example(full=True))
    assert sorted(config) == ["basic_auth_users", "http_server_config", "tls_server_config"]
    assert sorted(config["tls_server_config"]) == sorted([
        "cert_file", "key_file", "client_auth_type", "client_ca_file", "client_allowed_sans",
        "min_version", "max_version", "cipher_suites", "curve_preferences",
        "prefer_server_cipher_suites"])
    assert sorted(config["http_server_config"]) == ["headers", "http2"]
    assert sorted(config["http_server_config"]["headers"]) == sorted([
        "Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options",
        "X-XSS-Protection", "Strict-Transport-Security"])
    # The minimal form is TLS with a certificate and nothing else.
    assert yaml.safe_load(example(full=False)) == {"tls_server_config": {
        "cert_file": "/etc/brelkit/tls/server.crt", "key_file": "/etc/brelkit/tls/server.key"}}


def client_san():
    return yaml.safe_load(example(full=True))["tls_server_config"]["client_allowed_sans"][0]


def start_example(exporter, full):
    pki = Pki(exporter.workdir, client_san())
    path = os.path.join(exporter.workdir, "web-config.yml")
    with open(path, "w") as f:
        f.write(placed(example(full), pki))
    exporter.start(settings=f"web_config_file: {path}\n")
    return pki, path


def test_minimal_form_serves_https(exporter):
    pki, _ = start_example(exporter, full=False)
    status, _ = exporter.in_netns(https_get, pki, client_cert=False)
    assert status == 200
    assert exporter.stop() == 0


def test_full_form_needs_the_client_certificate_and_the_user(exporter):
    pki, path = start_example(exporter, full=True)
    status, headers = exporter.in_netns(https_get, pki, auth=f"prometheus:{PASSWORD}")
    assert status == 200
    for name, value in yaml.safe_load(example(full=True))["http_server_config"]["headers"].items():
        assert headers.get(name) == str(value), name
    status, headers = exporter.in_netns(https_get, pki, auth="prometheus:wrong")
    assert status == 401 and headers.get("WWW-Authenticate", "").startswith("Basic")
    with pytest.raises((ssl.SSLError, ConnectionError, socket.error, http.client.HTTPException)):
        exporter.in_netns(https_get, pki, client_cert=False, auth=f"prometheus:{PASSWORD}")
    assert exporter.stop() == 0
    assert f"]:  web config {path}: http2 does not apply: quillon serves HTTP/1.1\n" in (
        exporter.log_file())
