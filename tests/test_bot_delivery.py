"""Delivery: Telegram's refusals, late looks, a kill in the middle of a fan-out,
and what the lines say."""

import os
import re
import signal
import subprocess
import sys
from datetime import UTC, datetime, timedelta

from bittensor_orvane.bot.deliverer import CONCURRENCY
from bittensor_orvane.bot.store import BotStore
from bittensor_orvane.history.store import stamp

from bot_api_server import BotApiServer
from bot_host import BASELINE, BotHost, bot, running_bot  # noqa: F401

MOVED = {**BASELINE, "5": "0.9"}


def test_403_deactivates_migrate_moves_400_drops_one_and_429_is_obeyed(bot, capsys):
    api, store = bot.api, bot.running.store
    chats = [701, 702, 703, 704]
    for chat in chats:
        bot.converse(chat, "/watch 5")
    api.fail_chat(701, 403, "Forbidden: bot was blocked by the user", times=None)
    api.fail_chat(702, 400, "Bad Request: group chat was upgraded to a supergroup chat",
                  {"migrate_to_chat_id": -100702})
    api.fail_chat(703, 400, "Bad Request: message is too long")
    api.fail_chat(704, 429, "Too Many Requests: retry after 1", {"retry_after": 1})
    bot.look(MOVED)
    bot.idle()
    assert api.texts_to(701)[1:] == [] and not store.chat(701).active
    assert store.subscriptions(701) == [("5", None)]  # kept for a comeback
    assert store.subscriptions(-100702) == [("5", None)] and store.chat(702) is None
    assert api.texts_to(-100702)[0].endswith("SN5: 0.1000 → 0.9000")
    assert api.texts_to(703)[1:] == []
    assert api.texts_to(704)[1:][0].endswith("SN5: 0.1000 → 0.9000")
    # The 400 dropped one message only: the chat's next one comes.
    bot.look(BASELINE)
    bot.idle()
    assert api.texts_to(703)[1:][0].endswith("SN5: 0.9000 → 0.1000")
    assert api.texts_to(701)[1:] == []  # a blocked chat gets nothing more
    counts = store.stats().counts
    assert (counts["blocked"], counts["migrated"], counts["dropped"], counts["refused"]) == (1, 1, 1, 1)
    assert api.refused == 0
    lines = capsys.readouterr().err
    assert "deactivated" in lines and "dropped" in lines and "asked to wait 1 s" in lines
    assert not re.search(r"70[1-4]|100702", lines)


def test_start_reactivates_a_chat_that_blocked_the_bot(bot):
    api, store = bot.api, bot.running.store
    bot.converse(705, "/watch 5")
    api.membership(705, "kicked", "member", kind="private")
    api.wait_for(lambda: not store.chat(705).active, what="the chat to be deactivated")
    bot.converse(705, "/start")
    assert store.chat(705).active
    bot.look(MOVED)
    bot.idle()
    assert api.texts_to(705)[-1].endswith("SN5: 0.1000 → 0.9000")


def test_a_group_is_greeted_once_and_leaving_deactivates_it(bot):
    api, store = bot.api, bot.running.store
    api.membership(-2001, "member", kind="group")
    api.wait_for(lambda: api.texts_to(-2001), what="the hello")
    api.membership(-2001, "administrator", "member")
    api.membership(-2001, "left", "administrator")
    api.wait_for(lambda: not store.chat(-2001).active, what="the chat to be deactivated")
    assert len(api.texts_to(-2001)) == 1 and api.texts_to(-2001)[0].startswith("Hello!")


def test_looks_missed_while_down_come_late_oldest_first_and_too_old_ones_are_dropped(tmp_path, capsys):
    now = datetime.now(UTC).replace(microsecond=0)
    with running_bot(tmp_path) as host:
        host.converse(801, "/watch 5")
    host.record({**BASELINE, "5": "0.2"}, now - timedelta(hours=30))
    host.record({**BASELINE, "5": "0.3"}, now - timedelta(hours=2))
    host.record({**BASELINE, "5": "0.4"}, now - timedelta(minutes=1))
    restarted = BotHost(host.api.__class__(factor=10).start(), host.history_path, host.settings.db)
    try:
        restarted.start()
        restarted.api.wait_for(lambda: len(restarted.api.texts_to(801)) == 2, what="two alerts")
        late, current = restarted.api.texts_to(801)
        assert late == (f"(late: from {now - timedelta(hours=2):%Y-%m-%d %H:%M} UTC)\nOwner burn rate changed\n"
                        f"{stamp(now - timedelta(hours=2))} UTC\n\nSN5: 0.2000 → 0.3000")
        assert current.startswith("Owner burn rate changed") and current.endswith("SN5: 0.3000 → 0.4000")
    finally:
        restarted.stop()
        restarted.api.stop()
    assert "1 look(s) older than the maximum age skipped (24 h)" in capsys.readouterr().err


