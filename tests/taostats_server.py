"""Loopback HTTP servers that stand in for outside services in tests.

A ``ScriptedServer`` is a real HTTP/1.1 server on 127.0.0.1, run in a thread. It
answers each request with the next reply of its script (a default reply once the
script is used up) and records every request exactly as it came off the wire, so
tests can drive the module's own ``urllib`` code paths end to end.

Fixtures (import the ones a test module needs, e.g.
``from taostats_server import Reply, taostats_server``):

``taostats_server``
    A started server that the taostats client talks to: ``TAOSTATS_API_BASE``
    points at it and ``TAOSTATS_USER_AGENT`` is unset (the default user agent
    is sent) for the test.

``scripted_server``
    A factory for further servers (a redirect target, a second service):
    ``srv = scripted_server()``. Every server made is closed after the test.

``sleep_recorder``
    Replaces the module's ``time`` with a ``SleepRecorder`` whose ``sleep`` only
    records the delay, so code that sleeps runs instantly; every other attribute
    is the real ``time`` module's. The namespace is restored after the test.

Example::

    def test_listing(taostats_server):
        taostats_server.script(Reply.json({"data": [{"netuid": 1}]}))
        assert orvane.fetch_all_subnets_latest("key") == [{"netuid": 1}]
        [req] = taostats_server.requests
        assert (req.method, req.path, req.query) == ("GET", "/api/...", "limit=...")
"""

from __future__ import annotations

import itertools
import json as _json
import socket
import threading
import time as _time
from collections import deque
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Callable
from urllib.parse import parse_qsl

import pytest


@dataclass(frozen=True)
class Reply:
    """One scripted reply.

    ``body`` is sent as given (a str as UTF-8). ``headers`` are sent in order
    after the status line; Content-Length is added unless given. ``reason``
    replaces the standard reason phrase of ``status`` (may be empty).
    ``content_length`` announces a different length than the body has, to
    simulate a transfer cut short.
    """

    status: int = 200
    body: bytes | str = b""
    headers: tuple[tuple[str, str], ...] = ()
    reason: str | None = None
    content_length: int | None = None

    @classmethod
    def json(cls, value, status: int = 200, **kwargs) -> Reply:
        """A reply whose body is ``value`` in JSON."""
        extra = tuple(kwargs.pop("headers", ()))
        headers = (("Content-Type", "application/json"),) + extra
        return cls(status, _json.dumps(value), headers, **kwargs)

    @classmethod
    def text(cls, text: str, status: int = 200, **kwargs) -> Reply:
        """A plain-text reply."""
        extra = tuple(kwargs.pop("headers", ()))
        headers = (("Content-Type", "text/plain; charset=utf-8"),) + extra
        return cls(status, text, headers, **kwargs)

    @classmethod
    def redirect(cls, location: str, status: int = 302) -> Reply:
        """A redirect to ``location`` (an absolute URL)."""
        return cls(status, b"", (("Location", location),))

    def encoded_body(self) -> bytes:
        return self.body.encode("utf-8") if isinstance(self.body, str) else self.body


@dataclass(frozen=True)
class Request:
    """One request as the server received it."""

    method: str
    path: str  # the request target up to "?", undecoded
    query: str  # the raw text after "?", "" when there is none
    headers: tuple[tuple[str, str], ...]  # (name, value) in wire order, duplicates kept
    body: bytes
    # The header block exactly as received, line breaks included. The parsed
    # values above lose what the parser drops (whitespace before a value).
    raw_headers: bytes = b""

    def raw_header(self, name: str) -> bytes | None:
        """Everything after the colon of the first header of that name (any
        case), as received: folded continuation lines included, the line break
        that ends the field left out. None when there is no such header."""
        lines = self.raw_headers.split(b"\r\n")
        wanted = name.lower().encode("latin-1") + b":"
        for i, line in enumerate(lines):
            if line.lower().startswith(wanted):
                field = [line[len(wanted):]]
                field += [b"\r\n" + more for more in itertools.takewhile(lambda l: l[:1] in (b" ", b"\t"), lines[i + 1:])]
                return b"".join(field)
        return None

    @property
    def params(self) -> list[tuple[str, str]]:
        """The query as decoded (name, value) pairs, blanks kept."""
        return parse_qsl(self.query, keep_blank_values=True, strict_parsing=bool(self.query))

    def header(self, name: str) -> str | None:
        """The first header of that name (any case), or None."""
        wanted = name.lower()
        for key, value in self.headers:
            if key.lower() == wanted:
                return value
        return None

    @property
    def header_names(self) -> list[str]:
        return [key for key, _ in self.headers]


# A reply that is either fixed or made from the request it answers.
Scripted = Reply | Callable[[Request], Reply]

UNSCRIPTED = Reply.text("no scripted reply left", status=599, reason="Unscripted")


