"""Watch cycles end to end: a loopback taostats, a loopback Telegram and a real
state file, with nothing of the module replaced but `time` in the loop tests."""

import json
import threading
import time

import pytest
from taostats_server import Reply, scripted_server, sleep_recorder, taostats_server  # noqa: F401
from telegram_server import Reply as TelegramReply  # noqa: F401
from telegram_server import telegram

from bittensor_orvane import orvane

KEY = "test-key-123"
TOKEN = "123456:secret-token"
CHAT = "-1001"


def listing(burns):
    """A listing reply for {netuid: burn}."""
    return Reply.json({"data": [{"netuid": n, "name": f"sn{n}", "incentive_burn": b} for n, b in burns.items()]})


@pytest.fixture
def peers(taostats_server, telegram, monkeypatch, tmp_path):
    monkeypatch.setenv("TAOSTATS_API_KEY", KEY)

    class Peers:
        taostats = taostats_server
        chat = telegram
        state = tmp_path / "state.json"

        def cycle(self, threshold=0.01, **overrides):
            kwargs = dict(state_path=str(self.state), threshold=threshold, burn_token=TOKEN, burn_chat_id=CHAT)
            kwargs.update(overrides)
            return orvane.run_orvane_once(**kwargs)

        def stored(self):
            return json.loads(self.state.read_text())

    return Peers()


BASE = {0: 0.0, 1: 0.18, 2: 1, 12: "0.5"}


def test_first_run_creates_the_baseline_silently(peers, capsys):
    peers.taostats.script(listing(BASE))
    assert peers.cycle() == 0
    stored = peers.stored()
    assert stored["owner_burn_rate"] == {"0": "0", "1": "0.18", "2": "1", "12": "0.5"}
    assert len(stored["updated_at_utc"]) == 20
    assert peers.chat.posts == []
    assert capsys.readouterr().err == ""
    [request] = peers.taostats.requests
    assert (request.path, request.query) == ("/api/subnet/latest/v1", "limit=1024&order=netuid_asc")
    assert request.header("Authorization") == KEY


def test_moved_burns_post_one_alert(peers, capsys):
    peers.taostats.script(listing(BASE), listing({**BASE, 1: 0.25, 2: 1.005, 12: "n/a", 40: 0.9}))
    peers.cycle()
    assert peers.cycle() == 0
    stored = peers.stored()
    assert stored["owner_burn_rate"] == {"0": "0", "1": "0.25", "2": "1.005", "12": "n/a", "40": "0.9"}
    [post] = peers.chat.posts
    assert post.path == f"/bot{TOKEN}/sendMessage"
    assert post.form["chat_id"] == CHAT
    assert post.form["text"] == "\n".join([
        "Owner burn rate changed",
        f"{stored['updated_at_utc']} UTC",
        "",
        "SN1: 0.1800 \u2192 0.2500",
        "SN12: 0.5000 \u2192 n/a",
    ])
    assert capsys.readouterr().err == "[burn] alert sent (2 subnet(s))\n"


def test_refused_alert_keeps_the_new_state(peers, capsys):
    peers.taostats.script(listing(BASE), listing({**BASE, 1: 0.5}), listing({**BASE, 1: 0.5}))
    peers.cycle()
    peers.chat.reply(status=403, json={"ok": False, "description": "Forbidden: bot was blocked by the user"})
    assert peers.cycle() == 1
    assert capsys.readouterr().err == "[burn] telegram failed: Forbidden: bot was blocked by the user\n"
    assert peers.stored()["owner_burn_rate"]["1"] == "0.5"
    # The change is not announced again.
    assert peers.cycle() == 0
    assert len(peers.chat.posts) == 1


def test_no_rows_keep_the_old_state(peers, capsys):
    peers.taostats.script(listing(BASE), Reply.json({"data": []}))
    peers.cycle()
    before = peers.state.read_bytes()
    assert peers.cycle() == 1
    assert capsys.readouterr().err == '[burn] fetch failed: {"error": "no_subnet_rows", "response": {"data": []}}\n'
    assert peers.state.read_bytes() == before


def test_rate_limited_listing_is_retried_then_reported(peers, capsys, sleep_recorder):
    peers.taostats.script(*[Reply.text("Rate Limited", status=429)] * 6)
    assert peers.cycle() == 1
    assert len(peers.taostats.requests) == 6
    assert sleep_recorder.sleeps[:2] == [2.0, 3.6] and len(sleep_recorder.sleeps) == 5
    line = capsys.readouterr().err
    assert line.startswith('[burn] fetch failed: {"error": "no_subnet_rows", "response": {"status_code": 429, "message": "Rate Limited"')
    assert not peers.state.exists()


def test_missing_key_makes_no_request(peers, capsys, monkeypatch):
    monkeypatch.setenv("TAOSTATS_API_KEY", " \t\n")
    assert peers.cycle() == 1
    assert peers.taostats.requests == [] and not peers.state.exists()
    assert capsys.readouterr().err == "[burn] taostats API not available (must be bundled in package defaults)\n"


def test_unreachable_taostats_propagates(peers, monkeypatch):
    import urllib.error

    from taostats_server import refused_origin

    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    with pytest.raises(urllib.error.URLError):
        peers.cycle()
    assert not peers.state.exists()


