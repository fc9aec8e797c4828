"""How each route is doing, for whatever shows it (the history, the status
site, ``/metrics``): its last delivery and failure, its last error, what waits
for it and for how long.

``route_report(now)`` reports on the routes of the watcher running in this
process (``Notifier.hooks`` registers them with their outbox for the length
of its block); ``report_of`` does the same for any routes and outbox, such as
an operator command's. The last delivery and failure are kept in the outbox
file per destination, so they survive a restart.
"""

from __future__ import annotations

import dataclasses
import threading
import time
from collections.abc import Sequence
from datetime import datetime, timezone

from bittensor_orvane.notify import services
from bittensor_orvane.notify.outbox import Outbox, made_at
from bittensor_orvane.notify.routes import Route


@dataclasses.dataclass(frozen=True)
class RouteReport:
    name: str
    masked_url: str
    destination: str  # the stable id of the route's URL, as the outbox keeps it
    last_delivery: float | None  # epoch seconds
    last_failure: float | None
    last_error: str | None
    waiting: int
    oldest_age: float | None  # seconds


_lock = threading.Lock()
_current: tuple[tuple[Route, ...], Outbox | None] = ((), None)
_masked: dict[str, str] = {}


def watching(routes: Sequence[Route], outbox: Outbox | None) -> None:
    """Registers the routes and the outbox of the running watcher (none: no
    longer watching)."""
    global _current
    with _lock:
        _current = (tuple(routes), outbox)


def masked_url(route: Route) -> str:
    """The route's URL masked, found once per URL (Apprise parses it)."""
    with _lock:
        found = _masked.get(route.destination)
    if found is None:
        try:
            found = services.masked(route.url)
        except services.Unavailable:
            found = services.scheme(route.url) + "://***"
        with _lock:
            _masked[route.destination] = found
    return found


def report_of(routes: Sequence[Route], outbox: Outbox, now: float) -> list[RouteReport]:
    moment = datetime.fromtimestamp(now, timezone.utc)
    waiting = outbox.by_destination()
    reports = []
    for route in routes:
        mine = waiting.get(route.destination, [])
        ages = [(moment - when).total_seconds() for when in (made_at(m.made) for m in mine) if when is not None]
        state = outbox.destinations.get(route.destination)
        reports.append(RouteReport(
            name=route.name, masked_url=masked_url(route), destination=route.destination,
            last_delivery=state.last_delivery if state else None, last_failure=state.last_failure if state else None,
            last_error=state.last_error if state else None, waiting=len(mine),
            oldest_age=max(0.0, max(ages)) if ages else None))
    return reports


def route_report(now: float | None = None) -> list[RouteReport]:
    """One report per route of the running watcher, in the configuration's
    order; empty when no watcher with routes runs in this process."""
    with _lock:
        routes, outbox = _current
    if outbox is None:
        return []
    return report_of(routes, outbox, time.time() if now is None else now)
