"""The bot at community scale: 10,000 chats, 1,000 of them groups, with mixed
subscriptions (a third follow all, the rest one to ten subnets, at four
thresholds).

1. Deciding who gets what for one look with 30 moved subnets of 128: the
   decision alone (goal < 100 ms), with the texts, and with the database
   (reading the subscriptions, queueing the messages).
2. Delivery against the stand-in Bot API with its limits raised tenfold
   (300 messages a second, 10 a second to a chat) and the bot's pacing set to
   match (--rate 300): the bot runs as its own process (python -m
   bittensor_orvane bot); a look reaches every chat. Measured: the delivery
   rate as a share of the allowed rate (goal >= 90 %, 0 refusals), the
   answer time of commands sent during the fan-out (goal p99 < 1 s), and the
   bot's peak memory (goal < 150 MB).

Run: python bench/bench_bot.py [chats for the delivery run, default 10000]
"""

import os
import random
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

from bot_api_server import BotApiServer  # noqa: E402

from bittensor_orvane import orvane  # noqa: E402
from bittensor_orvane.bot.follower import Index, decide, messages  # noqa: E402
from bittensor_orvane.bot.store import BotStore, Cursor  # noqa: E402
from bittensor_orvane.history.store import History  # noqa: E402

CHATS = 10_000
GROUPS = 1_000
SUBNETS = 128
MOVED = 30
THRESHOLDS = [None, 0.02, 0.05, 0.1]


def subscriptions(rng: random.Random, chats: int = CHATS) -> list[tuple[int, str, list[str], float | None]]:
    found = []
    for i in range(chats):
        chat = -(1_000_000 + i) if i < GROUPS else 1_000_000 + i
        kind = "supergroup" if chat < 0 else "private"
        follows = ["all"] if rng.random() < 1 / 3 else [str(n) for n in rng.sample(range(SUBNETS), rng.randint(1, 10))]
        found.append((chat, kind, follows, rng.choice(THRESHOLDS)))
    return found


def looks(rng: random.Random) -> tuple[dict[str, str], dict[str, str]]:
    prev = {str(n): repr(round(rng.random(), 6)) for n in range(SUBNETS)}
    current = dict(prev)
    for n in rng.sample(range(SUBNETS), MOVED):
        current[str(n)] = repr(round(min(1.0, max(0.0, float(prev[str(n)]) + rng.uniform(-0.3, 0.3))), 6))
    return prev, current


def best(function, runs: int = 15) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def bench_decide() -> None:
    rng = random.Random(5)
    subs = subscriptions(rng)
    prev, current = looks(rng)
    rows = [(chat, netuid, 0.01 if t is None else t) for chat, _, follows, t in subs for netuid in follows]
    index = Index.build(rows)
    found = decide(orvane, index, prev, current)
    print(f"decide: {len(subs):,} chats ({GROUPS:,} groups), {len(rows):,} subscriptions, {MOVED} moved subnets "
          f"-> {len(found):,} chats get an alert")
    print(f"  build the index            {best(lambda: Index.build(rows)) * 1000:7.1f} ms")
    print(f"  decide who gets what       {best(lambda: decide(orvane, index, prev, current)) * 1000:7.1f} ms"
          "   (goal < 100 ms)")
    print(f"  ... and make the texts     {best(lambda: messages(orvane, index, prev, current, 't')) * 1000:7.1f} ms")
    with tempfile.TemporaryDirectory() as workdir:
        with BotStore.open(os.path.join(workdir, "bot.sqlite")) as store:
            for chat, kind, follows, t in subs:
                store.watch(chat, kind, follows, t, 200)
            load = best(lambda: Index.load(store, time.time()), 5)
            out, _ = messages(orvane, Index.load(store, time.time()), prev, current, "t")
            start = time.perf_counter()
            store.enqueue(out, Cursor(2, "t"), time.time())
            queue = time.perf_counter() - start
        print(f"  read subscriptions (SQLite) {load * 1000:6.1f} ms")
        print(f"  queue {len(out):,} messages     {queue * 1000:7.1f} ms (one transaction)")


