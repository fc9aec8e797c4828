"""The status page's speed over a year of looks (orvane-watch serve).

Builds the year-scale history of bench_history.py (52,560 ten-minute looks over
256 subnets, a few percent of burns moving per look) with its own builder, or
reuses a database given as the first argument, then times each page as the
server makes it once per look (the cache emptied before each run) and as it
serves it from the cache, and as a client gets it over loopback HTTP, and
the overview's parts: reading the data (sparklines included) and rendering
the HTML. bench_status_load.py puts the served site under load.

Run: python bench/bench_status.py [year.db]
"""

import http.client
import os
import statistics
import sys
import tempfile
import threading
import time

from bench_history import YEAR_LOOKS, build_year

from bittensor_orvane.history.store import History
from bittensor_orvane.status import data
from bittensor_orvane.status.pages import Pages
from bittensor_orvane.status.app import create_app
from bittensor_orvane.status.serving import StatusServer
from bittensor_orvane.status.site import StatusSite

REPEAT = 21
PAGES = ["/", "/subnet/7", "/api/burns.json", "/api/subnet/7.json", "/healthz"]


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def timed(call, repeat=REPEAT):
    """Wall and CPU time of each run: wall is what a reader waits, CPU what
    this process spent (less swayed by other work on the machine)."""
    walls, cpus = [], []
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), time.process_time()
        call()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    walls.sort()
    return (f"median {ms(statistics.median(walls))}, p90 {ms(walls[int(len(walls) * 0.9)])}, "
            f"min {ms(walls[0])} (CPU median {ms(statistics.median(cpus))})")


def bench(path):
    site = StatusSite(path)
    with History.reader(path) as history:
        last = history.last_look()
        print(f"database: {os.path.getsize(path) / 2**20:.1f} MiB, {last.id:,} looks, last {last.taken_at}")
        view = data.overview(history)
        print(f"overview: {len(view.rows)} subnets, {sum(row.spark.count('V') for row in view.rows):,} "
              f"sparkline uprights drawn")
        print(f"  read the overview (sparklines included): {timed(lambda: data.overview(history))}")
        print(f"  read it without sparklines (burns.json): "
              f"{timed(lambda: data.overview(history, sparklines=False))}")
        pages = Pages()
        print(f"  render its HTML: {timed(lambda: pages.render('overview.html', data=view))}")
    answers = {"/": site.overview_page, "/subnet/7": lambda: site.subnet_page("7"), "/api/burns.json": site.burns_json,
               "/api/subnet/7.json": lambda: site.subnet_json("7"), "/healthz": site.health}

    def cold(answer):
        site.cache.clear()
        return answer()

    print("made once per look (fresh read-only connection, read, render), then from the cache:")
    for page, answer in answers.items():
        response = cold(answer)
        assert response.status == 200 or page == "/healthz", (page, response.status)
        print(f"  {page} ({len(response.body) / 1024:.0f} KiB): made {timed(lambda answer=answer: cold(answer))}")
        print(f"  {' ' * len(page)} cached {timed(lambda answer=answer: answer())}")

    server = StatusServer(create_app(path), "127.0.0.1", 0)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    try:
        def get(page):
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            try:
                connection.request("GET", page)
                connection.getresponse().read()
            finally:
                connection.close()

        print("over loopback HTTP (client and server in this process):")
        for page in PAGES:
            print(f"  GET {page}: {timed(lambda page=page: get(page))}")
    finally:
        server.stop()
        thread.join(10)


def main():
    print(f"load average before: {' '.join(f'{n:.2f}' for n in os.getloadavg())} on {os.cpu_count()} cores")
    if len(sys.argv) > 1:
        bench(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as workdir:
            path = os.path.join(workdir, "year.db")
            seconds = build_year(path, YEAR_LOOKS)
            print(f"built a year of looks in {seconds:.0f} s")
            bench(path)
    print(f"load average after: {' '.join(f'{n:.2f}' for n in os.getloadavg())}")


if __name__ == "__main__":
    main()
