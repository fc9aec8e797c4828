"""The status site as a WSGI application (Flask), for ``orvane-watch serve``
(Waitress, see ``serving``) or any other WSGI server::

    gunicorn 'bittensor_orvane.status.app:create_app("/var/lib/orvane/history.db")'

Routes: ``/`` (every subnet), ``/subnet/N`` (one subnet; N is the netuid
text, percent-encoded; a segment holding "/", encoded or not, is none),
``/api/burns.json``, ``/api/subnet/N.json``, ``/healthz``, ``/metrics`` (for
Prometheus, read at each scrape), ``/feed.atom`` and ``/subnet/N/feed.atom``
(Atom), ``/static/`` for the stylesheet and the sorting script. Only GET and HEAD are served; every
answer, errors included, carries the security headers, and HEAD answers carry
no body. Pages come from the per-look cache with an ETag and a Last-Modified
time, so a client that already has a page gets a 304. A client whose
Accept-Encoding takes gzip gets the gzip form made beside the answer (with
an ETag of its own; both forms say ``Vary: Accept-Encoding``).
"""

from __future__ import annotations

import functools
import io
import re
import sys
import time
from collections.abc import Callable, Iterable, Iterator
from dataclasses import replace
from datetime import datetime
from typing import TYPE_CHECKING, TextIO

from flask import Flask, Response, request
from werkzeug.exceptions import HTTPException, InternalServerError, MethodNotAllowed

from bittensor_orvane.shared.log import one_line
from bittensor_orvane.status.pages import Pages
from bittensor_orvane.status.site import TEXT, VARY, Answer, StatusSite, with_gzip

if TYPE_CHECKING:
    from _typeshed.wsgi import StartResponse, WSGIApplication, WSGIEnvironment

PROG = "orvane-watch serve"
STREAMED = 64 * 1024  # bodies this large go to the server as a file (wsgi.file_wrapper)
BLOCK = 256 * 1024
ALLOW = "GET, HEAD"
QUALITY = re.compile(r"0(\.[0-9]{0,3})?|1(\.0{0,3})?")
# Nothing from another origin, no inline script or style, no forms, no framing.
SECURITY_HEADERS = (
    ("Content-Security-Policy", "default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
                                "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"),
    ("X-Content-Type-Options", "nosniff"),
    ("Referrer-Policy", "no-referrer"),
)


class StatusApp(Flask):
    site: StatusSite

    def log_exception(self, exc_info: object) -> None:
        # A fault of this code: one line, no traceback (the page says only "internal error").
        error = sys.exc_info()[1]
        sys.stderr.write(f"{PROG}: {one_line(request.method)} {one_line(request.full_path.rstrip('?'))}: "
                         f"{one_line(f'{type(error).__name__}: {error}')}\n")


def create_app(history_path: str, *, interval_minutes: float = 10.0, clock: Callable[[], datetime] | None = None,
               access_log: TextIO | None = None, bot_username: str = "") -> StatusApp:
    """The status site over the history database at ``history_path`` (read
    only, never written). ``interval_minutes`` is the watcher's, which
    ``/healthz`` needs; ``clock`` gives the time (UTC) for ages and health;
    ``access_log`` gets one line per request (``serve`` passes standard
    error; under another server, use that server's access log);
    ``bot_username`` adds the bot's "Follow in Telegram" link to subnet pages."""
    app = StatusApp(__name__, static_folder=None)
    app.site = site = StatusSite(history_path, interval_minutes, clock, pages=Pages(bot_username))
    app.url_map.merge_slashes = False  # "/subnet//1" is no page, not a redirect

    def answer(found: Answer) -> Response:
        environ = request.environ
        if found.gzip is not None and accepts_gzip(environ.get("HTTP_ACCEPT_ENCODING", "")):
            found = found.gzip
        # Headers as one list: setting them one by one costs more than the
        # rest of serving a cached page.
        headers = [("Content-Type", found.content_type), ("Cache-Control", found.cache), *found.headers]
        if found.status == 200 and ("HTTP_IF_NONE_MATCH" in environ or "HTTP_IF_MODIFIED_SINCE" in environ):
            response = Response(found.body, status=found.status, headers=headers)
            response.make_conditional(request)
            return response
        wrapper = environ.get("wsgi.file_wrapper")
        if wrapper is not None and len(found.body) >= STREAMED:
            # The server reads the cached page in blocks as it sends, rather
            # than copying it whole into each connection's buffer.
            headers.append(("Content-Length", str(len(found.body))))
            return Response(wrapper(io.BytesIO(found.body), BLOCK), status=found.status, headers=headers,
                            direct_passthrough=True)
        return Response(found.body, status=found.status, headers=headers)

    @app.before_request
    def only_get_and_head() -> Response | None:
        if request.method in ("GET", "HEAD"):
            return None
        return refused()

    def refused() -> Response:
        return answer(Answer(405, b"only GET and HEAD are served here\n", TEXT, (("Allow", ALLOW),)))

    @app.get("/")
    def overview() -> Response:
        return answer(site.overview_page())

    @app.get("/subnet/<netuid>")
    def subnet(netuid: str) -> Response:
        return answer(site.subnet_page(netuid))

    @app.get("/api/burns.json")
    def burns_json() -> Response:
        return answer(site.burns_json())

    @app.get("/api/subnet/<netuid>.json")
    def subnet_json(netuid: str) -> Response:
        return answer(site.subnet_json(netuid))

    @app.get("/healthz")
    def health() -> Response:
        return answer(site.health())

    @app.get("/metrics")
    def metrics() -> Response:
        # Read at each scrape, so compressed at each, only for a scraper that
        # takes it, and at a quicker level than a page made once per look.
        found = site.metrics()
        if accepts_gzip(request.environ.get("HTTP_ACCEPT_ENCODING", "")):
            return answer(with_gzip(found, level=6))
        return answer(replace(found, headers=(*found.headers, VARY)))

    @app.get("/feed.atom")
    def site_feed() -> Response:
        return answer(site.site_feed(request.host_url))

    @app.get("/subnet/<netuid>/feed.atom")
    def subnet_feed(netuid: str) -> Response:
        return answer(site.subnet_feed(netuid, request.host_url))

    @app.get("/static/<name>")
    def static(name: str) -> Response:
        return answer(site.static(name))

    @app.errorhandler(MethodNotAllowed)
    def not_allowed(error: MethodNotAllowed) -> Response:
        return refused()

    @app.errorhandler(InternalServerError)
    def internal(error: InternalServerError) -> Response:
        return answer(Answer(500, b"internal error\n", TEXT))

    @app.errorhandler(HTTPException)
    def other(error: HTTPException) -> Response:
        if error.code == 404:
            return answer(site.not_found())
        return answer(site.message(error.code or 400, error.name, "The request cannot be answered."))

    app.wsgi_app = Guard(app.wsgi_app, access_log)  # type: ignore[method-assign]
    return app


