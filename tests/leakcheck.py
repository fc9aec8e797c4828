"""Repeat a call and fail when it leaves memory or references behind.

Tests that use it count allocated blocks, which means nothing when the
interpreter runs without its own allocator (PYTHONMALLOC=malloc, as in the
sanitizer run): mark them ``@pytest.mark.leakcheck`` so that run can leave them
out.
"""

import gc
import sys
import tracemalloc


def fresh(text):
    """A str object of its own, so that its reference count moves only with
    the calls under test (literals and short texts are shared with the rest of
    the suite, and many are immortal: a reference leaked on one never shows)."""
    return "".join(list(text))


def watched_objects(values):
    """The values, and all that those that are dicts, lists or tuples hold, at
    any depth (keys and values of a dict, items otherwise): a reference the
    code under test takes on a member and never drops shows in the member's
    count alone, since no memory is allocated for it."""
    watched = []
    seen = set()
    pending = list(values)
    while pending:
        value = pending.pop()
        if id(value) in seen:
            continue
        seen.add(id(value))
        watched.append(value)
        if isinstance(value, dict):
            for key, member in value.items():
                pending += [key, member]
        elif isinstance(value, (list, tuple)):
            pending += list(value)
    return watched


def assert_no_leaks(fn, *args, raises=None, repeat=1000, warmup=100, rounds=2, watch=(), **kwargs):
    """Call ``fn(*args, **kwargs)`` (expecting ``raises`` when given) in
    ``rounds`` rounds of ``repeat`` calls. Fails when every round leaves more
    than one allocated block per ten calls behind, or more traced memory
    (``tracemalloc``, which also sees objects too large for the small-block
    allocator and buffers of the raw allocator) than eight bytes per call: free
    lists and caches settle in the first round, a leak grows in each (so
    fewer rounds make the check stricter, not weaker). Fails too when
    the reference count of any argument, of anything a dict, list or tuple
    among them holds, or of an object in ``watch`` (what the call reaches
    otherwise, such as the results of stand-ins) changed."""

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

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        for _ in range(warmup):
            once()
        values = watched_objects(list(args) + list(kwargs.values()) + list(watch))
        settle()
        # Everything alive now is left out of the later collections, which
        # then look at what the rounds made only: a full collection over the
        # test session's heap would cost more than the calls.
        gc.freeze()
        refs_before = [sys.getrefcount(v) for v in values]
        blocks, traced = [], []
        for _ in range(rounds):
            settle()
            blocks_before = sys.getallocatedblocks()
            traced_before = tracemalloc.get_traced_memory()[0]
            for _ in range(repeat):
                once()
            settle()
            blocks.append(sys.getallocatedblocks() - blocks_before)
            traced.append(tracemalloc.get_traced_memory()[0] - traced_before)
        refs_after = [sys.getrefcount(v) for v in values]
    finally:
        gc.unfreeze()
        if started:
            tracemalloc.stop()
    changed = [(repr(v)[:60], b, a) for v, b, a in zip(values, refs_before, refs_after) if a != b]
    assert not changed, f"reference counts changed (object, before, after): {changed}"
    assert min(blocks) < repeat // 10, f"blocks left per round of {repeat} calls: {blocks}"
    assert min(traced) < repeat * 8, f"traced bytes left per round of {repeat} calls: {traced}"
