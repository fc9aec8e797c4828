"""What the routes' status costs: recording it after a cycle, a /metrics
scrape and the overview's Delivery table, with 0, 16 and 1,000 routes, and
the room it takes in the history.

Each count gets its own small history (a day of looks over 256 subnets): the
route families read one small table, whatever the history's length.
Recording is timed for a cycle that changes every route (each waiting count
moves) and for a quiet one (nothing written).

Run: python bench/bench_route_status.py
"""

import os
import sqlite3
import tempfile
import time

from bench_status import timed

from bittensor_orvane.history.store import History, RouteStatus
from bittensor_orvane.status import metrics
from bittensor_orvane.status.data import delivery

LOOKS = 144
NOW = time.time()


def routes(count, waiting):
    return [RouteStatus(f"route-{n}", f"json://hooks.example/r...{n % 10}", f"{n:032x}", waiting,
                        NOW - 600 if waiting else None, NOW - 3600, NOW - 600, "HTTP 502") for n in range(count)]


def history(path):
    with History.writer(path) as writer:
        for look in range(LOOKS):
            writer.record({str(n): str(0.5 + (look % 7 == n % 7) * 0.01 * look) for n in range(256)},
                          f"2026-01-01T{look // 6:02d}:{look % 6}0:00Z")


def table_bytes(path):
    with sqlite3.connect(path) as db:
        pages = db.execute("SELECT count(*) FROM dbstat WHERE name = 'route_status'").fetchone()[0]
        page = db.execute("PRAGMA page_size").fetchone()[0]
    db.close()
    return pages * page


def bench(count, work):
    path = os.path.join(work, f"h{count}.db")
    history(path)
    with History.writer(path) as writer:
        flip = [0]

        def changed():
            flip[0] ^= 1
            writer.record_routes(routes(count, 1 + flip[0]))

        record = timed(changed)
        quiet = timed(lambda: writer.record_routes(routes(count, 1 + flip[0])))
    registry = metrics.make_registry(path)
    metrics.render(registry)
    text = metrics.render(registry)

    def read_table():
        with History.reader(path) as reader:
            return delivery(reader)

    print(f"{count:5} routes: record {record} (quiet cycle {quiet}); scrape {timed(lambda: metrics.render(registry))} "
          f"({text.count(b'orvane_route_') / 1:,.0f} route lines); Delivery table read "
          f"{timed(read_table)}; table {table_bytes(path) / 1024:.0f} KiB")


def main():
    with tempfile.TemporaryDirectory() as work:
        for count in (0, 16, 1000):
            bench(count, work)


if __name__ == "__main__":
    main()
