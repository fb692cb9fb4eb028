"""The landing page at "/" and the icon at "/favicon.ico", seen from a client
and from a real browser."""

import os
import shutil
import struct
import subprocess
import tempfile
import time
import zlib

import pytest

from conftest import BINARY

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
ICON_HEAD = bytes([0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0]) + struct.pack("<II", 4264, 22)
NOT_FOUND = b"404 page not found\n"


def check_page(body, link='<li><a href="/metrics">Metrics</a></li>'):
    page = body.decode("utf-8")
    assert page.startswith("\n<!DOCTYPE html>\n")
    parts = [
        '<meta charset="UTF-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1.0">',
        '<link rel="icon" type="image/x-icon" href="/favicon.ico">',
        "<title>quillon</title>",
        "<style>",
        "</style>",
        "</head>",
        "<body>",
        "<h1>quillon</h1>",
        "<ul>",
        link,
        "</ul>",
        '<p class="version">Version: 1.0.0</p>',
        "</body>",
    ]
    at = 0
    for part in parts:
        found = page.find(part, at)
        assert found >= 0, f"missing or out of order: {part}"
        at = found + len(part)
    assert page.count("<li>") == 1


def embedded_icon():
    """The icon file as the binary carries it: 4286 bytes from its header on."""
    with open(BINARY, "rb") as f:
        image = f.read()
    at = image.find(ICON_HEAD)
    assert at >= 0, "icon header not found in the binary"
    return image[at:at + 4286]


def test_get_landing_page(exporter):
    exporter.start()
    reply = exporter.get("/")
    assert reply.status == 200
    assert reply.header("Content-Type") == "text/html; charset=UTF-8"
    assert int(reply.header("Content-Length")) == len(reply.body)
    check_page(reply.body)
    # Rendered once: the same bytes every time.
    assert exporter.get("/").body == reply.body
    assert exporter.stop() == 0


def test_method_plays_no_part(exporter):
    exporter.start()
    page = exporter.get("/").body
    head = exporter.http("HEAD", "/")
    assert head.status == 200
    assert head.header("Content-Type") == "text/html; charset=UTF-8"
    assert head.body == b""
    post = exporter.http("POST", "/")
    assert (post.status, post.header("Content-Type"), post.body) == (
        200, "text/html; charset=UTF-8", page)
    assert exporter.stop() == 0


def test_favicon(exporter):
    exporter.start()
    want = embedded_icon()
    for method, path in (("GET", "/favicon.ico"), ("POST", "/favicon.ico")):
        reply = exporter.http(method, path)
        assert reply.status == 200, method
        assert reply.header("Content-Type") == "image/x-icon"
        assert reply.body == want
    body = want
    assert len(body) == 4286
    assert struct.unpack_from("<HHH", body, 0) == (0, 1, 1)
    assert struct.unpack_from("<BBBBHHII", body, 6) == (32, 32, 0, 0, 1, 32, 4264, 22)
    assert struct.unpack_from("<IiiHHII", body, 22) == (40, 32, 64, 1, 32, 0, 4096)
    assert exporter.stop() == 0


@pytest.mark.parametrize("path", ["/anything", "/index.html", "/favicon.ico/", "/a/b/"])
def test_other_paths_not_found(exporter, path):
    exporter.start()
    reply = exporter.get(path)
    assert reply.status == 404
    assert reply.header("Content-Type") == "text/plain; charset=utf-8"
    assert reply.header("X-Content-Type-Options") == "nosniff"
    assert reply.body == NOT_FOUND
    assert exporter.stop() == 0


@pytest.mark.parametrize("setting,route,link", [
    ("metricsPath: /stats\n", "/stats", '<li><a href="/stats">Metrics</a></li>'),
    ("metricsPath: '/m\"<x>'\n", None, '<li><a href="/m"<x>">Metrics</a></li>'),
])
def test_link_follows_metrics_path(exporter, setting, route, link):
    exporter.start(settings=setting)
    reply = exporter.get("/")
    assert reply.status == 200
    check_page(reply.body, link)
    if route:
        assert exporter.get(route).status == 200
        assert exporter.get("/metrics").body == NOT_FOUND
    assert exporter.stop() == 0


