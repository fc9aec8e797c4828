"""One full watch cycle over 1024 subnets against loopback servers, next to the
sum of its bare parts.

Each cycle fetches the listing, diffs it against the state file, saves the state
atomically and posts an alert of 100 changes. The bare parts are the same HTTP
exchanges done with urllib directly and the same json work done directly in
Python (parse the listing, load the state file, dump it to a temporary file,
fsync and rename, form-encode and post the alert, parse the reply). What the
module adds on top is its own share: building the burn map, the diff, the
alert text, binding and lookups.

Run: python bench/bench_cycle.py [cycles]
"""

import io
import json
import os
import statistics
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from loopback_peers import LISTING, Peers

TOKEN = "123456:bench-token"
CHAT = "-100bench"


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    from bittensor_orvane import orvane

    with Peers() as peers, tempfile.TemporaryDirectory() as workdir:
        state = os.path.join(workdir, "state.json")
        listing_url = f"{peers.origin}{LISTING}?limit=1024&order=netuid_asc"
        alert = None

        log = io.StringIO()

        def module_cycle():
            log.seek(0)
            log.truncate()
            orvane.sys.stderr = log  # the "alert sent" lines
            try:
                return orvane.run_orvane_once(state_path=state, threshold=0.01, burn_token=TOKEN, burn_chat_id=CHAT)
            finally:
                orvane.sys.stderr = sys.__stderr__

        def bare_parts():
            request = urllib.request.Request(listing_url, headers={"Authorization": "bench-key"})
            with urllib.request.urlopen(request, timeout=60) as resp:
                rows = json.loads(resp.read().decode())["data"]
            with open(state, encoding="utf-8") as f:
                json.load(f)
            current = {str(r["netuid"]): str(r["incentive_burn"]) for r in rows}
            tmp = state + ".bare.tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump({"updated_at_utc": "2025-01-02T03:04:05Z", "owner_burn_rate": current}, f,
                          indent=2, sort_keys=True)
                f.write("\n")
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, state + ".bare")
            form = urllib.parse.urlencode({"chat_id": CHAT, "text": alert, "disable_web_page_preview": "true"})
            post = urllib.request.Request(f"https://api.telegram.org/bot{TOKEN}/sendMessage",
                                          data=form.encode(), headers={"Content-Type": "application/x-www-form-urlencoded"})
            with urllib.request.urlopen(post, timeout=30) as resp:
                json.loads(resp.read().decode())

        module_cycle()  # the baseline
        assert module_cycle() == 0 and log.getvalue() == "[burn] alert sent (100 subnet(s))\n", log.getvalue()
        changes = orvane.diff_burns(
            {k: str(float(v) - 1) for k, v in orvane.load_burn_state(state).items()}, orvane.load_burn_state(state), 0.5)
        alert = orvane.format_burn_alert(changes[:100], "2025-01-02T03:04:05Z")
        times = {"module": [], "bare": []}
        for _ in range(cycles):
            for name, fn in (("module", module_cycle), ("bare", bare_parts)):
                started = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - started)
        module = statistics.median(times["module"])
        bare = statistics.median(times["bare"])
        print(f"full cycle, 1024 subnets, 100 changes, {cycles} cycles each, medians:")
        print(f"  module cycle        {module * 1e3:8.3f} ms")
        print(f"  bare parts          {bare * 1e3:8.3f} ms")
        print(f"  module's own share  {(module - bare) * 1e3:8.3f} ms = {(module - bare) / module:.1%} of the cycle")


if __name__ == "__main__":
    main()
