"""The status site on the real Waitress server, over raw sockets: what goes
over the wire for HEAD, Waitress's own error answers, the bounded pool of
worker threads, and a client that hangs up early."""

import gzip
import socket
import struct
import threading
import time

import pytest
from status_site import NOW, TIMEOUT, fetch, fixed_site, make_history, serving

from bittensor_orvane.history.store import History
from bittensor_orvane.status import app as app_module
from bittensor_orvane.status.app import create_app

pytest.importorskip("waitress", reason="the status site is served by Waitress (the web extra)")


@pytest.fixture
def db(tmp_path):
    return make_history(str(tmp_path / "history.db"))


def exchange(base, data, shut=True):
    """Sends raw bytes and reads until the server closes: the whole answer as sent."""
    host, port = base.removeprefix("http://").split(":")
    with socket.create_connection((host, int(port)), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        if shut:
            sock.shutdown(socket.SHUT_WR)
        received = b""
        while chunk := sock.recv(65536):
            received += chunk
    return received


def split(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    status, *lines = head.decode("latin-1").split("\r\n")
    return status, {name.lower(): value for name, value in (line.split(": ", 1) for line in lines)}, body


@pytest.mark.parametrize("path", ["/", "/api/burns.json", "/healthz", "/nope", "/static/status.css"])
def test_head_sends_no_body_on_the_wire(db, path):
    with serving(fixed_site(db)) as base:
        status, headers, body = split(exchange(base, f"HEAD {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                                                     .encode()))
        get_length = len(fetch(base, path)[2])
    assert status.startswith("HTTP/1.1 ") and body == b""
    assert int(headers["content-length"]) == get_length > 0


@pytest.mark.parametrize("streamed", [False, True], ids=["in memory", "through the file wrapper"])
def test_gzip_on_the_wire(db, monkeypatch, streamed):
    if streamed:
        monkeypatch.setattr(app_module, "STREAMED", 0)  # every body handed to Waitress as a file

    def ask(method, *headers):
        lines = "".join(f"{header}\r\n" for header in (*headers, "Host: x", "Connection: close"))
        return split(exchange(base, f"{method} / HTTP/1.1\r\n{lines}\r\n".encode()))

    with serving(fixed_site(db)) as base:
        plain = ask("GET")
        packed = ask("GET", "Accept-Encoding: gzip;q=0.8, identity")
        head = ask("HEAD", "Accept-Encoding: gzip")
        kept = ask("GET", "Accept-Encoding: gzip", f"If-None-Match: {packed[1]['etag']}")
        refused = ask("GET", "Accept-Encoding: gzip;q=0")
    status, headers, body = packed
    assert status == plain[0] == "HTTP/1.1 200 OK" and "content-encoding" not in plain[1]
    assert headers["content-encoding"] == "gzip" and headers["vary"] == plain[1]["vary"] == "Accept-Encoding"
    assert int(headers["content-length"]) == len(body) < len(plain[2]) and gzip.decompress(body) == plain[2]
    assert head[0] == status and head[2] == b"" and head[1]["content-length"] == headers["content-length"]
    assert kept[0].startswith("HTTP/1.1 304 ") and kept[2] == b"" and kept[1]["etag"] == headers["etag"]
    assert refused[2] == plain[2] and "content-encoding" not in refused[1]


BIG_HEADER = b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: "


# Each request ends where Waitress decides, so that it has read every byte
# sent before it answers and closes (unread bytes would turn its close into a
# reset that could swallow the answer).
@pytest.mark.parametrize("request_bytes, status", [
    (b"GARBAGE\r\n\r\n", "400 Bad Request"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "400 Bad Request"),
    (BIG_HEADER + b"a" * (16 * 1024 - len(BIG_HEADER)), "431 Request Header Fields Too Large"),
    (b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "413 Request Entity Too Large"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501 Not Implemented"),
])
def test_waitress_own_errors_carry_a_status_line_and_the_security_headers(db, request_bytes, status):
    with serving(fixed_site(db)) as base:
        line, headers, body = split(exchange(base, request_bytes, shut=False))
    assert line.split(" ", 1)[1] == status and line.startswith("HTTP/1.")
    assert headers["content-security-policy"].startswith("default-src 'none'")
    assert headers["x-content-type-options"] == "nosniff" and headers["server"] == "orvane-watch"
    assert len(body) == int(headers["content-length"])


@pytest.mark.parametrize("path", ["/subnet/a%2Fb", "/subnet/a%2fb", "/subnet/a/b", "/api/subnet/a%2Fb.json"])
def test_a_segment_holding_a_slash_is_404_on_the_real_server(tmp_path, path):
    db = str(tmp_path / "slash.db")
    with History.writer(db) as history:
        history.record({"a/b": "0.5", "a": "0.1"}, "2025-03-10T12:00:00Z")
    with serving(fixed_site(db)) as base:
        assert fetch(base, path)[0] == 404


def test_the_pool_of_worker_threads_is_bounded(db):
    app = fixed_site(db)
    running, most, release = [0], [0], threading.Event()
    lock = threading.Lock()
    health = app.site.health

    def slow_health():
        with lock:
            running[0] += 1
            most[0] = max(most[0], running[0])
        release.wait(TIMEOUT)
        with lock:
            running[0] -= 1
        return health()

    app.site.health = slow_health
    statuses = []
    with serving(app, threads=2) as base:
        clients = [threading.Thread(target=lambda: statuses.append(fetch(base, "/healthz")[0])) for _ in range(6)]
        for client in clients:
            client.start()
        deadline = time.monotonic() + TIMEOUT
        while running[0] < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.2)  # room for a third thread, if there were one
        assert most[0] == 2
        release.set()
        for client in clients:
            client.join(TIMEOUT)
    assert statuses == [200] * 6 and most[0] == 2


def test_a_client_that_hangs_up_early_costs_one_line(db, capfd):
    log = _Lines()
    app = create_app(db, clock=lambda: NOW, access_log=log)
    with serving(app) as base:
        host, port = base.removeprefix("http://").split(":")
        for _ in range(5):
            sock = socket.create_connection((host, int(port)), timeout=TIMEOUT)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()  # a reset, before the page is read
        assert fetch(base, "/healthz")[0] == 200
    assert capfd.readouterr().err == ""  # nothing from Waitress, no traceback
    assert 1 <= len(log.lines) <= 6 and all(line.count("\n") == 1 for line in log.lines)
    assert any('"GET /healthz HTTP/1.1" 200 ' in line for line in log.lines)  # worker threads finish in any order


class _Lines:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)

    def flush(self):
        pass


def test_feeds_and_metrics_over_the_real_server(db):
    feedparser = pytest.importorskip("feedparser", reason="the feeds are checked with feedparser (the test extra)")
    with serving(fixed_site(db)) as base:
        status, headers, body = fetch(base, "/feed.atom")
        parsed = feedparser.parse(body)
        assert status == 200 and not parsed.bozo and parsed.feed.links[0].href.startswith(base + "/")
        status, headers, body = fetch(base, "/metrics")
        assert status == 200 and b'orvane_owner_burn{netuid="1"} 0.25' in body
        assert headers["Content-Security-Policy"].startswith("default-src 'none'")
