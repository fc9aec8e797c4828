"""What notification routes add to a watch cycle over 1024 subnets with 100
changes, against loopback peers: the cycle with the routes' hooks but no
route, and with three routes posting through Apprise's json:// (one for ten
subnets, one at a higher threshold, one for all), next to the bare module
cycle; how long the module's own part takes inside the routed cycle (its
Telegram post is done before any route is posted); and the cost of cutting a
100-change alert to Discord's 2,000 characters.

Run: python bench/bench_routes.py [cycles]
"""

import io
import os
import statistics
import sys
import tempfile
import time
import timeit

from loopback_peers import Peers

TOKEN = "123456:bench-token"
CHAT = "-100bench"


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    from bittensor_orvane import orvane
    from bittensor_orvane.shared import message_parts
    from bittensor_orvane.notify.cycle import Notifier
    from bittensor_orvane.notify.outbox import Outbox
    from bittensor_orvane.notify.routes import Route
    from bittensor_orvane.shared.hooks import rebound

    with Peers() as peers, tempfile.TemporaryDirectory() as workdir:
        hook = f"json://127.0.0.1:{peers.telegram_port}"  # the stand-in answers every POST with 200
        routes = [Route("ten", f"{hook}/ten", subnets=frozenset(range(0, 1024, 100))),
                  Route("high", f"{hook}/high", threshold=0.3), Route("all", f"{hook}/all")]
        lines = []
        module_part = {}
        log = io.StringIO()

        def runner(name, route_list):
            state = os.path.join(workdir, f"{name}.json")
            notifier = None
            if route_list is not None:
                notifier = Notifier(orvane, route_list, threshold=0.01, token=TOKEN, chat_id=CHAT,
                                    outbox=Outbox(state + ".outbox.json", log=lines.append), timeout=10,
                                    log=lines.append)

            def cycle():
                log.seek(0)
                log.truncate()
                orvane.sys.stderr = log
                started = time.perf_counter()
                try:
                    if notifier is None:
                        return orvane.run_orvane_once(state_path=state, threshold=0.01, burn_token=TOKEN,
                                                      burn_chat_id=CHAT)
                    # The moment the module's own alert is posted, seen through the send it calls.
                    post = orvane.send_burn_telegram_messages

                    def posted(text, token, chat_id):
                        result = post(text, token, chat_id)
                        module_part.setdefault(name, []).append(time.perf_counter() - started)
                        return result

                    with rebound(orvane, send_burn_telegram_messages=posted), notifier.hooks():
                        return orvane.run_orvane_once(state_path=state, threshold=0.01, burn_token=TOKEN,
                                                      burn_chat_id=CHAT)
                finally:
                    orvane.sys.stderr = sys.__stderr__

            cycle()  # the baseline
            return cycle

        kinds = {"module alone": runner("plain", None), "hooks, no route": runner("hooked", []),
                 "three routes": runner("routed", routes)}
        times = {name: [] for name in kinds}
        for _ in range(cycles):
            for name, cycle in kinds.items():
                started = time.perf_counter()
                cycle()
                times[name].append(time.perf_counter() - started)
        assert not [line for line in lines if "not delivered" in line or "error" in line], lines
        print(f"{cycles} cycles of 1024 subnets, 100 changes each (median ms):")
        for name, values in times.items():
            print(f"  {name:<16} {statistics.median(values) * 1000:7.1f}")
        routed = module_part["routed"]
        print(f"  of the routed cycle, until the module's own alert was posted: "
              f"{statistics.median(routed) * 1000:.1f}")
        alert = orvane.format_burn_alert([(str(n), "0.1", "0.9") for n in range(100)], "2025-01-02T03:04:05Z")
        per = min(timeit.repeat(lambda: message_parts.parts(orvane, alert, 2000), number=200, repeat=5)) / 200
        print(f"  cutting a 100-change alert for Discord (2,000 characters): {per * 1e6:.0f} us, "
              f"{len(message_parts.parts(orvane, alert, 2000))} parts")


if __name__ == "__main__":
    main()
