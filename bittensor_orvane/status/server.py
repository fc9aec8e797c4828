"""The status page's HTTP server: routes, headers, and read-only access.

Every request opens the history database read-only on a connection of its
own (SQLite connections stay on their thread) and reads a page inside one
read transaction, so the server can run beside a watcher that records into
the same database. A database that is not there yet, or cannot be read, is a
503 page naming the trouble without the path; any other failure a bare 500;
neither shows a traceback. Only GET and HEAD are served.

Routes: ``/`` (every subnet), ``/subnet/N`` (one subnet; N is the netuid
text, percent-encoded), ``/api/burns.json``, ``/api/subnet/N.json``,
``/healthz`` (200 while the last look is younger than three intervals, else
503) and ``/static/`` for the stylesheet and the sorting script.
"""

from __future__ import annotations

import os
import socket
import socketserver
import sqlite3
import sys
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import UTC, datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import unquote, urlsplit

from bittensor_orvane.history.store import History, HistoryError
from bittensor_orvane.shared.log import one_line
from bittensor_orvane.status.data import (
    overview,
    overview_json,
    subnet_history,
    subnet_json,
)
from bittensor_orvane.status.pages import Pages, age, json_bytes, static_file

ALLOW = "GET, HEAD"
# Nothing from another origin, no inline script or style, no forms, no framing.
SECURITY_HEADERS = (
    ("Content-Security-Policy", "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
                                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
)
HTML = "text/html; charset=utf-8"
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
HEALTHY_INTERVALS = 3


@dataclass(frozen=True, slots=True)
class Response:
    status: int
    body: bytes
    content_type: str
    headers: tuple[tuple[str, str], ...] = ()
    cache: str = "no-store"  # every look changes the pages


class Unavailable(Exception):
    """The database cannot be read now; the text says why, without its path."""


@dataclass
class StatusSite:
    """What the pages are read from: the database, the watcher's interval and a clock."""

    history_path: str
    interval_minutes: float = 10.0
    clock: Callable[[], datetime] = field(default=lambda: datetime.now(UTC))
    pages: Pages = field(default_factory=Pages)

    def read[T](self, reader: Callable[[History], T]) -> T:
        try:
            history = History.reader(self.history_path)
        except HistoryError as e:
            if not os.path.exists(self.history_path):
                raise Unavailable("No history has been recorded yet: the watcher has not created the database.") from e
            raise Unavailable("The history database is not ready yet, or not one this version can read.") from e
        except sqlite3.Error as e:
            raise Unavailable(f"The history database cannot be read now ({type(e).__name__}).") from e
        with history:
            try:
                return reader(history)
            except sqlite3.OperationalError as e:  # locked, unreadable: may pass
                raise Unavailable(f"The history database cannot be read now ({type(e).__name__}).") from e

    # -- routes

    def respond(self, path: str) -> Response:
        if path == "/":
            return self.overview()
        if path == "/api/burns.json":
            return self.burns_json()
        if path == "/healthz":
            return self.health()
        if path == "/metrics":
            from bittensor_orvane.status import metrics
            return Response(200, metrics.render(metrics.make_registry(self.history_path)), metrics.CONTENT_TYPE)
        if path.startswith("/static/"):
            found = static_file(path.removeprefix("/static/"))
            return Response(200, found[0], found[1], cache="max-age=3600") if found else self.not_found()
        if path.startswith("/api/subnet/") and path.endswith(".json"):
            netuid = _netuid(path.removeprefix("/api/subnet/").removesuffix(".json"))
            return self.subnet_json(netuid) if netuid is not None else self.not_found()
        if path.startswith("/subnet/"):
            netuid = _netuid(path.removeprefix("/subnet/"))
            return self.subnet(netuid) if netuid is not None else self.not_found()
        return self.not_found()

    def overview(self) -> Response:
        try:
            data = self.read(overview)
        except Unavailable as e:
            return self.message(503, "No history to show", str(e))
        if data is None:
            return self.message(200, "No history to show", "The database holds no look yet.")
        return Response(200, self.pages.render("overview.html", self.clock(), data=data), HTML)

    def subnet(self, netuid: str) -> Response:
        try:
            data = self.read(lambda history: subnet_history(history, netuid))
        except Unavailable as e:
            return self.message(503, "No history to show", str(e))
        if data is None:
            return self.not_found()
        return Response(200, self.pages.render("subnet.html", self.clock(), data=data), HTML)

    def burns_json(self) -> Response:
        try:
            data = self.read(lambda history: overview(history, sparklines=False))
        except Unavailable as e:
            return Response(503, json_bytes({"error": str(e)}), JSON)
        return Response(200, json_bytes(overview_json(data)), JSON)

    def subnet_json(self, netuid: str) -> Response:
        try:
            data = self.read(lambda history: subnet_history(history, netuid))
        except Unavailable as e:
            return Response(503, json_bytes({"error": str(e)}), JSON)
        if data is None:
            return Response(404, json_bytes({"error": "no such subnet in the history"}), JSON)
        return Response(200, json_bytes(subnet_json(data)), JSON)

    def health(self) -> Response:
        """200 while the last look is younger than three intervals, else 503."""
        limit = HEALTHY_INTERVALS * self.interval_minutes * 60
        try:
            last = self.read(lambda history: history.last_look())
        except Unavailable as e:
            return Response(503, f"unhealthy: {e}\n".encode(), TEXT)
        if last is None:
            return Response(503, b"unhealthy: no look recorded yet\n", TEXT)
        seconds = age(last.taken_at, self.clock())
        if seconds is None or seconds >= limit:
            shown = "an unknown time" if seconds is None else f"{seconds:.0f} s"
            return Response(503, f"unhealthy: last look {last.taken_at}, {shown} ago "
                                 f"(the limit is {limit:.0f} s)\n".encode(), TEXT)
        return Response(200, f"ok: last look {last.taken_at}, {max(0.0, seconds):.0f} s ago\n".encode(), TEXT)

    def not_found(self) -> Response:
        return self.message(404, "Not found", "There is no such page here.")

    def message(self, status: int, heading: str, text: str) -> Response:
        return Response(status, self.pages.render("message.html", self.clock(), heading=heading, text=text), HTML)


def _netuid(encoded: str) -> str | None:
    """The netuid text of a path segment; None for a segment that cannot be one."""
    if not encoded or "/" in encoded:
        return None
    try:
        return unquote(encoded, errors="strict")
    except UnicodeDecodeError:
        return None


class StatusHandler(BaseHTTPRequestHandler):
    server: StatusServer
    server_version = "orvane-watch"
    # A client that connects and sends nothing gives its thread back after this.
    timeout = 60

    def version_string(self) -> str:
        return self.server_version  # no interpreter version for the curious

    def do_GET(self) -> None:
        self.answer(send_body=True)

    def do_HEAD(self) -> None:
        self.answer(send_body=False)

    def __getattr__(self, name: str) -> Any:
        # Any other method, known or made up, is refused the same way.
        if name.startswith("do_"):
            return self.refuse
        raise AttributeError(name)

    def refuse(self) -> None:
        body = b"only GET and HEAD are served here\n"
        self.send(Response(405, body, TEXT, (("Allow", ALLOW),)), send_body=True)

    def answer(self, send_body: bool) -> None:
        site = self.server.site
        try:
            response = site.respond(urlsplit(self.path).path)
        except Exception as e:  # a fault of this code: one log line, no traceback on the page
            sys.stderr.write(f"orvane-watch serve: {self.command} {one_line(self.path)}: "
                             f"{one_line(f'{type(e).__name__}: {e}')}\n")
            response = Response(500, b"internal error\n", TEXT)
        self.send(response, send_body)

    def send(self, response: Response, send_body: bool) -> None:
        self.send_response(response.status)
        self.send_header("Content-Type", response.content_type)
        self.send_header("Content-Length", str(len(response.body)))
        self.send_header("Cache-Control", response.cache)
        for name, value in (*SECURITY_HEADERS, *response.headers):
            self.send_header(name, value)
        self.end_headers()
        if send_body:
            self.wfile.write(response.body)

    def log_message(self, format: str, *args: Any) -> None:
        if self.server.log:
            super().log_message(format, *args)


class StatusServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: tuple[str, int], site: StatusSite, family: int = socket.AF_INET,
                 log: bool = True) -> None:
        self.address_family = family
        self.site = site
        self.log = log
        super().__init__(address, StatusHandler)

    def server_bind(self) -> None:
        # HTTPServer would look the host's full name up in DNS here; nothing needs it.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = str(self.server_address[0]), int(self.server_address[1])

    @property
    def port(self) -> int:
        return int(self.server_address[1])

