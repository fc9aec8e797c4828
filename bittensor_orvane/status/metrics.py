"""The status site's ``/metrics``: the history in Prometheus's text format.

A custom collector reads the history at each scrape: it opens the database
read-only, reads everything in one read transaction and closes it: no thread,
no connection kept open. Only the change counts carry over from one scrape to
the next, so a scrape counts the burn rows of new looks only, however long the
history (a year of looks: a few milliseconds instead of tens). When the
history cannot be read (missing, a special file, not a history, corrupt,
locked) a scrape still succeeds with ``orvane_history_up 0`` and no other
``orvane_`` family, so an alert on the history is one expression and the
scrape's own ``up`` stays 1 while the server runs.

Burns are numbers as the status page reads them (``svg.burn_value``): a burn
text that is no finite number is left out of ``orvane_owner_burn`` and counted
in ``orvane_subnets_non_numeric_burn``. Netuid texts come from outside: they
go into labels with their control characters written visibly (``label_of``).

The ``orvane_route_`` families give each notification route as the watcher
last reported it after a delivery (the history's route status): its waiting
messages, the age of the oldest at the time of the scrape, and the times of
its last delivery and failure. A route is its name in the ``route`` label,
written as a netuid is; its URL appears masked only, in ``orvane_route_info``.
"""

from __future__ import annotations

import sqlite3
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

from prometheus_client import CollectorRegistry, PlatformCollector, ProcessCollector, generate_latest
from prometheus_client.exposition import CONTENT_TYPE_LATEST
from prometheus_client.metrics_core import CounterMetricFamily, GaugeMetricFamily, Metric

from bittensor_orvane.history.store import History, HistoryError, Look, RouteStatus, SubnetTally
from bittensor_orvane.shared.log import escaped
from bittensor_orvane.status.data import seconds
from bittensor_orvane.status.svg import burn_value

CONTENT_TYPE: str = CONTENT_TYPE_LATEST


@dataclass(frozen=True, slots=True)
class _Read:
    first: Look | None
    last: Look | None
    looks: int
    subnets: list[SubnetTally]
    changes: dict[str, int]
    routes: list[RouteStatus]


@dataclass(frozen=True, slots=True)
class _Counted:
    """Change counts up to a look, kept between scrapes: the history only
    grows, so the next scrape counts the rows of newer looks only."""

    first: Look
    last: Look
    changes: dict[str, int]


class HistoryCollector:
    """The ``orvane_`` families, read from the history at ``path`` at each collect."""

    def __init__(self, path: str, clock: Callable[[], float] = time.time) -> None:
        self.path = path
        self.clock = clock  # for the age of a route's oldest waiting message
        self._counted: _Counted | None = None

    def read(self) -> _Read | None:
        """Everything a scrape shows, from one read transaction; None when
        the history cannot be read."""
        try:
            history, _ = History.passing_reader(self.path)
        except (HistoryError, sqlite3.Error, OSError, ValueError):
            return None
        try:
            with history.snapshot():
                first, last = history.first_look(), history.last_look()
                changes = self._changes(history, first, last)
                return _Read(first, last, history.look_count(), history.tally(), changes, history.routes())
        except sqlite3.Error:
            return None
        finally:
            history.close()

    def _changes(self, history: History, first: Look | None, last: Look | None) -> dict[str, int]:
        if first is None or last is None:
            return {}
        counted = self._counted
        # The counts carry on only over the same history: the same first look,
        # and the look counted up to still there as it was.
        if (counted is not None and counted.first == first and counted.last.id <= last.id
                and history.look_by_id(counted.last.id) == counted.last):
            changes = dict(counted.changes)
            for netuid, count in history.change_counts(after=counted.last.id).items():
                changes[netuid] = changes.get(netuid, 0) + count
        else:
            changes = history.change_counts()
        self._counted = _Counted(first, last, changes)  # one assignment: scrapes on other threads see old or new
        return changes

    def describe(self) -> Iterator[Metric]:
        # Names only, so that registering checks for clashes without a read.
        yield from _Families().all()

    def collect(self) -> Iterator[Metric]:
        read = self.read()
        out = _Families()
        out.up.add_metric([], 0 if read is None else 1)
        if read is None:
            yield out.up
            return
        unparsed = 0
        for subnet in read.subnets:
            label = [label_of(subnet.netuid)]
            out.listed.add_metric(label, 0 if subnet.burn is None else 1)
            out.changes.add_metric(label, read.changes.get(subnet.netuid, 0))
            if subnet.last_change is not None and (at := seconds(subnet.last_change)) is not None:
                out.last_change.add_metric(label, at)
            if subnet.burn is None:
                continue
            value = burn_value(subnet.burn)
            if value is None:
                unparsed += 1
            else:
                out.burn.add_metric(label, value)
        out.non_numeric.add_metric([], unparsed)
        out.looks.add_metric([], read.looks)
        out.subnets.add_metric([], read.last.subnets if read.last is not None else 0)
        for family, look in ((out.last_look, read.last), (out.first_look, read.first)):
            if look is not None and (at := seconds(look.taken_at)) is not None:
                family.add_metric([], at)
        self._routes(out, read.routes)
        yield from out.all()

    def _routes(self, out: _Families, routes: list[RouteStatus]) -> None:
        now = self.clock()
        named: set[str] = set()
        for route in routes:
            name = label_of(route.name)
            if name in named:  # one series per label set; names are unique in a configuration
                continue
            named.add(name)
            label = [name]
            out.route_info.add_metric([name, label_of(route.masked_url)], 1)
            out.route_waiting.add_metric(label, route.waiting)
            if route.waiting and route.oldest_at is not None:
                out.route_oldest.add_metric(label, max(0.0, now - route.oldest_at))
            if route.last_delivery is not None:
                out.route_delivery.add_metric(label, route.last_delivery)
            if route.last_failure is not None:
                out.route_failure.add_metric(label, route.last_failure)


