"""The offline demo's taostats listing: 130 subnets whose burns move from the
third look on.

The watcher's demo serves it from a stand-in taostats server, and the status
page's demo records days of looks made from it, so both show the same subnets.
Deterministic: the same look gives the same rows.
"""

from __future__ import annotations

import random
from typing import Any

SUBNETS = 130


def demo_rows(look: int) -> list[dict[str, Any]]:
    """The listing at the given look (1, 2, ...): a few burns move from the third on."""
    rng = random.Random(7)
    moves = random.Random(11)
    rows = []
    for netuid in range(SUBNETS):
        burn = round(rng.choice([0.0, 0.0, 1.0, rng.random()]), 6)
        step = round(0.02 + moves.random() / 5, 6)
        if look >= 3 and netuid % 17 == 5:
            burn = round(burn - step if burn >= 0.5 else burn + step, 6)
        rows.append({
            "netuid": netuid,
            "name": f"subnet-{netuid}",
            "incentive_burn": burn,
            "emission": str(rng.randrange(10**6, 10**9)),
            "price": round(rng.uniform(0.002, 0.2), 6),
            "registration_allowed": rng.random() < 0.8,
        })
    return rows
