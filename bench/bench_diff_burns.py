"""diff_burns against a plain Python function with the same behaviour.

Two maps of 1024 subnets, every tenth burn moved by more than the threshold,
once with full-precision burn texts (17 significant digits) and once with short
ones (six decimals), each with the maps in netuid order and shuffled.

The Python function decides each pair with the module's own owner_burn_changed,
as diff_burns does, so the main figure is what diff_burns itself saves; the last
column compares with a Python owner_burn_changed as well (all Python).
Run with the venv's python: python bench/bench_diff_burns.py
"""

import random
import sys
import timeit

from bittensor_orvane import orvane

owner_burn_changed = orvane.owner_burn_changed


def owner_burn_changed_py(old, new, threshold):
    try:
        return abs(float(old) - float(new)) > threshold
    except (TypeError, ValueError):
        return old != new


def python_diff(changed):
    """diff_burns in plain Python, deciding each pair with `changed`."""

    def diff_burns(prev, current, threshold):
        threshold = float(threshold)
        changes = []
        for netuid, new_burn in sorted(current.items(), key=lambda kv: int(kv[0])):
            old_burn = prev.get(netuid)
            if old_burn is None:
                continue
            if not changed(old_burn, new_burn, threshold):
                continue
            changes.append((netuid, old_burn, new_burn))
        return changes

    return diff_burns


diff_burns_py = python_diff(owner_burn_changed)
diff_burns_all_py = python_diff(owner_burn_changed_py)


def make_maps(n, *, shuffled, short):
    rng = random.Random(1234)
    prev, current = {}, {}
    netuids = list(range(n))
    if shuffled:
        rng.shuffle(netuids)
    for netuid in netuids:
        old = rng.randrange(10**6) / 10**6 if short else rng.uniform(0.0, 1.0)
        new = old + (0.05 if netuid % 10 == 0 else 0.0001)
        prev[str(netuid)] = repr(old)
        current[str(netuid)] = repr(round(new, 6) if short else new)
    return prev, current


def best_per_call(fn, args, number=300, repeat=7):
    return min(timeit.repeat(lambda: fn(*args), number=number, repeat=repeat)) / number


def main():
    threshold = 0.01
    print(f"Python {sys.version.split()[0]}: diff_burns over 1024 subnets, every tenth burn changed")
    print(f"  {'burn texts':10s} {'order':8s} {'diff_burns':>11s} {'Python':>11s} {'speed-up':>9s}"
          f" {'all Python':>11s} {'speed-up':>9s}")
    worst = None
    worst_all = None
    for short in (False, True):
        for shuffled in (False, True):
            prev, current = make_maps(1024, shuffled=shuffled, short=short)
            expected = diff_burns_py(prev, current, threshold)
            assert len(expected) == 103
            assert orvane.diff_burns(prev, current, threshold) == expected
            assert diff_burns_all_py(prev, current, threshold) == expected
            t_c = best_per_call(orvane.diff_burns, (prev, current, threshold))
            t_py = best_per_call(diff_burns_py, (prev, current, threshold))
            t_all = best_per_call(diff_burns_all_py, (prev, current, threshold))
            worst = min(worst or t_py / t_c, t_py / t_c)
            worst_all = min(worst_all or t_all / t_c, t_all / t_c)
            print(f"  {'short' if short else 'full':10s} {'shuffled' if shuffled else 'netuid':8s}"
                  f" {t_c * 1e6:8.1f} us {t_py * 1e6:8.1f} us {t_py / t_c:8.2f}x"
                  f" {t_all * 1e6:8.1f} us {t_all / t_c:8.2f}x")
    print(f"  lowest speed-up against the plain Python function (all Python): {worst_all:.2f}x")
    print(f"  lowest speed-up against the Python diff calling the module's owner_burn_changed: {worst:.2f}x")


if __name__ == "__main__":
    main()
