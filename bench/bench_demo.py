"""How long orvane-watch --demo takes, in this process: best and median of N
runs, plain and --verbose. About a second on an idle two-core machine, of
which Apprise's loading of its plugins (once per process, for the demo's
route) is about a third: the first run shows it.

The demo draws its chart only for a kept history: the --history runs keep
theirs in a temporary directory of this benchmark's own, removed at the end.

Run with the venv's python: python bench/bench_demo.py [runs]
"""

import io
import os
import statistics
import sys
import tempfile
import time

from bittensor_orvane.watcher import demo


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with tempfile.TemporaryDirectory(prefix="orvane-bench-demo-") as workdir:
        print(f"Python {sys.version.split()[0]}: orvane-watch --demo, {runs} runs each")
        for label, verbose, kept in (("--demo", False, False), ("--demo --verbose", True, False),
                                     ("--demo --history", False, True)):
            times = []
            for run in range(runs):
                history = os.path.join(workdir, f"{run}.sqlite") if kept else None  # and its chart beside it
                started = time.perf_counter()
                assert demo.run_demo(io.StringIO(), verbose=verbose, history_path=history) == 0
                times.append(time.perf_counter() - started)
            print(f"  {label:18s} best {min(times):6.3f} s  median {statistics.median(times):6.3f} s")


if __name__ == "__main__":
    main()
