"""Repeat a call and fail when it leaves memory or references behind."""

import gc
import sys


def assert_no_leaks(fn, *args, raises=None, repeat=1000, warmup=100, **kwargs):
    """Call ``fn(*args, **kwargs)`` ``repeat`` times (expecting ``raises`` when
    given) and fail when the allocated blocks grow by more than a few per
    hundred calls, or when the reference count of any argument changed."""

    def once():
        if raises is None:
            fn(*args, **kwargs)
            return
        try:
            fn(*args, **kwargs)
        except raises:
            return
        raise AssertionError(f"{fn!r} did not raise {raises!r}")

    for _ in range(warmup):
        once()
    values = list(args) + list(kwargs.values())
    # Collect first: cyclic garbage of the warm-up (tracebacks through Python
    # frames that hold the arguments) would otherwise count as references.
    gc.collect()
    refs_before = [sys.getrefcount(v) for v in values]
    blocks_before = sys.getallocatedblocks()
    for _ in range(repeat):
        once()
    gc.collect()
    blocks_after = sys.getallocatedblocks()
    refs_after = [sys.getrefcount(v) for v in values]
    assert refs_after == refs_before, f"argument reference counts changed: {refs_before} -> {refs_after}"
    grown = blocks_after - blocks_before
    assert grown < repeat // 20, f"{grown} blocks left after {repeat} calls"