def test_a_bot_started_for_the_first_time_does_not_replay_the_past(bot):
    assert bot.running.store.cursor().look_id == 1
    bot.converse(802, "/watch 5")
    assert bot.api.texts_to(802)[1:] == []


def test_a_kill_during_a_fan_out_loses_nothing_and_repeats_at_most_the_message_in_flight(tmp_path):
    api = BotApiServer().start()  # Telegram's own limits: 30 a second
    history, db = str(tmp_path / "history.sqlite"), str(tmp_path / "bot.sqlite")
    host = BotHost(api, history, db)
    host.record(BASELINE)
    chats = list(range(9001, 9061))
    with BotStore.open(db) as store:
        for chat in chats:
            store.watch(chat, "private", ["5"] if chat % 2 else ["all"], None, 200)
    env = {**os.environ, "ORVANE_BOT_TOKEN": api.token, "ORVANE_BOT_API_BASE": api.origin, "ORVANE_BOT_POLL": "0.1",
           "PYTHONPATH": os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(__file__)))] + sys.path)}
    command = [sys.executable, "-m", "bittensor_orvane", "bot", "--history", history, "--db", db]
    started = []
    lines = ""
    try:
        first = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(first)
        assert "answering" in first.stdout.readline()
        host.record(MOVED)
        api.wait_for(lambda: len([s for s in api.sent if s.chat_id in chats]) >= 20, what="the fan-out to begin")
        first.send_signal(signal.SIGKILL)
        first.wait(10)
        before = len(api.sent)
        assert before < len(chats)
        second = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        started.append(second)
        api.wait_for(lambda: {s.chat_id for s in api.sent} >= set(chats), timeout=20, what="every chat")
        second.send_signal(signal.SIGTERM)
        assert second.wait(15) == 0
    finally:
        for process in started:
            if process.poll() is None:
                process.kill()
            out, err = process.communicate(timeout=10)
            lines += out + err
        api.stop()
    per_chat = [len(api.texts_to(chat)) for chat in chats]
    assert all(n >= 1 for n in per_chat)
    # A row leaves the outbox once Telegram accepted its message: only the sends
    # in flight at the kill (one, at this rate; never more than CONCURRENCY) can go twice.
    assert sum(per_chat) - len(chats) <= CONCURRENCY
    with BotStore.open(db) as store:
        assert store.stats().subscriptions == len(chats) and store.stats().queued == 0
    assert api.refused == 0
    assert "answering" in lines and not re.search(r"90[0-6]\d", lines)  # no chat id in any line


def test_a_5xx_or_a_network_failure_is_tried_again_and_a_message_is_dropped_after_its_attempts(tmp_path, monkeypatch,
                                                                                               capsys):
    from bittensor_orvane.bot import deliverer

    monkeypatch.setattr(deliverer, "BACKOFF", 0.05)
    with running_bot(tmp_path) as host:
        api = host.api
        host.converse(711, "/watch 5")
        host.converse(712, "/watch 5")
        api.fail_chat(711, 502, "Bad Gateway", times=2)
        api.fail_chat(712, 500, "Internal Server Error", times=None)
        host.look(MOVED)
        host.idle()
        assert api.texts_to(711)[1:] == [api.texts_to(711)[-1]] and api.texts_to(711)[-1].endswith("0.9000")
        assert api.texts_to(712)[1:] == []
        assert host.running.store.stats().counts["dropped"] == 1
    lines = capsys.readouterr().err
    assert "tried again later" in lines and f"dropped after {deliverer.MOST_ATTEMPTS} attempts" in lines
