"""Loopback stand-ins for the services of notification routes.

The ``webhooks`` fixture runs one real HTTP server on 127.0.0.1 in a thread.
Apprise reaches it through ``json://127.0.0.1:PORT/PATH`` (a JSON body with
"message") or ``form://...`` (a form with "message"), as it reaches any
webhook; each path is a route of its own. The server records what every path
received and answers as scripted per path:

- ``webhooks.fail(path, status=500, times=1)``: the next ``times`` posts get
  that status;
- ``webhooks.retry_after[path] = "30"``: a refusal on that path carries
  that Retry-After header;
- ``webhooks.hang(path, seconds)``: every post waits that long before its
  answer (longer than the route's time-out: a time-out);
- ``webhooks.down()`` / ``webhooks.up()``: the server stops listening (a
  connection is refused) and listens again on the same port.

Use::

    from webhook_server import webhooks  # noqa: F401

    def test_route(webhooks):
        url = webhooks.url("ops")
        ...
        assert webhooks.messages("ops") == ["Owner burn rate changed\\n..."]
"""

from __future__ import annotations

import collections
import http.server
import json
import threading
import time
import urllib.parse

import pytest


class Webhooks:
    def __init__(self) -> None:
        self.received: dict[str, list[str]] = collections.defaultdict(list)
        self.times: dict[str, list[float]] = collections.defaultdict(list)  # when each message was taken
        self.arrivals: dict[str, list[float]] = collections.defaultdict(list)  # when each request came in
        self.answered: dict[str, int] = collections.Counter()
        self.bodies: list[bytes] = []
        self.failures: dict[str, list[int]] = collections.defaultdict(list)
        self.delays: dict[str, float] = {}
        self.retry_after: dict[str, str] = {}
        self.lock = threading.Lock()
        self.closing = threading.Event()
        self.port = 0

    def url(self, path: str, kind: str = "json") -> str:
        return f"{kind}://127.0.0.1:{self.port}/{path}"

    def up(self) -> None:
        self.server = _Server(("127.0.0.1", self.port), _handler(self))
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def down(self) -> None:
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()

    def fail(self, path: str, status: int = 500, times: int = 1) -> None:
        self.failures[path] += [status] * times

    def hang(self, path: str, seconds: float) -> None:
        self.delays[path] = seconds

    def messages(self, path: str) -> list[str]:
        with self.lock:
            return list(self.received[path])


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request: object, client_address: object) -> None:
        pass  # a client that gave up (a time-out, a killed watcher) leaves a broken pipe: expected


def _handler(hooks: Webhooks) -> type[http.server.BaseHTTPRequestHandler]:
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, format: str, *args: object) -> None:
            pass

        def do_POST(self) -> None:
            path = urllib.parse.urlsplit(self.path).path.strip("/")
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.headers.get("Content-Type", "").startswith("application/json"):
                message = json.loads(body)["message"]
            else:
                message = urllib.parse.parse_qs(body.decode(), keep_blank_values=True)["message"][0]
            with hooks.lock:
                hooks.arrivals[path].append(time.monotonic())
            delay = hooks.delays.get(path, 0.0)
            if delay:
                hooks.closing.wait(delay)
            with hooks.lock:
                hooks.bodies.append(body)
                status = hooks.failures[path].pop(0) if hooks.failures[path] else 200
                if status == 200:
                    hooks.received[path].append(message)
                    hooks.times[path].append(time.monotonic())
            answer = json.dumps({"error": f"refused {self.path}"} if status != 200 else {"ok": True}).encode()
            with hooks.lock:
                hooks.answered[path] += 1
            self.send_response(status)
            if status != 200 and path in hooks.retry_after:
                self.send_header("Retry-After", hooks.retry_after[path])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

    return Handler


@pytest.fixture
def webhooks():
    hooks = Webhooks()
    hooks.up()
    try:
        yield hooks
    finally:
        hooks.closing.set()
        if hooks.thread.is_alive():
            hooks.down()
