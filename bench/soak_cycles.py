"""1,000 watch cycles against the loopback servers: traced memory and process
RSS before and after, to show that a cycle leaves nothing behind.

Every cycle fetches 1024 subnets, finds 100 changes, saves the state file and
posts the alert. The first 50 cycles warm the interpreter's caches up.

Run: python bench/soak_cycles.py [cycles]
"""

import gc
import io
import os
import sys
import tempfile
import tracemalloc

from loopback_peers import Peers


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    from bittensor_orvane import orvane

    with Peers(), tempfile.TemporaryDirectory() as workdir:
        state = os.path.join(workdir, "state.json")
        log = io.StringIO()
        orvane.sys = type("Sys", (), {"stderr": log})  # keep the module's lines in memory we reset

        def cycle():
            log.seek(0)
            log.truncate()
            result = orvane.run_orvane_once(state_path=state, threshold=0.01, burn_token="1:t", burn_chat_id="c")
            assert result == 0, log.getvalue()

        def settle():
            # urllib makes attribute names per request (protocol + "_open" and
            # the like); the interpreter's type attribute cache keeps recent ones
            # alive, up to its fixed size. Emptying it shows what cycles keep.
            sys._clear_type_cache()
            gc.collect()

        for _ in range(50):
            cycle()
        # RSS first, without tracemalloc, whose own tables would count.
        settle()
        rss_before = rss_kib()
        for _ in range(cycles):
            cycle()
        settle()
        rss_after = rss_kib()
        # Then the same number of cycles with every allocation traced.
        tracemalloc.start()
        traced_before = tracemalloc.get_traced_memory()[0]
        for _ in range(cycles):
            cycle()
        settle()
        traced_after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        print(f"{cycles} cycles (1024 subnets, 100 changes each, alert posted, state saved):")
        print(f"  traced memory {traced_before / 1024:9.1f} KiB -> {traced_after / 1024:9.1f} KiB"
              f"  ({(traced_after - traced_before) / 1024:+.1f} KiB)")
        print(f"  process RSS   {rss_before:9d} KiB -> {rss_after:9d} KiB  ({rss_after - rss_before:+d} KiB)")


if __name__ == "__main__":
    main()
