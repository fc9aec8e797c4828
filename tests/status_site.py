"""A small history database with hostile texts, and the status page served
over it on 127.0.0.1, for the HTTP and browser tests of ``orvane-watch serve``.

The clock of the served site is fixed five minutes after the last look, so
ages and health do not depend on when the tests run.
"""

from __future__ import annotations

import contextlib
import http.client
import threading
from collections.abc import Iterator
from datetime import UTC, datetime, timedelta

from bittensor_orvane.history.store import History
from bittensor_orvane.status.app import StatusApp, create_app

HOSTILE_BURN = "<script>alert(1)</script>"
HOSTILE_NETUID = "\"'><img src=x onerror=alert(2)>&amp;"
LAST = datetime(2025, 3, 10, 12, 0, tzinfo=UTC)
NOW = LAST + timedelta(minutes=5)

# The last day starts 2025-03-09T12:00 (at the second look's burns), the week 2025-03-03T12:00 (the first's).
LOOKS = [
    ({"1": "0.18", "2": "1", "12": "0.5", HOSTILE_NETUID: "0.3"}, "2025-03-01T00:00:00Z"),
    ({"1": "0.25", "2": "1", "12": "0.5", HOSTILE_NETUID: "0.3", "40": "0.9"}, "2025-03-05T00:00:00Z"),
    ({"1": "0.25", "2": HOSTILE_BURN, "12": "0.5", HOSTILE_NETUID: "0.3", "40": "0.9"}, "2025-03-10T06:00:00Z"),
    ({"1": "0.25", "2": HOSTILE_BURN, "40": "0.95", HOSTILE_NETUID: "0.3"}, "2025-03-10T12:00:00Z"),
]
SUBNETS = ["1", "2", "12", "40", HOSTILE_NETUID]  # in the page's order
TIMEOUT = 10


def make_history(path: str) -> str:
    with History.writer(path) as history:
        for burns, taken_at in LOOKS:
            history.record(burns, taken_at)
    return path


@contextlib.contextmanager
def serving(app: StatusApp, threads: int = 4) -> Iterator[str]:
    """Serves ``app`` with Waitress on 127.0.0.1 (a free port) in a thread; yields the base URL."""
    from bittensor_orvane.status.serving import StatusServer

    server = StatusServer(app, "127.0.0.1", 0, threads=threads)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.port}"
    finally:
        server.stop()
        thread.join(TIMEOUT)


def fixed_site(path: str, interval_minutes: float = 10.0, now: datetime = NOW) -> StatusApp:
    return create_app(path, interval_minutes=interval_minutes, clock=lambda: now)


def fetch(base: str, path: str, method: str = "GET") -> tuple[int, http.client.HTTPMessage, bytes]:
    """One request; the status, the headers and the body as they came."""
    host, port = base.removeprefix("http://").split(":")
    connection = http.client.HTTPConnection(host, int(port), timeout=TIMEOUT)
    try:
        connection.request(method, path)
        response = connection.getresponse()
        return response.status, response.headers, response.read()
    finally:
        connection.close()
