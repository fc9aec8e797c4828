"""Loopback peers that misbehave below HTTP, where an ``http.server`` handler
cannot: a connection reset in the middle of a body, an HTTP/1.0 reply that ends
only when the connection closes, a reply that never finishes.

A ``RawServer`` listens on 127.0.0.1 and answers every connection in a thread
of its own: it reads the request (head and Content-Length body, recorded in
``requests`` as ``taostats_server.Request``), then hands the socket to its
behaviour, ``behaviour(conn, server)``, and closes it afterwards. Behaviours
made here: ``reset_mid_body``, ``without_length`` and ``never_ends``; a
behaviour of a test's own can write an ordinary reply with ``send_reply``.

Fixture: ``raw_server`` makes servers (``srv = raw_server(never_ends())``) and
closes them after the test; a behaviour still running (``never_ends``) is
released then.

Point the taostats client at ``srv.origin`` (``TAOSTATS_API_BASE``) or route
the Telegram stand-in to it (``telegram.target = srv.address``).
"""

from __future__ import annotations

import http
import socket
import struct
import threading
import time
from typing import Callable

import pytest

from taostats_server import Request

Behaviour = Callable[[socket.socket, "RawServer"], None]


def _head(status: str, headers: list[tuple[str, str]]) -> bytes:
    lines = [status] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def send_reply(conn: socket.socket, status: int, body: bytes, content_type: str = "application/json",
               announced: int | None = None) -> None:
    """Writes a whole HTTP/1.1 reply (``Connection: close``) whose
    Content-Length is ``announced`` when given, else the body's length."""
    reason = http.HTTPStatus(status).phrase
    length = len(body) if announced is None else announced
    conn.sendall(_head(f"HTTP/1.1 {status} {reason}", [("Content-Type", content_type), ("Content-Length", str(length)),
                                                        ("Connection", "close")]) + body)


def reset_mid_body(body_start: bytes = b'{"data": [', announced: int = 4096, pause: float = 0.2) -> Behaviour:
    """Sends the head and the start of a body announced as ``announced`` bytes,
    waits ``pause`` seconds so that the client is reading the body, then resets
    the connection (an RST, not an orderly close)."""

    def behave(conn, server):
        conn.sendall(_head("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                ("Content-Length", str(announced))]) + body_start)
        time.sleep(pause)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    return behave


def without_length(body: bytes, status: str = "HTTP/1.0 200 OK", content_type: str = "application/json") -> Behaviour:
    """An HTTP/1.0 reply without Content-Length: the body ends where the
    connection is closed."""

    def behave(conn, server):
        conn.sendall(_head(status, [("Content-Type", content_type)]) + body)

    return behave


def never_ends(body_start: bytes = b'{"ok": true, "da', announced: int = 4096) -> Behaviour:
    """Sends the head and the start of the body, then stays silent with the
    connection open until the server is closed."""

    def behave(conn, server):
        conn.sendall(_head("HTTP/1.1 200 OK", [("Content-Type", "application/json"),
                                                ("Content-Length", str(announced))]) + body_start)
        server.stopping.wait()

    return behave


def _read_request(conn: socket.socket) -> Request | None:
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    request_line, *header_lines = head.decode("latin-1").split("\r\n")
    headers = tuple(tuple(part.strip() for part in line.split(":", 1)) for line in header_lines if ":" in line)
    length = next((int(v) for k, v in headers if k.lower() == "content-length"), 0)
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    method, target, _ = request_line.split(" ", 2)
    path, _, query = target.partition("?")
    return Request(method, path, query, headers, body)


class RawServer:
    """See the module docstring. Attributes: ``origin`` ("http://127.0.0.1:<port>"),
    ``address`` ((host, port)), ``requests``, ``stopping`` (set when closing)."""

    def __init__(self, behaviour: Behaviour):
        self.behaviour = behaviour
        self.requests: list[Request] = []
        self.stopping = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self.address: tuple[str, int] = self._listener.getsockname()[:2]
        self.origin = f"http://127.0.0.1:{self.address[1]}"
        self._threads: list[threading.Thread] = []
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self) -> None:
        while not self.stopping.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            thread = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _handle(self, conn: socket.socket) -> None:
        conn.settimeout(10)
        with conn:
            try:
                request = _read_request(conn)
                if request is None:
                    return
                self.requests.append(request)
                self.behaviour(conn, self)
            except OSError:
                pass  # the client gave up first

    def close(self) -> None:
        self.stopping.set()
        self._acceptor.join()
        self._listener.close()
        for thread in self._threads:
            thread.join()


@pytest.fixture
def raw_server():
    servers: list[RawServer] = []

    def make(behaviour: Behaviour) -> RawServer:
        srv = RawServer(behaviour)
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.close()
