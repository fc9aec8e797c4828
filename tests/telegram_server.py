"""A loopback stand-in for the Telegram Bot API, for tests.

The ``telegram`` fixture runs a real HTTP server on 127.0.0.1 in a thread and
installs a ``urllib.request`` opener (the previous one is put back after the
test) whose HTTPS handler sends every request for https://api.telegram.org to
that server over plain HTTP. Code that reaches ``urllib.request.urlopen`` -
the module's own code included - therefore talks to the server without being
changed. HTTPS requests for any other host fail with ``URLError`` so that no
test can reach the internet; plain-HTTP requests (to another loopback server,
such as a stand-in for taostats) pass through untouched.

Use::

    from telegram_server import telegram  # noqa: F401  (makes the fixture visible)

    def test_refusal(telegram):
        telegram.reply(status=400, json={"ok": False, "description": "chat not found"})
        assert orvane.send_burn_telegram("hi", "123:abc", "42") == (False, "chat not found")
        assert telegram.posts[0].form["text"] == "hi"

What the server does:

- It records every request it receives as a ``Post`` in ``telegram.posts``
  (method, path, headers, raw body, and the form fields in the order sent).
- It answers each request with the next ``Reply`` queued by ``telegram.reply``
  for its Bot API method (the last part of the path: ``reply(..., method=
  "getChat")``), else with the next one queued for any method. With nothing
  queued it answers as Telegram does for a working bot: getMe with the bot
  ``telegram.bot``, getChat with ``telegram.chat`` (its "id" the chat_id
  asked for), any other method with ``{"ok": true, "result": {}}``.

Knobs for the failure cases:

- ``telegram.timeouts`` lists the time-out that urllib was asked to use for each
  request routed to the server (what the caller passed to ``urlopen``).
- ``telegram.socket_timeout``, when set, is the time-out the connection really
  uses, so that a time-out test (``reply(delay=...)`` longer than it) finishes
  quickly while ``timeouts`` still shows what the caller asked for.
- ``telegram.refuse_connections()`` routes the following requests to a closed
  port on 127.0.0.1: the connection is refused.
- ``telegram.record = False`` stops recording posts and time-outs (for leak
  checks, where a growing log would look like a leak); ``telegram.settle()``
  waits until the server is done with every request it took.
"""

from __future__ import annotations

import collections
import dataclasses
import http.client
import http.server
import json as json_module
import socket
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from taostats_server import CountingHTTPServer

TELEGRAM_ORIGIN = "https://api.telegram.org"
TELEGRAM_HOST = "api.telegram.org"

DEFAULT_REPLY_JSON = {"ok": True, "result": {}}
BOT = {"id": 123456, "is_bot": True, "first_name": "Orvane test", "username": "orvane_test_bot"}
CHAT = {"title": "Burn alerts", "type": "supergroup"}


@dataclasses.dataclass
class Reply:
    """One scripted answer. ``json`` (any JSON value) is sent as the body when
    given; otherwise ``body`` (bytes) is sent as it is. ``delay`` seconds pass
    before the status line is written."""

    status: int = 200
    json: object = None
    body: bytes | None = None
    content_type: str | None = None
    delay: float = 0.0

    def payload(self) -> tuple[bytes, str]:
        if self.body is not None:
            return self.body, self.content_type or "application/octet-stream"
        value = DEFAULT_REPLY_JSON if self.json is None else self.json
        return json_module.dumps(value).encode("utf-8"), self.content_type or "application/json"


