"""The bot's /metrics: what Prometheus reads, and the shipped rule for a
queue that stays old."""

import os
import pathlib
import shutil
import subprocess
import time
import urllib.request

import pytest

from bittensor_orvane.bot.metrics import MetricsServer
from bittensor_orvane.bot.store import BotStore, Cursor

RULES = pathlib.Path(__file__).resolve().parents[1] / "deploy" / "prometheus"
PROMTOOL = shutil.which("promtool")
# promtool runs without the sanitizer runtime that the sanitizer pass preloads.
THEIRS = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
needs_promtool = pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed (apt-get install prometheus)")


def test_metrics_show_chats_subscriptions_queue_and_outcomes(tmp_path):
    with BotStore.open(str(tmp_path / "bot.sqlite")) as store:
        store.watch(1, "private", ["5", "7"], None, 200)
        store.watch(2, "group", ["all"], None, 200)
        store.deactivate(2)
        store.enqueue([(1, "a"), (1, "b")], Cursor(2, "t"), time.time() - 60)
        first = store.due(time.time(), 10)[0]
        store.delivered(first.id)
        store.bump("refused", 3)
        server = MetricsServer(store, ("127.0.0.1", 0))
        server.start()
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/metrics", timeout=5) as answer:
                text = answer.read().decode()
                kind = answer.headers["Content-Type"]
        finally:
            server.stop()
    samples = dict(line.split(" ") for line in text.splitlines() if not line.startswith("#"))
    assert kind.startswith("text/plain; version=0.0.4")
    assert {name: samples[f"orvane_bot_{name}"] for name in (
        "chats", "active_chats", "subscriptions", "queue_messages", "messages_sent_total", "messages_refused_total",
        "chats_blocked_total", "messages_dropped_total")} == {
        "chats": "2", "active_chats": "1", "subscriptions": "3", "queue_messages": "1", "messages_sent_total": "1",
        "messages_refused_total": "3", "chats_blocked_total": "1", "messages_dropped_total": "0"}
    assert 59 <= float(samples["orvane_bot_queue_oldest_age_seconds"]) < 120
    if PROMTOOL:
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True, timeout=20, env=THEIRS)
        assert checked.returncode == 0, checked.stdout + checked.stderr


@needs_promtool
@pytest.mark.parametrize("command, file", [(["check", "rules"], "orvane-bot-rules.yml"),
                                           (["test", "rules"], "orvane-bot-rules.test.yml")])
def test_the_shipped_bot_rules_pass_promtool(command, file):
    checked = subprocess.run([PROMTOOL, *command, file], cwd=RULES, capture_output=True, text=True, timeout=20, env=THEIRS)
    assert checked.returncode == 0 and "SUCCESS" in checked.stdout + checked.stderr, checked.stdout + checked.stderr