_NETUID = ["netuid"]
_ROUTE = ["route"]


def label_of(netuid: str) -> str:
    """A netuid as a label value, its control characters written visibly
    (``\\x1b``) as log lines write them: the text format escapes only line
    breaks, quotes and backslashes, and whatever shows a label would act on
    the rest. Backslashes are doubled first, so two netuids never share a
    label."""
    return escaped(netuid.replace("\\", "\\\\"))


@dataclass(slots=True)
class _Families:
    """One scrape's families, empty until filled."""

    up: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_history_up", "Whether the burn history could be read at this scrape (1) or not (0, and no "
        "other orvane_ family is given)."))
    burn: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_owner_burn", "Owner burn of each subnet at the last look, as a number (subnets not in the "
        "listing and burns that are no finite number are left out).", labels=_NETUID))
    non_numeric: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_subnets_non_numeric_burn", "Subnets in the last look whose burn text is no finite number "
        "(left out of orvane_owner_burn)."))
    last_look: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_last_look_timestamp_seconds", "Time of the last look the watcher recorded, in seconds since "
        "the epoch.", unit="seconds"))
    first_look: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_first_look_timestamp_seconds", "Time of the first look in the history (the baseline), in "
        "seconds since the epoch.", unit="seconds"))
    looks: CounterMetricFamily = field(default_factory=lambda: CounterMetricFamily(
        "orvane_looks", "Looks recorded in the history."))
    subnets: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_subnets", "Subnets in the listing at the last look."))
    changes: CounterMetricFamily = field(default_factory=lambda: CounterMetricFamily(
        "orvane_burn_changes", "Recorded changes of a subnet's burn since the first look (appearing in and "
        "leaving the listing included).", labels=_NETUID))
    last_change: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_last_change_timestamp_seconds", "Time of the look that recorded a subnet's last change, in "
        "seconds since the epoch (absent: no change since the first look).", labels=_NETUID, unit="seconds"))
    listed: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_subnet_listed", "Whether a subnet ever recorded was in the listing at the last look (1) or "
        "not (0).", labels=_NETUID))

    route_info: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_route_info", "Each notification route the watcher last reported, with its URL masked "
        "(always 1).", labels=[*_ROUTE, "url"]))
    route_waiting: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_route_waiting", "Messages waiting in the outbox for a route after the watcher's last "
        "delivery.", labels=_ROUTE))
    route_oldest: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_route_oldest_age_seconds", "Age of the oldest message waiting for a route at this scrape "
        "(absent: nothing waits).", labels=_ROUTE, unit="seconds"))
    route_delivery: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_route_last_delivery_timestamp_seconds", "Time of a route's last delivered message, in "
        "seconds since the epoch (absent: none yet).", labels=_ROUTE, unit="seconds"))
    route_failure: GaugeMetricFamily = field(default_factory=lambda: GaugeMetricFamily(
        "orvane_route_last_failure_timestamp_seconds", "Time of a route's last failed delivery, in seconds "
        "since the epoch (absent: none yet).", labels=_ROUTE, unit="seconds"))

    def all(self) -> tuple[Metric, ...]:
        return (self.up, self.burn, self.non_numeric, self.last_look, self.first_look, self.looks, self.subnets,
                self.changes, self.last_change, self.listed, self.route_info, self.route_waiting, self.route_oldest,
                self.route_delivery, self.route_failure)


def make_registry(history_path: str, clock: Callable[[], float] = time.time) -> CollectorRegistry:
    """A registry of its own: the history's families, read at each scrape,
    and the client's process and platform families. Keep one for the life of
    the site: it carries the change counts from one scrape to the next (a
    registry per scrape reads every burn row each time)."""
    registry = CollectorRegistry()
    registry.register(HistoryCollector(history_path, clock))
    ProcessCollector(registry=registry)
    PlatformCollector(registry=registry)
    return registry


def render(registry: CollectorRegistry) -> bytes:
    """One scrape's text in the format CONTENT_TYPE names."""
    return generate_latest(registry)
