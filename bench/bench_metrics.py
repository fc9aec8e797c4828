"""The cost of a /metrics scrape and of the Atom feeds over a year of looks.

Builds the year-scale history of bench_history.py (52,560 ten-minute looks over
256 subnets) with its builder into a temporary directory, or copies a database
given as the first argument there (the scrape after a new look records one).
Times, each as the site makes it (the history opened read-only, read in one
read transaction, closed):

- a scrape with a fresh registry (the change counts read from every burn row),
- a scrape with the registry a server keeps (counts carried over), with no new
  look and right after one new look,
- the site's feed and one subnet's feed.

Run: python bench/bench_metrics.py [year.db]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

from bench_history import YEAR_LOOKS, build_year
from bench_status import ms, timed

from bittensor_orvane.history.store import History
from bittensor_orvane.status import feeds, metrics

REPEAT = 21
BASE = "http://127.0.0.1:8787/"


def feed(path, netuid=None):
    with History.reader(path) as history, history.snapshot():
        return feeds.site_feed(history, BASE) if netuid is None else feeds.subnet_feed(history, netuid, BASE)


def bench(path):
    with History.reader(path) as history:
        last = history.last_look()
    print(f"database: {os.path.getsize(path) / 2**20:.1f} MiB, {last.id:,} looks, last {last.taken_at}")
    text = metrics.render(metrics.make_registry(path))
    print(f"/metrics: {len(text) / 1024:.0f} KiB, {text.count(b'orvane_owner_burn{'):,} burn series")
    print(f"  fresh registry (every burn row counted): "
          f"{timed(lambda: metrics.render(metrics.make_registry(path)), repeat=11)}")
    registry = metrics.make_registry(path)
    metrics.render(registry)
    print(f"  kept registry, no new look: {timed(lambda: metrics.render(registry))}")

    burns = {str(n): "0.5" for n in range(256)}
    with History.writer(path) as writer:
        def new_look_then_scrape():
            burns["7"] = str(float(burns["7"]) + 0.001)
            writer.record(burns, last.taken_at)
            started = time.perf_counter()
            metrics.render(registry)
            return time.perf_counter() - started

        after = sorted(new_look_then_scrape() for _ in range(REPEAT))
    print(f"  kept registry, right after a new look: median {ms(statistics.median(after))}, max {ms(after[-1])}")
    site, subnet = feed(path), feed(path, "7")
    print(f"/feed.atom ({len(site) / 1024:.0f} KiB): {timed(lambda: feed(path))}")
    print(f"/subnet/7/feed.atom ({len(subnet) / 1024:.0f} KiB): {timed(lambda: feed(path, '7'))}")


def main():
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "year.db")
        if len(sys.argv) > 1:
            shutil.copyfile(sys.argv[1], path)
        else:
            print(f"building a year of looks ({YEAR_LOOKS:,})...")
            print(f"  built in {build_year(path, YEAR_LOOKS):.0f} s")
        bench(path)


if __name__ == "__main__":
    main()