@pytest.mark.parametrize("path", ["/", "/favicon.ico"])
def test_metrics_path_taken_by_fixed_route_is_refused(exporter, path):
    exporter.start(settings=f"metricsPath: {path}\n")
    assert exporter.wait(10) == 1
    logged = exporter.read_stderr() + (exporter.log_file() or "")
    assert "SetUp error: " in logged


# --- a real browser -------------------------------------------------------

def find_chromium():
    found = shutil.which("chromium")
    if found:
        return found
    try:
        subprocess.run([os.path.join(REPO, "scripts", "install-deps"), "browser"],
                       check=True, timeout=900, capture_output=True)
    except (subprocess.SubprocessError, OSError) as error:
        pytest.skip(f"chromium is not installed and could not be installed: {error}")
    found = shutil.which("chromium")
    if not found:
        pytest.skip("chromium is not installed and install-deps did not provide it")
    return found


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def decode_png(data):
    """Width, height and rows of (r, g, b) tuples of an 8-bit RGB/RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, header = 8, b"", None
    while at < len(data):
        size, kind = struct.unpack_from(">I4s", data, at)
        chunk = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        at += 12 + size
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 0xFF
        elif kind == 2:
            line = bytearray((x + p) & 0xFF for x, p in zip(line, previous))
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + previous[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                up_left = previous[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + paeth(left, previous[i], up_left)) & 0xFF
        else:
            assert kind == 0, f"bad filter {kind}"
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        previous = line
    return width, height, rows


def test_browser_renders_page(exporter):
    chromium = find_chromium()
    exporter.start()
    assert exporter.get("/").status == 200
    profile = tempfile.mkdtemp(prefix="quillon-chromium-")
    shot = os.path.join(profile, "landing.png")
    try:
        command = [
            "nsenter", f"--net=/proc/{exporter.proc.pid}/ns/net", chromium,
            "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", f"--screenshot={shot}", "--window-size=1200,800",
            "http://127.0.0.1:8080/",
        ]
        env = dict(os.environ, HOME=profile)
        result = subprocess.run(command, capture_output=True, timeout=120, env=env)
        assert os.path.exists(shot), result.stderr.decode("utf-8", "replace")[-2000:]
        with open(shot, "rb") as f:
            png = f.read()
        if os.environ.get("QUILLON_SCREENSHOT"):
            shutil.copyfile(shot, os.environ["QUILLON_SCREENSHOT"])
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert exporter.stop() == 0

    width, height, rows = decode_png(png)
    assert (width, height) == (1200, 800)
    pixels = [p for row in rows for p in row]
    assert len(set(pixels)) > 100, "the page rendered as a flat picture"

    # The gradient: every corner is a blue between #6e7dff and #00b5e2.
    for x, y in ((2, 2), (width - 3, 2), (2, height - 3), (width - 3, height - 3)):
        r, g, b = rows[y][x]
        assert b >= 200 and r <= 130 and 110 <= g <= 190, (x, y, (r, g, b))
    blueish = sum(1 for r, g, b in pixels if b >= 200 and b - r >= 60)
    assert blueish > len(pixels) // 2

    # White text, and the column of content centred across the page.
    white = [(x, y) for y, row in enumerate(rows) for x, (r, g, b) in enumerate(row)
             if r >= 245 and g >= 245 and b >= 245]
    assert len(white) > 2000
    centre = sum(x for x, _ in white) / len(white)
    assert abs(centre - width / 2) < 60, centre
    top = min(y for _, y in white)
    bottom = max(y for _, y in white)
    assert top > 40 and bottom < height - 40, (top, bottom)
