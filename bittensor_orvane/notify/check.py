"""--check for routes: what each route is (its service, its URL masked, its
subnets and threshold), checked as far as that goes without posting; with
--send-test, a test message posted to each route."""

from __future__ import annotations

import socket
from datetime import datetime, timezone

from bittensor_orvane.notify import services
from bittensor_orvane.notify.config import url_problem
from bittensor_orvane.notify.routes import Route, subnets_text


class RouteFailed(Exception):
    """The route cannot be used, or the test did not arrive; the text says why."""


def _threshold(route: Route, watcher: float) -> str:
    return f"threshold {watcher:g} (the watcher's)" if route.threshold is None else f"threshold {route.threshold:g}"


def describe(route: Route, watcher_threshold: float) -> str:
    """The route as --check shows it; RouteFailed when Apprise cannot use it."""
    problem = url_problem(route.url)
    if problem:
        raise RouteFailed(f"the URL {problem}")
    extras = [name for name, on in (("snapshot", route.snapshot), ("no listing notices", not route.listing)) if on]
    return ", ".join([f"{services.service_name(route.url)} {services.masked(route.url)}", subnets_text(route),
                      _threshold(route, watcher_threshold), *extras])


def send_test(route: Route, timeout: float) -> str:
    now = datetime.now(timezone.utc)
    text = (f"orvane-watch --check on {socket.gethostname()}, {now:%Y-%m-%d %H:%M} UTC: "
            f'burn alerts for {subnets_text(route)} will arrive here (route "{route.name}").')
    outcome = services.send(route.url, text, timeout)
    if not outcome.ok:
        raise RouteFailed(f"the test message was not posted: {outcome.why}")
    return "test message posted"