@dataclasses.dataclass
class Post:
    """One request as the server received it."""

    method: str
    path: str
    headers: http.client.HTTPMessage  # case-insensitive: headers["content-type"]
    body: bytes
    # The url-encoded form fields in the order sent, or None when the body is
    # not a form.
    fields: list[tuple[str, str]] | None

    @property
    def form(self) -> dict[str, str]:
        return dict(self.fields or ())

    @property
    def api_method(self) -> str:
        """The Bot API method asked for: the last part of the path."""
        return self.path.partition("?")[0].rpartition("/")[2]


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _Server

    def _answer(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        owner = self.server.owner
        post = Post(self.command, self.path, self.headers, body, _form_fields(body))
        if owner.record:
            owner.posts.append(post)
        reply = owner.next_reply(post)
        if reply.delay:
            time.sleep(reply.delay)
        payload, content_type = reply.payload()
        self.send_response(reply.status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_POST = do_GET = _answer

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass


class _Server(CountingHTTPServer):
    owner: TelegramServer

    def handle_error(self, request, client_address):
        # A client that gave up (time-out tests) leaves a broken pipe behind;
        # that is expected, not worth a traceback on stderr.
        pass


def _form_fields(body: bytes) -> list[tuple[str, str]] | None:
    try:
        return urllib.parse.parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)
    except (UnicodeDecodeError, ValueError):
        return None


class _LoopbackHTTPSHandler(urllib.request.HTTPSHandler):
    """Sends HTTPS requests for the Telegram host to the loopback server over
    plain HTTP; refuses HTTPS to any other host."""

    def __init__(self, owner: TelegramServer):
        super().__init__()
        self._owner = owner

    def https_open(self, req):
        host = urllib.parse.urlsplit(req.full_url).hostname
        if host != TELEGRAM_HOST:
            raise urllib.error.URLError(f"tests make no HTTPS requests outside 127.0.0.1 (asked for {host})")
        owner = self._owner
        if owner.record:
            owner.timeouts.append(req.timeout)

        def connect(_host, timeout=None, **_kwargs):
            used = owner.socket_timeout if owner.socket_timeout is not None else timeout
            return http.client.HTTPConnection(*owner.target, timeout=used)

        return self.do_open(connect, req)


class TelegramServer:
    """The loopback server and its routing; see the module docstring."""

    def __init__(self):
        self.posts: list[Post] = []
        self.replies: collections.deque[Reply] = collections.deque()
        self.method_replies: dict[str, collections.deque[Reply]] = collections.defaultdict(collections.deque)
        self.bot: dict = dict(BOT)
        self.chat: dict = dict(CHAT)
        self.timeouts: list[object] = []
        self.socket_timeout: float | None = None
        self.record = True
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        self.address: tuple[str, int] = self._server.server_address[:2]
        # Where routed requests go; refuse_connections() changes it.
        self.target: tuple[str, int] = self.address
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.02}, name="telegram-server", daemon=True
        )
        self._saved_opener = None

    @property
    def texts(self) -> list[str | None]:
        """The "text" field of each recorded post, in order."""
        return [post.form.get("text") for post in self.posts]

    def reply(self, status: int = 200, json: object = None, *, body: bytes | None = None,
              content_type: str | None = None, delay: float = 0.0, method: str | None = None) -> Reply:
        """Queues the answer to one upcoming request (of that Bot API method,
        when ``method`` is given)."""
        answer = Reply(status, json, body, content_type, delay)
        (self.replies if method is None else self.method_replies[method]).append(answer)
        return answer

    def settle(self, timeout: float = 5.0) -> None:
        """Wait until every request accepted so far has been handled: a client
        has its reply before the server is done with the request, so tests
        that measure memory call this first."""
        self._server.wait_idle(timeout)

    def next_reply(self, post: Post) -> Reply:
        queued = self.method_replies.get(post.api_method)
        if queued:
            return queued.popleft()
        if self.replies:
            return self.replies.popleft()
        if post.api_method == "getMe":
            return Reply(json={"ok": True, "result": self.bot})
        if post.api_method == "getChat":
            return Reply(json={"ok": True, "result": {"id": post.form.get("chat_id"), **self.chat}})
        return Reply()

    def refuse_connections(self) -> None:
        """Routes the following requests to a port on 127.0.0.1 where nothing listens."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.target = probe.getsockname()[:2]

    def start(self) -> TelegramServer:
        self._thread.start()
        self._saved_opener = urllib.request._opener  # what install_opener() replaces
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), _LoopbackHTTPSHandler(self))
        urllib.request.install_opener(opener)
        return self

    def stop(self) -> None:
        urllib.request.install_opener(self._saved_opener)
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()

    def __enter__(self) -> TelegramServer:
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()


@pytest.fixture
def telegram():
    """A running ``TelegramServer`` that receives the test's Telegram requests."""
    with TelegramServer() as server:
        yield server
