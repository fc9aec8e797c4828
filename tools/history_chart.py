"""Draws the README's history chart (docs/history-chart.png) from demo-like data.

Records two days of ten-minute looks over 130 subnets, burns of the demo's
kinds (0, 1 or a fraction), of which a few move now and then, into a temporary
history database, then runs `orvane-watch history --plot` over it with the
demo's threshold. Deterministic: the same picture every run.

Run: python tools/history_chart.py [out.png]
"""

import os
import random
import sys
import tempfile
from datetime import UTC, datetime, timedelta

from bittensor_orvane import history_cli
from bittensor_orvane.history_store import History, stamp

SUBNETS = 130
LOOKS = 2 * 24 * 6
MOVERS = (5, 22, 39, 56, 73)


def looks():
    rng = random.Random(7)
    burns = {str(n): str(round(rng.choice([0.0, 0.0, 1.0, rng.random()]), 6)) for n in range(SUBNETS)}
    start = datetime(2025, 3, 14, 6, 0, tzinfo=UTC)
    for i in range(LOOKS):
        for netuid in MOVERS:
            if rng.random() < 0.02:  # about once every eight hours
                burns[str(netuid)] = str(round(min(1.0, max(0.0, float(burns[str(netuid)]) + rng.uniform(-0.3, 0.3))), 6))
        if rng.random() < 0.01:  # a small move elsewhere, below the threshold
            netuid = str(rng.randrange(SUBNETS))
            burns[netuid] = str(round(float(burns[netuid]) + 0.004, 6))
        yield dict(burns), stamp(start + timedelta(minutes=10 * i))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "docs", "history-chart.png")
    with tempfile.TemporaryDirectory() as workdir:
        db = os.path.join(workdir, "history.db")
        with History.writer(db) as history:
            for burns, taken_at in looks():
                history.record(burns, taken_at)
        return history_cli.main(["--history", db, "--plot", out, "--threshold", "0.01"], {})


if __name__ == "__main__":
    sys.exit(main())
