"""Each route's delivery state into the history after every cycle, for the
status site's Delivery table and the ``orvane_route_`` metrics.

The routes and the outbox know how each route fares; the history keeps it
for the site, which reads nothing else. Neither part may use the other, so
the watcher carries it across: the module's ``run_orvane_once`` and
``run_burn_startup_snapshot`` are wrapped outside the routes' own wrappers,
so that each cycle's delivery is over when the routes' report is taken, and
the report (``notify/status.py``) goes into the history through the recorder
(its connection, its one line on failure).
"""

from __future__ import annotations

import contextlib
import math
import time
from collections.abc import Callable, Iterable, Iterator
from types import ModuleType
from typing import Any

from bittensor_orvane.history.record import Recorder
from bittensor_orvane.history.store import RouteStatus
from bittensor_orvane.notify.status import RouteReport
from bittensor_orvane.shared.hooks import rebound


Report = Callable[[float], Iterable[RouteReport]]


def statuses(reports: Iterable[RouteReport], now: float) -> list[RouteStatus]:
    """The reports as the history keeps them: the oldest message's age made
    a time, so that a reader can tell its age at any later moment."""
    return [RouteStatus(r.name, r.masked_url, r.destination, r.waiting,
                        now - r.oldest_age if r.oldest_age is not None and math.isfinite(r.oldest_age) else None,
                        r.last_delivery, r.last_failure, r.last_error) for r in reports]


@contextlib.contextmanager
def reporting(module: ModuleType, report: Report, recorder: Recorder,
              clock: Callable[[], float] = time.time) -> Iterator[None]:
    """Records the routes' report after every cycle and startup snapshot
    that ``module`` runs inside the block. Bind it after the routes' hooks."""
    def record() -> None:
        now = clock()
        try:
            found = statuses(report(now), now)
        except Exception as e:  # a report that cannot be had costs a line, like a record that fails
            recorder.fail(f"route status: {type(e).__name__}: {e}")
            return
        recorder.record_routes(found)

    def after(run: Callable[..., Any]) -> Callable[..., Any]:
        def wrapped(**kwargs: Any) -> Any:
            result = run(**kwargs)
            record()
            return result
        return wrapped

    with rebound(module, run_orvane_once=after(module.run_orvane_once),
                 run_burn_startup_snapshot=after(module.run_burn_startup_snapshot)):
        yield
