"""A history for the status page's demo, made from the offline demo's listing.

The offline demo takes its three looks within a second, which would give the
page nothing to draw. This records three days of ten-minute looks instead,
ending at a given time: it starts from the demo's first listing and moves the
subnets that move in the demo (every 17th from SN5) now and then, each by the
size of its move in the demo and in the demo's direction (down from 0.5 and
above, else up), about twice a day each. Burn texts are made from the rows by
the module's own ``owner_burn_from_row``, as the watcher makes them.
Deterministic: the same end time gives the same database.
"""

from __future__ import annotations

import random
from collections.abc import Iterator
from datetime import UTC, datetime, timedelta

from bittensor_orvane.history.store import History, stamp
from bittensor_orvane.shared.demo_listing import demo_rows

DAYS = 3
EVERY = timedelta(minutes=10)
MOVES_PER_DAY = 2.0


def demo_looks(end: datetime, days: int = DAYS) -> Iterator[tuple[dict[str, str], str]]:
    """Burn maps and time stamps of ten-minute looks over ``days`` days up to ``end``."""
    from bittensor_orvane import orvane

    rows = demo_rows(1)
    moved = {row["netuid"]: row["incentive_burn"] for row in demo_rows(3)}
    sizes = {row["netuid"]: abs(moved[row["netuid"]] - row["incentive_burn"])
             for row in rows if moved[row["netuid"]] != row["incentive_burn"]}
    looks = days * 24 * 6
    chance = MOVES_PER_DAY / (24 * 6)
    rng = random.Random(15)
    for i in range(looks + 1):
        for row in rows:
            size = sizes.get(row["netuid"])
            if size is not None and i and rng.random() < chance:
                burn = row["incentive_burn"]
                row["incentive_burn"] = round(min(1.0, max(0.0, burn - size if burn >= 0.5 else burn + size)), 6)
        burns = {str(row["netuid"]): orvane.owner_burn_from_row(row) for row in rows}
        yield burns, stamp(end - (looks - i) * EVERY)


def build_demo_history(path: str, end: datetime | None = None, days: int = DAYS) -> int:
    """Records the demo's looks into a new database at ``path``, the last one
    at ``end`` (default: now, to the ten minutes); returns the number of looks."""
    if end is None:
        now = datetime.now(UTC)
        end = now.replace(minute=now.minute - now.minute % 10, second=0, microsecond=0)
    count = 0
    with History.writer(path) as history:
        for burns, taken_at in demo_looks(end, days):
            history.record(burns, taken_at)
            count += 1
    return count
