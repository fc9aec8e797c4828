"""Draws the README's history chart (docs/history-chart.png) from the demo's data.

Records two days of ten-minute looks of the offline demo's listing (the same
history `orvane-watch serve --demo` shows) into a temporary database, then runs
`orvane-watch history --plot` over it with the demo's threshold. Deterministic:
the same picture every run.

Run: python tools/history_chart.py [out.png]
"""

import os
import sys
import tempfile
from datetime import UTC, datetime

from bittensor_orvane.history import cli as history_cli
from bittensor_orvane.status.demo import build_demo_history
from bittensor_orvane.watcher import demo

END = datetime(2025, 3, 16, 6, 0, tzinfo=UTC)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "docs", "history-chart.png")
    with tempfile.TemporaryDirectory() as workdir:
        db = os.path.join(workdir, "history.db")
        build_demo_history(db, END, days=2)
        return history_cli.main(["--history", db, "--plot", out, "--threshold", str(demo.THRESHOLD)], {})


if __name__ == "__main__":
    sys.exit(main())
