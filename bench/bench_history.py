"""The burn history's cost and size.

1. Recording: looks of 1,024 subnets whose burns alternate between two
   listings that differ in 100 subnets, so every look stores 100 burn rows.
   Measured as the record alone and as the module's save_burn_state with and
   without the recorder wrapped around it (what a cycle pays on top).
2. A simulated year of ten-minute looks (52,560) over 256 subnets, a few
   percent of burns moving per look, recorded through the same code; then the
   database's size and the time of `history --subnet N` (in this process and
   as a fresh process) and of the reads a status page makes.

Run: python bench/bench_history.py [year_looks]
"""

import contextlib
import io
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import UTC, datetime, timedelta

from bittensor_orvane import orvane
from bittensor_orvane.history import cli as history_cli
from bittensor_orvane.history.record import recording
from bittensor_orvane.history.store import History, stamp

YEAR_LOOKS = 52_560
YEAR_SUBNETS = 256
MOVING = (2, 13)  # subnets moving per look: 2..12, about 3 % of 256 on average


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def summary(times):
    times = sorted(times)
    return f"median {ms(statistics.median(times))}, p95 {ms(times[int(len(times) * 0.95)])}, max {ms(times[-1])}"


def two_listings():
    rng = random.Random(20250314)
    first = {str(n): str(round(rng.random(), 6)) for n in range(1024)}
    second = dict(first)
    for n in rng.sample(range(1024), 100):
        second[str(n)] = str(round(float(first[str(n)]) + 0.25, 6))
    return first, second


def bench_recording(workdir, looks=300):
    first, second = two_listings()
    path = os.path.join(workdir, "record.db")
    with History.writer(path) as history:
        history.record(first, "2025-01-01T00:00:00Z")
        times = []
        for i in range(looks):
            started = time.perf_counter()
            history.record(second if i % 2 == 0 else first, f"2025-01-01T00:{i % 60:02d}:00Z")
            times.append(time.perf_counter() - started)
    print(f"record a look of 1,024 subnets with 100 changes: {summary(times)}")

    state = os.path.join(workdir, "state.json")

    def saves(n):
        out = []
        for i in range(n):
            started = time.perf_counter()
            orvane.save_burn_state(state, second if i % 2 == 0 else first, "2025-01-01T00:00:00Z")
            out.append(time.perf_counter() - started)
        return out

    bare = saves(looks)
    with recording(orvane, os.path.join(workdir, "wrapped.db")):
        wrapped = saves(looks)
    extra = statistics.median(wrapped) - statistics.median(bare)
    print(f"save_burn_state alone: {summary(bare)}")
    print(f"save_burn_state with the recorder: {summary(wrapped)} (+{ms(extra)} per look)")


def build_year(path, looks):
    rng = random.Random(7)
    burns = {str(n): str(round(rng.choice([0.0, 1.0, rng.random()]), 6)) for n in range(YEAR_SUBNETS)}
    start = datetime(2025, 1, 1, tzinfo=UTC)
    started = time.perf_counter()
    with History.writer(path) as history:
        for i in range(looks):
            for n in rng.sample(range(YEAR_SUBNETS), rng.randrange(*MOVING)):
                burns[str(n)] = str(round(rng.random(), 6))
            history.record(burns, stamp(start + timedelta(minutes=10 * i)))
    return time.perf_counter() - started


def timed(call, repeat=5):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def cli(*argv):
    with contextlib.redirect_stdout(io.StringIO()) as out:
        assert history_cli.main(list(argv), {}) == 0
    return out.getvalue()


def bench_year(workdir, looks):
    path = os.path.join(workdir, "year.db")
    seconds = build_year(path, looks)
    size = os.path.getsize(path)
    with History.reader(path) as history:
        last = history.last_look()
        rows = sum(1 for _ in history.changes(["7"]))
    print(f"year: {looks:,} looks over {YEAR_SUBNETS} subnets recorded in {seconds:.1f} s "
          f"({ms(seconds / looks)} a look); database {size / 2**20:.1f} MiB; SN7 changed {rows:,} times")

    print(f"history --subnet 7 (table of 50): {ms(timed(lambda: cli('--history', path, '--subnet', '7')))}")
    print(f"history --subnet 7 --csv (all {rows:,}): {ms(timed(lambda: cli('--history', path, '--subnet', '7', '--csv')))}")
    print(f"history (table of 50, every subnet): {ms(timed(lambda: cli('--history', path)))}")
    print(f"history --subnet 7 --since (last 30 days): "
          f"{ms(timed(lambda: cli('--history', path, '--subnet', '7', '--since', last.taken_at[:10])))}")
    started = time.perf_counter()
    every = cli('--history', path, '--csv').count("\n") - 1
    print(f"history --csv (all {every:,} changes of the year): {ms(time.perf_counter() - started)}")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print("history --plot: matplotlib is not installed")
    else:
        chart = os.path.join(workdir, "year.png")
        print(f"history --plot of the year (the five subnets that moved most): "
              f"{ms(timed(lambda: cli('--history', path, '--plot', chart), repeat=1))}")
    command = [sys.executable, "-c", "import sys; from bittensor_orvane.history import cli as history_cli; "
               "sys.exit(history_cli.main(sys.argv[1:], {}))", "--history", path, "--subnet", "7"]
    whole = timed(lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL, timeout=60), repeat=3)
    print(f"history --subnet 7 as a fresh process (interpreter start included): {ms(whole)}")

    now = datetime.strptime(last.taken_at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=UTC)
    with History.reader(path) as history:
        print(f"status page reads: last_look {ms(timed(history.last_look))}, latest {ms(timed(history.latest))}, "
              f"burn_at(a day ago) {ms(timed(lambda: history.burn_at(stamp(now - timedelta(days=1)))))}, "
              f"series(30 days) of every subnet "
              f"{ms(timed(lambda: [history.series(str(n), stamp(now - timedelta(days=30))) for n in range(YEAR_SUBNETS)], 1))}")


def main():
    looks = int(sys.argv[1]) if len(sys.argv) > 1 else YEAR_LOOKS
    print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as workdir:
        bench_recording(workdir)
        bench_year(workdir, looks)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
