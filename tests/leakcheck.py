"""Repeat a call and fail when it leaves memory or references behind."""

import gc
import sys


def assert_no_leaks(fn, *args, raises=None, repeat=1000, warmup=100, rounds=3, **kwargs):
    """Call ``fn(*args, **kwargs)`` (expecting ``raises`` when given) in
    ``rounds`` rounds of ``repeat`` calls. Fails when every round leaves more
    than one allocated block per ten calls behind (free lists and caches settle
    after a round; a leak grows in each), or when the reference count of any
    argument changed."""

    def once():
        if raises is None:
            fn(*args, **kwargs)
            return
        try:
            fn(*args, **kwargs)
        except raises:
            return
        raise AssertionError(f"{fn!r} did not raise {raises!r}")

    def settle():
        # The type attribute cache keeps names made by recent calls alive.
        sys._clear_type_cache()
        gc.collect()

    for _ in range(warmup):
        once()
    values = list(args) + list(kwargs.values())
    settle()
    refs_before = [sys.getrefcount(v) for v in values]
    growth = []
    for _ in range(rounds):
        settle()
        before = sys.getallocatedblocks()
        for _ in range(repeat):
            once()
        settle()
        growth.append(sys.getallocatedblocks() - before)
    refs_after = [sys.getrefcount(v) for v in values]
    assert refs_after == refs_before, f"argument reference counts changed: {refs_before} -> {refs_after}"
    assert min(growth) < repeat // 10, f"blocks left per round of {repeat} calls: {growth}"