def bench_delivery(chats: int) -> None:
    rng = random.Random(9)
    api = BotApiServer(factor=10).start()
    allowed = 30 * api.factor
    with tempfile.TemporaryDirectory() as workdir:
        history, db = os.path.join(workdir, "history.sqlite"), os.path.join(workdir, "bot.sqlite")
        with History.writer(history) as h:
            h.record({str(n): "0.1" for n in range(SUBNETS)}, "2026-12-15T08:00:00Z")
        with BotStore.open(db) as store:
            for chat, kind, follows, t in subscriptions(rng, chats):
                api.chat(chat, kind)
                store.watch(chat, kind, ["all"] if rng.random() < 0.5 else ["5"], t, 200)
        env = {**os.environ, "ORVANE_BOT_TOKEN": api.token, "ORVANE_BOT_API_BASE": api.origin,
               "ORVANE_BOT_RATE": str(allowed), "ORVANE_BOT_POLL": "0.2"}  # the installed bot, as this process uses
        profile = ["-m", "cProfile", "-o", os.environ["BENCH_BOT_PROFILE"]] if os.environ.get("BENCH_BOT_PROFILE") else []
        bot = subprocess.Popen([sys.executable, *profile, "-m", "bittensor_orvane", "bot", "--history", history, "--db", db],
                               env=env, stdout=subprocess.PIPE, stderr=open(os.environ.get("BENCH_BOT_LOG", os.devnull), "w"), text=True)
        try:
            assert "answering" in bot.stdout.readline()
            from datetime import UTC, datetime

            from bittensor_orvane.history.store import stamp

            with History.writer(history) as h:
                h.record({**{str(n): "0.1" for n in range(SUBNETS)}, "5": "0.5"}, stamp(datetime.now(UTC)))
            asked: list[tuple[int, float]] = []
            user = 9_000_000
            while True:
                with api.lock:
                    alerts = [s for s in api.sent if s.text.startswith("Owner burn")]
                if len(alerts) >= chats:
                    break
                if alerts and len(asked) < 400:
                    user += 1
                    asked.append((user, time.monotonic()))
                    api.say(user, "/list")
                time.sleep(0.05)
            waits = []
            for chat, at in asked:
                api.wait_for(lambda chat=chat: api.texts_to(chat), timeout=30, what=f"an answer ({api.refused} refused)")
                with api.lock:
                    waits.append(next(s.at for s in api.sent if s.chat_id == chat) - at)
            bot.send_signal(signal.SIGTERM)
            bot.wait(30)
        finally:
            if bot.poll() is None:
                bot.kill()
                bot.wait()
            api.stop()
    span = alerts[-1].at - alerts[0].at
    rate = (len(alerts) - 1) / span
    waits.sort()
    p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))]
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    peak = usage.ru_maxrss / 1024
    cpu = usage.ru_utime + usage.ru_stime
    print(f"delivery: {len(alerts):,} alerts in {span:.1f} s against a stand-in allowing {allowed:.0f}/s")
    with_answers = rate + len(waits) / span  # the answers sent meanwhile use the same allowance
    print(f"  rate                       {rate:7.1f}/s = {rate / allowed:.0%} of the allowed rate (goal >= 90 %); "
          f"with the answers sent meanwhile {with_answers:.1f}/s = {with_answers / allowed:.0%}")
    print(f"  refused (429)              {api.refused:7d}     (goal 0)")
    print(f"  commands answered during it {len(waits):6d}     p50 {statistics.median(waits) * 1000:.0f} ms, "
          f"p99 {p99 * 1000:.0f} ms (goal p99 < 1 s)")
    print(f"  bot's peak memory          {peak:7.1f} MB  (goal < 150 MB)")
    print(f"  bot's CPU time             {cpu:7.1f} s = {cpu / len(alerts) * 1000:.2f} ms a message, start and stop "
          f"included; load average now {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")


if __name__ == "__main__":
    bench_decide()
    bench_delivery(int(sys.argv[1]) if len(sys.argv) > 1 else CHATS)