@pytest.mark.parametrize("entry", ["cycle", "snapshot"])
def test_a_lone_surrogate_in_a_burn_does_not_lose_the_alert(peers, capsys, entry):
    # A JSON reply can carry "\ud800", which is no UTF-8 text: it goes out as
    # U+FFFD, and the message with every other subnet goes out with it.
    moved = {**BASE, 1: 0.25, 2: "\ud800x", 12: "0.75"}
    peers.taostats.script(listing(BASE), listing(moved))
    peers.cycle()
    if entry == "cycle":
        assert peers.cycle() == 0
        assert capsys.readouterr().err == "[burn] alert sent (3 subnet(s))\n"
    else:
        assert orvane.run_burn_startup_snapshot(state_path=str(peers.state), burn_token=TOKEN, burn_chat_id=CHAT) == 0
        assert capsys.readouterr().err == "[burn] startup snapshot sent (4 subnets)\n"
    [post] = peers.chat.posts
    stamp = peers.stored()["updated_at_utc"]
    if entry == "cycle":
        changes = [("1", "0.18", "0.25"), ("2", "1", "\ud800x"), ("12", "0.5", "0.75")]
        sent = orvane.format_burn_alert(changes, stamp)
    else:
        sent = orvane.format_burn_snapshot(json.loads(listing(moved).body)["data"], stamp)
    assert "\ud800" in sent and post.form["text"] == sent.replace("\ud800", "\ufffd")
    # The state keeps the text as it came.
    assert orvane.load_burn_state(str(peers.state))["2"] == "\ud800x"


def test_long_alert_goes_out_in_numbered_parts(peers, capsys, sleep_recorder):
    many = {n: 0.1 for n in range(400)}
    peers.taostats.script(listing(many), listing({n: 0.5 for n in range(400)}))
    peers.cycle()
    assert peers.cycle() == 0
    texts = peers.chat.texts
    assert len(texts) > 1 and all(t.startswith(f"({i}/{len(texts)})\n") for i, t in enumerate(texts, 1))
    lines = [line for t in texts for line in t.split("\n") if line.startswith("SN")]
    assert lines == [f"SN{n}: 0.1000 \u2192 0.5000" for n in range(400)]
    assert sleep_recorder.sleeps == [0.4] * (len(texts) - 1)
    assert capsys.readouterr().err == "[burn] alert sent (400 subnet(s))\n"


def test_snapshot_sets_the_baseline_of_the_first_loop_cycle(peers, capsys, sleep_recorder, tmp_path):
    pause = tmp_path / "pause"
    peers.taostats.script(listing(BASE), listing({**BASE, 2: 3}))
    assert orvane.run_burn_startup_snapshot(state_path=str(peers.state), burn_token=TOKEN, burn_chat_id=CHAT) == 0
    snapshot = peers.chat.texts[0]
    assert snapshot.split("\n")[2:] == ["4 subnets", "", "SN0: 0.0000", "SN1: 0.1800", "SN2: 1.0000", "SN12: 0.5000"]

    def sleep(seconds):
        sleep_recorder.sleeps.append(seconds)
        if len(sleep_recorder.sleeps) == 120:  # the end of the wait after the first cycle
            pause.write_text("")

    sleep_recorder.sleep = sleep
    orvane.run_burn_poll_loop(state_path=str(peers.state), threshold=0.5, interval_minutes=1,
                              burn_token=TOKEN, burn_chat_id=CHAT, pause_path=str(pause))
    assert peers.chat.texts[1].split("\n")[3:] == ["SN2: 1.0000 \u2192 3.0000"]
    assert capsys.readouterr().err == (
        "[burn] startup snapshot sent (4 subnets)\n[burn] alert sent (1 subnet(s))\n[burn] monitoring paused\n"
    )
    assert len(peers.taostats.requests) == 2


def test_loop_reports_failed_cycles_and_goes_on(peers, capsys, sleep_recorder, tmp_path):
    pause = tmp_path / "pause"
    peers.taostats.script(listing(BASE), Reply.json([1, 2]), Reply.json({"data": []}), listing(BASE))

    def sleep(seconds):
        sleep_recorder.sleeps.append(seconds)
        if len(sleep_recorder.sleeps) == 5 * 60:
            pause.write_text("")

    sleep_recorder.sleep = sleep
    orvane.run_burn_poll_loop(state_path=str(peers.state), threshold=0.5, interval_minutes=0,
                              burn_token=TOKEN, burn_chat_id=CHAT, pause_path=str(pause))
    assert capsys.readouterr().err.splitlines() == [
        "[burn] error: Expected dict, got list",
        '[burn] fetch failed: {"error": "no_subnet_rows", "response": {"data": []}}',
        "[burn] monitoring paused",
    ]
    assert len(peers.taostats.requests) == 4


def test_pause_file_ends_a_real_wait_within_a_second(tmp_path, restore_namespace):
    pause = tmp_path / "pause"
    orvane.run_orvane_once = lambda **kwargs: pytest.fail("no cycle may run")
    timer = threading.Timer(0.3, pause.write_text, args=("",))
    started = time.monotonic()
    timer.start()
    try:
        orvane.run_burn_poll_loop(state_path="s", threshold=0.1, interval_minutes=1, burn_token="t",
                                  burn_chat_id="c", pause_path=str(pause))
    finally:
        timer.cancel()
    assert time.monotonic() - started < 1.3 + 0.3


@pytest.mark.leakcheck
def test_cycles_leave_nothing_behind(peers, restore_namespace):
    from leakcheck import assert_no_leaks

    peers.taostats.record = False
    peers.chat.record = False
    moved = listing({**BASE, 1: 0.9})
    peers.taostats.default = lambda request, flip=iter(range(10**9)): listing(BASE) if next(flip) % 2 else moved

    class Quiet:
        def write(self, text):
            return len(text)

    orvane.sys = type("Sys", (), {"stderr": Quiet()})

    def cycle():
        assert peers.cycle() == 0
        peers.taostats.settle()

    assert_no_leaks(cycle, repeat=200, warmup=30)
