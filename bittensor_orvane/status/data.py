"""What the status page shows, read from the history database.

The overview holds every subnet ever recorded with its last stored burn, its
movement over the last day and week and its sparkline over the last 30 days;
a subnet's page holds its whole series and its changes. Each is read inside
one read transaction, so a watcher recording a look meanwhile never makes a
page disagree with itself.

The day, the week and the 30 days count back from the last look, not from
the clock: a watcher that stopped leaves the page as it last saw the subnets
(the page says how long ago that was). A window that would start before the
first look starts at the first look. Burn texts stay as they were recorded
(JSON carries them so); they are rounded only when a page shows them.

The overview's Delivery table is each notification route as the watcher last
reported it after a delivery; it is read with every page made (once a look
and minute), not with the look's data, since the watcher reports it after
the look is recorded.
"""

from __future__ import annotations

import math
from collections import Counter
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime, timedelta
from decimal import Decimal, localcontext
from typing import Any

from bittensor_orvane.history.store import Change, History, Look, RouteStatus, parse_time, stamp
from bittensor_orvane.shared.log import escaped
from bittensor_orvane.status import svg
from bittensor_orvane.status.svg import Point

DAY = timedelta(days=1)
WEEK = timedelta(days=7)
SPARK = timedelta(days=30)


def seconds(text: str) -> float | None:
    moment = parse_time(text)
    return None if moment is None else moment.timestamp()


def delta(before: str | None, now: str | None) -> float | None:
    """How far a burn moved, when both burns are numbers."""
    old, new = svg.burn_value(before), svg.burn_value(now)
    if old is None or new is None:
        return None
    moved = new - old
    return moved if math.isfinite(moved) else None


def exact_change(before: str | None, now: str | None) -> Decimal | None:
    """How far a burn moved, exactly as the two texts say (decimal arithmetic:
    "0.25" after "0.18" moved 0.07, not 0.07000000000000001); None unless
    both are finite numbers."""
    if delta(before, now) is None:
        return None
    assert before is not None and now is not None
    try:
        old, new = Decimal(before), Decimal(now)
    except ArithmeticError:
        return None
    # Enough digits to hold the difference whole, however far apart the two
    # exponents are (both are finite floats, so at most a few hundred apart).
    exponents = [number.as_tuple().exponent for number in (old, new)]
    if not all(isinstance(exponent, int) for exponent in exponents):  # "nan", "inf": refused above already
        return None
    digits = max(old.adjusted(), new.adjusted()) - min(int(exponent) for exponent in exponents) + 2
    with localcontext(prec=max(28, digits)):
        return new - old


@dataclass(frozen=True, slots=True)
class Movement:
    """A subnet's burn now against its burn at the start of a window."""

    since: str  # the window's start
    before: str | None  # the burn in force then (None: not in the listing)
    now: str | None
    changes: int  # changes recorded after the start

    @property
    def delta(self) -> float | None:
        return delta(self.before, self.now)


@dataclass(frozen=True, slots=True)
class SubnetRow:
    netuid: str
    number: int | None
    burn: str | None  # None: not in the listing since ``since``
    since: str  # the time of the look that stored this burn
    changed: bool  # False: the burn is still the first look's
    day: Movement
    week: Movement
    spark: str  # sparkline path data


@dataclass(frozen=True, slots=True)
class Overview:
    first: Look
    last: Look
    day_since: str
    week_since: str
    spark_since: str
    rows: list[SubnetRow]

    @property
    def moved_today(self) -> list[SubnetRow]:
        return [row for row in self.rows if row.day.changes]


@dataclass(frozen=True, slots=True)
class SubnetHistory:
    netuid: str
    burn: str | None
    since: str
    first: Look
    last: Look
    series: list[tuple[str, str | None]]  # steps, oldest first
    changes: list[Change]  # newest first
    chart: svg.Chart


@dataclass(frozen=True, slots=True)
class RouteRow:
    """A route in the Delivery table: texts with control characters escaped,
    times as stored time texts (None: never, or nothing waiting)."""

    name: str
    masked_url: str
    waiting: int
    oldest: str | None  # when the oldest waiting message was made
    last_delivery: str | None
    last_failure: str | None
    last_error: str | None

    @property
    def failing(self) -> bool:
        """Whether it failed after its last delivery (or never delivered)."""
        return self.last_failure is not None and (self.last_delivery is None or self.last_failure > self.last_delivery)


def _time_text(moment: float | None) -> str | None:
    if moment is None:
        return None
    try:
        return stamp(datetime.fromtimestamp(moment, UTC))
    except (OverflowError, OSError, ValueError):  # a time no calendar holds
        return None


def route_row(route: RouteStatus) -> RouteRow:
    return RouteRow(escaped(route.name), escaped(route.masked_url), route.waiting,
                    _time_text(route.oldest_at) if route.waiting else None, _time_text(route.last_delivery),
                    _time_text(route.last_failure), None if route.last_error is None else escaped(route.last_error))


