"""``/metrics`` for Prometheus (``--metrics-bind``, off by default): the bot's
chats, subscriptions, queue depth and age, and what it sent, dropped, was
refused (429) and blocked, read from its database at every scrape. A small
standard-library server on a thread of its own: nothing else is served.
"""

from __future__ import annotations

import http.server
import socket
import threading
import time

from bittensor_orvane.bot.store import BotStore

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
COUNTERS = {
    "sent": "Messages Telegram accepted",
    "dropped": "Messages dropped after a refusal (400) or too many attempts",
    "too_old": "Messages dropped as older than the maximum age",
    "refused": "Sends Telegram refused with 429 (retry later)",
    "blocked": "Chats deactivated (the bot blocked, kicked or the chat gone)",
}


def exposition(store: BotStore, now: float | None = None) -> str:
    s = store.stats()
    now = time.time() if now is None else now
    age = 0.0 if s.oldest is None else max(0.0, now - s.oldest)
    lines = []

    def metric(name: str, kind: str, text: str, value: float) -> None:
        lines.extend([f"# HELP orvane_bot_{name} {text}", f"# TYPE orvane_bot_{name} {kind}",
                      f"orvane_bot_{name} {value:g}"])

    metric("chats", "gauge", "Chats the bot knows", s.chats)
    metric("active_chats", "gauge", "Chats that get alerts", s.active)
    metric("subscriptions", "gauge", "Subscriptions of all chats", s.subscriptions)
    metric("queue_messages", "gauge", "Messages waiting to be sent", s.queued)
    metric("queue_oldest_age_seconds", "gauge", "Age of the oldest waiting message (0 when none waits)", age)
    for name, text in COUNTERS.items():
        metric(f"messages_{name}_total" if name != "blocked" else "chats_blocked_total", "counter", text,
               s.counts.get(name, 0))
    return "\n".join(lines) + "\n"


class _Handler(http.server.BaseHTTPRequestHandler):
    server: _Server

    def do_GET(self) -> None:  # noqa: N802 - the base class's name
        if self.path.partition("?")[0] != "/metrics":
            self.send_error(404)
            return
        body = exposition(self.server.store).encode()
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPE)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass  # no access lines: a scrape every 15 s says nothing


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    store: BotStore


class _Server6(_Server):
    address_family = socket.AF_INET6


class MetricsServer:
    def __init__(self, store: BotStore, address: tuple[str, int]) -> None:
        kind = _Server6 if ":" in address[0] else _Server  # an IPv6 address such as ::1
        self._server = kind(address, _Handler)
        self._server.store = store
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="bot-metrics", daemon=True)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()
