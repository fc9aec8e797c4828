"""Kills at random moments of watch cycles, hundreds of them, and what they
cost: every cycle that moved the state file on must have its alert reach the
route and the chat in the end (lost: none), and only a message in flight may
arrive twice.

Each run is a fork of a process that has imported the host and Apprise once
(tests/forking_runner.py), killed with SIGKILL after a random part of a run's
length. Two scenarios: the route down (refused) through the kills, and the
route slow (it takes a post 0.3 s to answer; the time-out is 1 s), so that
kills also land while a route's post is in flight. The chat takes 30 ms a post.
At the end the route is well again and the watcher runs until the outbox is
empty.

Run: python bench/kill_battery.py [kills per scenario] [--down-only]
"""

import json
import os
import random
import signal
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from forking_runner import Runner  # noqa: E402
from taostats_server import Reply, ScriptedServer  # noqa: E402
from telegram_server import TelegramServer  # noqa: E402
from webhook_server import Webhooks  # noqa: E402

THRESHOLD = 0.001


def listing(burns):
    return Reply.json({"data": [{"netuid": n, "incentive_burn": b} for n, b in burns.items()]})


def late_mark_off(text):
    return text.split("\n", 1)[1] if text.startswith("(delayed: from ") else text


def scenario(name, kills, slow):
    from bittensor_orvane import orvane
    from bittensor_orvane.notify import delivery
    from bittensor_orvane.watcher import cli

    delivery.PACE = 0.0  # the final catch-up is not what is measured
    rng = random.Random(name)
    with tempfile.TemporaryDirectory() as workdir, TelegramServer() as chat:
        taostats = ScriptedServer(record=False)
        hooks = Webhooks()
        hooks.up()
        state_path = os.path.join(workdir, "burns.json")
        with open(state_path, "w") as f:
            json.dump({"owner_burn_rate": {"1": "0.1", "5": "0.2"}, "updated_at_utc": "2025-01-02T03:04:05Z"}, f)
        taostats.script(*[listing({1: 0.1, 5: round(0.2 + 0.0015 * (i + 1), 6)}) for i in range(kills * 3)])
        for _ in range(kills * 8):
            chat.reply(delay=0.03)
        config = os.path.join(workdir, "c.toml")
        with open(config, "w") as f:
            f.write(f'notify_timeout = 1\n[[route]]\nname = "r"\nurl = "{hooks.url("r")}"\n')
        os.chmod(config, 0o600)
        env = {**os.environ, "TAOSTATS_API_BASE": taostats.origin, "TAOSTATS_API_KEY": "bench-key",
               "TELEGRAM_BOT_TOKEN": "424242:bench-token", "TELEGRAM_CHAT_ID": "-100bench",
               "ORVANE_STATE_PATH": state_path}
        argv = ["--once", "--threshold", str(THRESHOLD), "--interval", "1440", "--config", config]
        if slow:
            hooks.hang("r", 0.3)
        else:
            hooks.down()

        def state():
            with open(state_path) as f:
                saved = json.load(f)
            return saved["updated_at_utc"], saved["owner_burn_rate"]

        seen, expected = [state()], []

        def observe():
            now = state()
            if now != seen[-1]:
                changes = orvane.diff_burns(seen[-1][1], now[1], THRESHOLD)
                expected.append(orvane.format_burn_alert(changes, now[0]))
                seen.append(now)

        landed = runs = in_flight = 0
        server = chat._server

        def kill(pid, delay):
            """SIGKILL after ``delay``; counts a kill while the chat stand-in holds a post unanswered."""
            nonlocal in_flight
            time.sleep(delay)
            busy = server._accepted != server._handled
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                return
            in_flight += busy

        started_all = time.monotonic()
        with Runner(chat.address[1], env, os.path.join(workdir, "runs.log")) as runner:
            while landed < kills:
                runs += 1
                landed += runner.aimed_run(argv, rng, kill)
                observe()
        battery = time.monotonic() - started_all
        hooks.delays.clear()
        if not slow:
            hooks.up()
        os.environ.update(env)
        import urllib.request

        from bittensor_orvane.watcher import demo

        urllib.request.install_opener(urllib.request.build_opener(demo._TelegramToLoopback(chat.address[1])))
        outbox = state_path + ".outbox.json"
        for _ in range(20):
            cli.main(argv)
            observe()
            with open(outbox) as f:
                if not json.load(f)["messages"]:
                    break
        routed = [late_mark_off(t) for t in hooks.messages("r")]
        posted = [late_mark_off(p.form["text"]) for p in chat.posts]
        lost_route = sum(t not in routed for t in expected)
        lost_chat = sum(t not in posted for t in expected)
        twice_route = sum(max(0, routed.count(t) - 1) for t in expected)
        twice_chat = sum(max(0, posted.count(t) - 1) for t in expected)
        print(f"{name}: {landed} kills landed in {runs} runs ({battery:.0f} s); {len(expected)} cycles moved the state "
              f"on; lost: route {lost_route}, chat {lost_chat}; arrived twice: route {twice_route}, chat {twice_chat} "
              f"({in_flight} kills came while a chat post was unanswered)")
        hooks.closing.set()
        hooks.down()
        taostats.close()


def main():
    kills = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 200
    scenario("route down", kills, slow=False)
    if "--down-only" not in sys.argv:
        scenario("route slow", kills, slow=True)


if __name__ == "__main__":
    main()
