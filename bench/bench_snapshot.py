"""Snapshot of 1024 subnets, then cut into Telegram-sized chunks: the module
against plain Python functions with the same behaviour, in the same run.

Run: python bench/bench_snapshot.py
"""

import random
import timeit

from bittensor_orvane import orvane

OWNER_BURN_DECIMALS = 4


def owner_burn_from_row(row):
    return str(row.get("incentive_burn") or "0")


def format_owner_burn(value):
    try:
        return f"{float(value):.{OWNER_BURN_DECIMALS}f}"
    except (TypeError, ValueError):
        return value


def format_burn_snapshot(rows, updated_at):
    lines = ["Subnet owner burn rates (startup)", f"{updated_at} UTC", f"{len(rows)} subnets", ""]
    for row in sorted(rows, key=lambda r: int(r.get("netuid", 0))):
        netuid = row.get("netuid")
        burn = format_owner_burn(owner_burn_from_row(row))
        lines.append(f"SN{netuid}: {burn}")
    return "\n".join(lines)


def chunk_text(text, max_len=3900):
    # Lengths kept incrementally, as a careful Python version would.
    if len(text) <= max_len:
        return [text]
    lines = text.split("\n")
    header = lines[:3]
    body = lines[3:] if len(lines) > 3 and lines[3] != "" else lines[4:]
    if not body:
        return ["\n".join(header)]
    prefix = "\n".join(header) + "\n\n"
    chunks = []
    start = 0
    size = len(prefix) + len(body[0])
    for i in range(1, len(body)):
        candidate = size + 1 + len(body[i])
        if candidate > max_len:
            chunks.append(prefix + "\n".join(body[start:i]))
            start = i
            size = len(prefix) + len(body[i])
        else:
            size = candidate
    chunks.append(prefix + "\n".join(body[start:]))
    return chunks


def python_pipeline(rows, stamp):
    return chunk_text(format_burn_snapshot(rows, stamp))


def module_pipeline(rows, stamp):
    return orvane._chunk_text(orvane.format_burn_snapshot(rows, stamp))


def make_rows(n=1024, seed=7, burn_as_text=False):
    """Rows shaped like the listing's: shuffled netuids, burns with a few
    digits, some zero and some missing; as JSON numbers or as texts."""
    rng = random.Random(seed)
    rows = []
    for netuid in range(n):
        r = {"netuid": netuid, "name": f"subnet {netuid}", "emission": rng.random()}
        roll = rng.random()
        if roll < 0.7:
            r["incentive_burn"] = round(rng.random(), rng.randint(1, 9))
        elif roll < 0.85:
            r["incentive_burn"] = 0
        if burn_as_text and "incentive_burn" in r:
            r["incentive_burn"] = str(r["incentive_burn"])
        rows.append(r)
    rng.shuffle(rows)  # the sort has work to do
    return rows


def best_of(fn, *args, number=50, repeat=9):
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=repeat)) / number


def main():
    stamp = "2024-05-01T12:00:00Z"
    for label, rows in [("burns as numbers", make_rows()), ("burns as texts", make_rows(burn_as_text=True))]:
        expected = python_pipeline(rows, stamp)
        got = module_pipeline(rows, stamp)
        assert got == expected, "the module and the Python reference disagree"
        py = best_of(python_pipeline, rows, stamp)
        ext = best_of(module_pipeline, rows, stamp)
        print(f"{label}: 1024 rows -> {len(got)} chunks, {sum(map(len, got))} characters")
        print(f"  python:   {py * 1e6:8.1f} us per snapshot+chunk")
        print(f"  module:   {ext * 1e6:8.1f} us per snapshot+chunk")
        print(f"  speed-up: {py / ext:.1f}x")


if __name__ == "__main__":
    main()