@functools.lru_cache(maxsize=256)  # clients send few distinct headers; each is read once
def accepts_gzip(accept_encoding: str) -> bool:
    """Whether an Accept-Encoding header takes gzip: named (or x-gzip), or
    else matched by "*", with a quality above 0. A quality that cannot be
    read counts as 0: the plain form is always acceptable."""
    named: float | None = None
    anything: float | None = None
    for item in accept_encoding.split(","):
        coding, *params = item.split(";")
        quality = 1.0
        for param in params:
            key, _, value = param.partition("=")
            if key.strip().lower() == "q":
                quality = _quality(value.strip())
        coding = coding.strip().lower()
        if coding in ("gzip", "x-gzip"):
            named = quality if named is None else max(named, quality)
        elif coding == "*":
            anything = quality
    if named is not None:
        return named > 0
    return anything is not None and anything > 0


def _quality(text: str) -> float:
    """An HTTP quality value, or 0 for a text that is none."""
    return float(text) if QUALITY.fullmatch(text) else 0.0


class Guard:
    """WSGI middleware around the app: the security headers on every answer
    (whatever made it), no body for HEAD, and one access line per request."""

    def __init__(self, app: WSGIApplication, log: TextIO | None = None) -> None:
        self.app = app
        self.log = log

    def __call__(self, environ: WSGIEnvironment, start_response: StartResponse) -> Iterable[bytes]:
        status, length = ["-"], [0]

        def start(code: str, headers: list[tuple[str, str]], exc_info: object = None) -> Callable[[bytes], object]:
            names = {name.lower() for name, _ in headers}
            length[0] = next((int(value) for name, value in headers if name.lower() == "content-length"), 0)
            headers = [*headers, *((name, value) for name, value in SECURITY_HEADERS if name.lower() not in names)]
            if "cache-control" not in names:
                headers.append(("Cache-Control", "no-store"))
            status[0] = code.split(" ", 1)[0]
            return start_response(code, headers, exc_info)  # type: ignore[arg-type]

        body = self.app(environ, start)
        if environ.get("REQUEST_METHOD") == "HEAD":
            close = getattr(body, "close", None)
            if close is not None:
                close()
            body = []
        if self.log is None:
            return body
        wrapper = environ.get("wsgi.file_wrapper")
        if isinstance(wrapper, type) and isinstance(body, wrapper):
            # Left as it is, so that the server sends it as a file: logged now.
            self.log.write(access_line(environ, status[0], length[0]))
            self.log.flush()
            return body
        return _Logged(body, environ, status, self.log)


class _Logged:
    """An answer's body that writes the access line when the server closes it
    (also when the client left early: one line, no traceback)."""

    def __init__(self, body: Iterable[bytes], environ: WSGIEnvironment, status: list[str], log: TextIO) -> None:
        self._body = body
        self._environ = environ
        self._status = status
        self._log = log
        self._sent = 0

    def __iter__(self) -> Iterator[bytes]:
        for chunk in self._body:
            self._sent += len(chunk)
            yield chunk

    def close(self) -> None:
        try:
            close = getattr(self._body, "close", None)
            if close is not None:
                close()
        finally:
            self._log.write(access_line(self._environ, self._status[0], self._sent))
            self._log.flush()


def access_line(environ: WSGIEnvironment, status: str, sent: int) -> str:
    """``127.0.0.1 - - [15/Dec/2026:10:34:49 +0000] "GET / HTTP/1.1" 200 1234``: one line,
    the request's own texts escaped and capped."""
    target = environ.get("REQUEST_URI") or environ.get("RAW_URI") or (
        environ.get("PATH_INFO", "") + ("?" + environ["QUERY_STRING"] if environ.get("QUERY_STRING") else ""))
    request_line = f"{environ.get('REQUEST_METHOD', '-')} {target} {environ.get('SERVER_PROTOCOL', '-')}"
    when = time.strftime("%d/%b/%Y:%H:%M:%S +0000", time.gmtime())
    return f"{one_line(str(environ.get('REMOTE_ADDR', '-')))} - - [{when}] \"{one_line(request_line)}\" {status} {sent}\n"
