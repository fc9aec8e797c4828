"""The module's burn functions and reports next to plain Python functions with
the same bodies, in one run: per call, best of N repeats, and the ratio.

The machine may be busy with other work, so absolute times wobble from run to
run; the two columns of a row are measured in alternation, which keeps their
ratio steady. Every pair is checked to give equal results before it is timed.

Run with the venv's python: python bench/bench_side_by_side.py [repeats]
"""

import sys
import timeit

from bench_diff_burns import diff_burns_all_py, make_maps
from bench_owner_burn_changed import owner_burn_changed
from bench_snapshot import format_burn_snapshot, format_owner_burn, make_rows, owner_burn_from_row
from bittensor_orvane import orvane

STAMP = "2024-05-01T12:00:00Z"


def format_burn_alert(changes, updated_at):
    lines = ["Owner burn rate changed", f"{updated_at} UTC", ""]
    for netuid, old_burn, new_burn in changes:
        lines.append(f"SN{netuid}: {format_owner_burn(old_burn)} \u2192 {format_owner_burn(new_burn)}")
    return "\n".join(lines)


def listing_row(burn):
    """A row as the taostats listing gives it: many members, the burn a JSON number."""
    row = {"netuid": 12, "name": "subnet 12", "symbol": "\u03b3", "owner": "5F" + "x" * 46}
    row |= {f"field_{i}": i * 0.5 for i in range(20)}
    row["incentive_burn"] = burn
    return row


def cases():
    prev, current = make_maps(1024, shuffled=False, short=False)
    changes = diff_burns_all_py(prev, current, 0.01)
    assert len(changes) == 103
    row = listing_row(0.123456789)
    return [
        ('owner_burn_changed("0.1", "0.2", 0.05)', owner_burn_changed, orvane.owner_burn_changed,
         ("0.1", "0.2", 0.05)),
        ('format_owner_burn("0.12345")', format_owner_burn, orvane.format_owner_burn, ("0.12345",)),
        ("owner_burn_from_row(row), float burn", owner_burn_from_row, orvane.owner_burn_from_row, (row,)),
        ("format_burn_alert, 103 changes", format_burn_alert, orvane.format_burn_alert, (changes, STAMP)),
        ("diff_burns, 1,024 subnets", diff_burns_all_py, orvane.diff_burns, (prev, current, 0.01)),
        ("format_burn_snapshot, 1,024 rows", format_burn_snapshot, orvane.format_burn_snapshot,
         (make_rows(), STAMP)),
    ]


def shown(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.1f} ns"


def per_call(fn, args, number):
    # The arguments as names in the statement, so that only the call is timed.
    names = [f"a{i}" for i in range(len(args))]
    timer = timeit.Timer(f"fn({', '.join(names)})", globals={"fn": fn, **dict(zip(names, args))})
    return timer.timeit(number) / number


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    print(f"Python {sys.version.split()[0]}, best of {repeats} repeats, the two columns measured in turn")
    print(f"  {'call':40s} {'plain Python':>13s} {'module':>13s} {'ratio':>7s}")
    for label, python_fn, module_fn, args in cases():
        assert module_fn(*args) == python_fn(*args), label
        # About 0.2 s of calls of the Python function per repeat.
        number = max(1, int(0.2 / per_call(python_fn, args, 10)))
        best_py = best_mod = float("inf")
        for _ in range(repeats):
            best_py = min(best_py, per_call(python_fn, args, number))
            best_mod = min(best_mod, per_call(module_fn, args, number))
        print(f"  {label:40s} {shown(best_py):>13s} {shown(best_mod):>13s} {best_py / best_mod:6.1f}x")


if __name__ == "__main__":
    main()