class ScriptedServer:
    """A loopback HTTP server answering from a script; see the module docstring.

    Attributes: ``origin`` ("http://127.0.0.1:<port>", no trailing slash),
    ``requests`` (every ``Request`` received, in order, unless ``record`` is
    false), ``default`` (the reply once the script is used up).
    """

    def __init__(self, default: Scripted = UNSCRIPTED, record: bool = True):
        self.default = default
        self.record = record
        self.requests: list[Request] = []
        self._script: deque[Scripted] = deque()
        self._lock = threading.Lock()
        self._httpd = CountingHTTPServer(("127.0.0.1", 0), _make_handler(self))
        self.port = self._httpd.server_address[1]
        self.origin = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True
        )
        self._thread.start()

    def url(self, path: str = "") -> str:
        return self.origin + path

    def script(self, *replies: Scripted) -> ScriptedServer:
        """Queue replies for the next requests, in order."""
        with self._lock:
            self._script.extend(replies)
        return self

    @property
    def pending(self) -> int:
        """Scripted replies not used yet."""
        with self._lock:
            return len(self._script)

    def _next_reply(self, request: Request) -> Reply:
        with self._lock:
            if self.record:
                self.requests.append(request)
            scripted = self._script.popleft() if self._script else self.default
        return scripted(request) if callable(scripted) else scripted

    def settle(self, timeout: float = 5.0) -> None:
        """Wait until every connection accepted so far has been handled and
        released. A client has its reply before the server is done with the
        request, so tests that measure memory call this first."""
        self._httpd.wait_idle(timeout)

    def close(self) -> None:
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()


class CountingHTTPServer(HTTPServer):
    """Counts connections accepted and fully handled, so a test can wait for
    the server thread to be done."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._idle = threading.Condition()
        self._accepted = 0
        self._handled = 0

    def verify_request(self, request, client_address):
        with self._idle:
            self._accepted += 1
        return True

    def process_request(self, request, client_address):
        try:
            super().process_request(request, client_address)
        finally:
            with self._idle:
                self._handled += 1
                self._idle.notify_all()

    def wait_idle(self, timeout: float) -> None:
        with self._idle:
            if not self._idle.wait_for(lambda: self._handled == self._accepted, timeout):
                raise TimeoutError("the server is still handling a request")


class _LineRecorder:
    """A stream whose readline() passes lines through and keeps them."""

    def __init__(self, stream):
        self.stream = stream
        self.lines: list[bytes] = []

    def readline(self, *args) -> bytes:
        line = self.stream.readline(*args)
        self.lines.append(line)
        return line

    def __getattr__(self, name):
        return getattr(self.stream, name)


def _make_handler(server: ScriptedServer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _serve(self) -> None:
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            path, _, query = self.path.partition("?")
            request = Request(self.command, path, query, tuple(self.headers.items()), body, self.raw_headers)
            reply = server._next_reply(request)
            payload = reply.encoded_body()
            self.send_response(reply.status, reply.reason)
            names = {name.lower() for name, _ in reply.headers}
            for name, value in reply.headers:
                self.send_header(name, value)
            if "content-length" not in names:
                length = len(payload) if reply.content_length is None else reply.content_length
                self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _serve

        def parse_request(self) -> bool:
            # The headers are read line by line from rfile; keep those lines.
            reader = _LineRecorder(self.rfile)
            self.rfile = reader
            try:
                return super().parse_request()
            finally:
                self.rfile = reader.stream
                self.raw_headers = b"".join(reader.lines)

        def log_message(self, format, *args):  # keep test output clean
            pass

    return Handler


def refused_origin() -> str:
    """An origin on 127.0.0.1 where nothing listens (connections are refused)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    return f"http://127.0.0.1:{port}"


class SleepRecorder:
    """Stands in for the ``time`` module: ``sleep`` records instead of sleeping
    (or raises ``raises`` when set); any other attribute is the real one."""

    def __init__(self):
        self.sleeps: list[float] = []
        self.raises: BaseException | None = None

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        if self.raises is not None:
            raise self.raises

    def __getattr__(self, name):
        return getattr(_time, name)


@pytest.fixture
def scripted_server():
    servers: list[ScriptedServer] = []

    def make(default: Scripted = UNSCRIPTED, record: bool = True) -> ScriptedServer:
        srv = ScriptedServer(default, record)
        servers.append(srv)
        return srv

    yield make
    for srv in servers:
        srv.close()


@pytest.fixture
def taostats_server(scripted_server, monkeypatch):
    srv = scripted_server()
    monkeypatch.setenv("TAOSTATS_API_BASE", srv.origin)
    monkeypatch.delenv("TAOSTATS_USER_AGENT", raising=False)
    return srv


@pytest.fixture
def sleep_recorder(restore_namespace):
    recorder = SleepRecorder()
    restore_namespace.time = recorder
    return recorder