def delivery(history: History) -> list[RouteRow]:
    """Each route as last reported, in the configuration's order; empty
    without routes (or in a history from before route status)."""
    return [route_row(route) for route in history.routes()]


def _window(first: Look, end: datetime | None, length: timedelta) -> str:
    """The start of a window ending at the last look, never before the first."""
    if end is None:  # a time text this code cannot read: the whole history
        return first.taken_at
    try:
        start = end - length
    except OverflowError:  # a look stamped in the first days of year 1
        return first.taken_at
    return max(stamp(start), first.taken_at)


def overview(history: History, sparklines: bool = True) -> Overview | None:
    """Every subnet at the last look; None before the first look. Without
    ``sparklines`` only the last week is read and the sparklines are empty."""
    with history.snapshot():
        first, last = history.first_look(), history.last_look()
        if first is None or last is None:
            return None
        end = parse_time(last.taken_at)
        day_since, week_since, spark_since = (_window(first, end, length) for length in (DAY, WEEK, SPARK))
        before_day, before_week = history.burn_at(day_since), history.burn_at(week_since)
        start, stop = seconds(spark_since), seconds(last.taken_at)
        frame = svg.spark_frame(start, stop) if sparklines and start is not None and stop is not None else None
        lines: dict[str, list[Point]] = {}
        if frame is not None:
            lines = {netuid: [(0, svg.burn_value(burn))]
                     for netuid, burn in history.burn_at(spark_since).items()}
        moved_day: Counter[str] = Counter()
        moved_week: Counter[str] = Counter()
        # The loop below runs once per stored burn of the month: look times
        # repeat, so each is placed once.
        columns: dict[str, int | None] = {}
        value = svg.burn_value
        for look_id, taken_at, netuid, burn in history.steps(since=week_since if frame is None else spark_since):
            if frame is not None:
                if (x := columns.get(taken_at, -1)) == -1:
                    at = seconds(taken_at)
                    x = columns[taken_at] = None if at is None else frame.column(at)
                if x is not None:
                    lines.setdefault(netuid, []).append((x, value(burn)))
            # A window's burn "before" is the one in force at its start, a look
            # taken right then included; its changes are those after.
            if look_id != first.id and taken_at > week_since:
                moved_week[netuid] += 1
                if taken_at > day_since:
                    moved_day[netuid] += 1
        latest = history.latest()
    low, high = svg.value_range(lines.values())
    rows = [SubnetRow(
        netuid=s.netuid, number=s.number, burn=s.burn, since=s.since, changed=s.since != first.taken_at,
        day=Movement(day_since, before_day.get(s.netuid), s.burn, moved_day[s.netuid]),
        week=Movement(week_since, before_week.get(s.netuid), s.burn, moved_week[s.netuid]),
        spark=svg.step_path(lines[s.netuid], frame, low, high) if frame and s.netuid in lines else "",
    ) for s in latest]
    return Overview(first, last, day_since, week_since, spark_since, rows)


def subnet_history(history: History, netuid: str) -> SubnetHistory | None:
    """One subnet's whole history; None for a netuid never recorded."""
    with history.snapshot():
        now = next((s for s in history.latest() if s.netuid == netuid), None)
        first, last = history.first_look(), history.last_look()
        if now is None or first is None or last is None:
            return None
        series = history.series(netuid)
        changes = list(history.changes([netuid]))
    points = [(at, svg.burn_value(burn)) for at, burn in ((seconds(t), b) for t, b in series) if at is not None]
    start, end = seconds(first.taken_at), seconds(last.taken_at)
    if start is None or end is None:  # time texts this code cannot read
        start = end = points[0][0] if points else 0.0
    return SubnetHistory(netuid, now.burn, now.since, first, last, series, changes,
                         svg.chart(points, start, end))


# -- JSON forms: full burn texts, numbers only where they are numbers

def _look(look: Look) -> dict[str, Any]:
    return {"id": look.id, "taken_at": look.taken_at, "subnets": look.subnets}


def _movement(movement: Movement) -> dict[str, Any]:
    return {"since": movement.since, "burn": movement.before, "change": exact_change(movement.before, movement.now),
            "changes": movement.changes}


def overview_json(data: Overview | None) -> dict[str, Any]:
    if data is None:
        return {"first_look": None, "last_look": None, "subnets": []}
    return {
        "first_look": _look(data.first),
        "last_look": _look(data.last),
        "subnets": [{
            "netuid": row.netuid, "burn": row.burn, "since": row.since,
            "day": _movement(row.day), "week": _movement(row.week),
        } for row in data.rows],
    }


def _changes(changes: Iterable[Change]) -> list[Mapping[str, Any]]:
    return [{"taken_at": c.taken_at, "old": c.old, "new": c.new, "change": exact_change(c.old, c.new)}
            for c in changes]


def subnet_json(data: SubnetHistory) -> dict[str, Any]:
    return {
        "netuid": data.netuid, "burn": data.burn, "since": data.since,
        "first_look": _look(data.first), "last_look": _look(data.last),
        "series": [[taken_at, burn] for taken_at, burn in data.series],
        "changes": _changes(data.changes),
    }
