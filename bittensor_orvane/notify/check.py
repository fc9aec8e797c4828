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
    silent = never_fires(route, watcher_threshold)
    if silent:
        raise RouteFailed(f"never fires: {silent}")
    extras = [name for name, on in (("snapshot", route.snapshot), ("no listing notices", not route.listing)) if on]
    return ", ".join([f"{services.service_name(route.url)} {services.masked(route.url)}", subnets_text(route),
                      _threshold(route, watcher_threshold), *extras])


# Owner burn rates are fractions from 0 to 1: no move is larger than this.
LARGEST_MOVE = 1.0


def never_fires(route: Route, watcher_threshold: float) -> str | None:
    """Why the route can never receive an alert, or None."""
    if route.subnets is not None and not route.subnets:
        return "its subnets list is empty, so no message ever reaches it; list netuids or leave subnets out"
    threshold = route.threshold_or(watcher_threshold)
    if threshold >= LARGEST_MOVE:
        more = " (it still gets listing notices)" if route.listing else ""
        return (f"its threshold {threshold:g} is not below {LARGEST_MOVE:g}, the largest move a burn rate can "
                f"make, so no alert ever reaches it{more}")
    return None


def send_test(route: Route, timeout: float) -> str:
    now = datetime.now(timezone.utc)
    text = (f"orvane-watch --check on {socket.gethostname()}, {now:%Y-%m-%d %H:%M} UTC: "
            f'burn alerts for {subnets_text(route)} will arrive here (route "{route.name}").')
    outcome = services.send(route.url, text, timeout)
    if not outcome.ok:
        raise RouteFailed(f"the test message was not posted: {outcome.why}")
    return "test message posted"
