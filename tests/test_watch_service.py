"""orvane-watch as a service: a bad start does not stop the loop, and the start
line tells what runs and when its first cycle comes."""

import os
import re
from datetime import datetime, timedelta, timezone

import pytest
from taostats_server import Reply, refused_origin, scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, listing, no_secret_in, state_text  # noqa: F401

from bittensor_orvane import orvane
from bittensor_orvane.watcher import service
from bittensor_orvane.watcher.settings import Settings

START = re.compile(r"orvane-watch: every 1 min, threshold 0\.1, state (?P<state>\S+), pause file (?P<pause>\S+); "
                   r"first cycle at (?P<at>\d\d:\d\d|\d{4}-\d\d-\d\d \d\d:\d\d) UTC")


def test_refused_connection_at_startup_then_a_working_loop(host, capsys, monkeypatch):
    host.state.write_text(state_text({"1": "0.1", "2": "0.2"}))
    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())

    def network_back():  # taostats answers from the first wait of the loop on
        os.environ["TAOSTATS_API_BASE"] = host.taostats.origin

    host.clock.before_sleep.insert(0, network_back)
    host.taostats.script(listing({1: 0.5, 2: 0.2}))
    host.pause_after(1)
    assert host.run("--interval", "1", "--threshold", "0.1") == 0
    err = capsys.readouterr().err.splitlines()
    assert err[0] == "[burn] startup error: URLError: <urlopen error [Errno 111] Connection refused>"
    assert START.fullmatch(err[1])
    assert err[2:] == ["[burn] alert sent (1 subnet(s))", "[burn] monitoring paused"]
    assert host.chat.texts[0].endswith("SN1: 0.1000 \u2192 0.5000") and no_secret_in(*err)
    assert host.clock.sleeps[:60] == [1.0] * 60  # the loop waited its interval first


@pytest.mark.parametrize("trouble, reply, line", [
    ("a state file the module cannot save", listing({1: 0.5}), "[burn] startup error: IsADirectoryError: "),
    ("a listing of an unexpected shape", Reply.json({"data": {"netuid": 1}}),
     "[burn] startup error: TypeError: Expected list, got dict"),
    ("a reply the module does not turn into a result", Reply.json(None), "[burn] startup error: TypeError: "),
])
def test_any_startup_exception_is_one_line_and_the_loop_starts(host, capsys, trouble, reply, line):
    if trouble.startswith("a state file"):
        class ReplaceFails:  # the module's `os`, whose rename over the state file fails until the loop waits
            def __getattr__(self, name):
                return getattr(os, name)

            def replace(self, src, dst):
                raise IsADirectoryError(21, "Is a directory", dst)

        orvane.os = ReplaceFails()
        host.clock.before_sleep.append(lambda: setattr(orvane, "os", os))
    host.taostats.script(reply, listing({1: 0.5}))
    host.pause_after(2)
    assert host.run("--interval", "1", "--threshold", "0.1") == 0
    err = capsys.readouterr().err.splitlines()
    assert err[0].startswith(line) and len(err) == 3, err
    assert START.fullmatch(err[1]) and err[2] == "[burn] monitoring paused"
    assert len(host.taostats.requests) == 2 and host.chat.posts == []


def test_start_line_comes_first_without_a_snapshot(host, capsys):
    host.clock.before_sleep.append(host.pause.touch)  # the loop ends at its first sleep step
    before = datetime.now(timezone.utc)
    assert host.run("--no-snapshot", "--interval", "1", "--threshold", "0.1") == 0
    after = datetime.now(timezone.utc)
    err = capsys.readouterr().err.splitlines()
    assert err[1:] == ["[burn] monitoring paused"] and host.taostats.requests == []
    start = START.fullmatch(err[0])
    assert start["state"] == str(host.state) and start["pause"] == str(host.pause)
    expected = {f"{t + timedelta(minutes=1):%H:%M}" for t in (before, after)}
    assert start["at"] in expected
    assert no_secret_in(err[0])


@pytest.mark.parametrize("interval, pause, now, expected", [
    (10.0, "", "2025-01-02 12:24:59",
     "orvane-watch: every 10 min, threshold 0.01, state /srv/burns.json, no pause file; first cycle at 12:34 UTC"),
    (2.5, "/srv/PAUSE", "2025-01-02 23:58:00",
     "orvane-watch: every 2.5 min, threshold 0.0123456789, state /srv/burns.json, pause file /srv/PAUSE; "
     "first cycle at 2025-01-03 00:00 UTC"),
])
def test_start_line(interval, pause, now, expected):
    threshold = float(expected.split("threshold ")[1].split(",")[0])
    settings = Settings("/srv/burns.json", threshold, interval, pause, "k" * 20, "t" * 20, "42")
    at = datetime.fromisoformat(now).replace(tzinfo=timezone.utc)
    assert service.start_line(settings, at) == expected
    assert service.start_line(settings, at, dry_run=True).startswith(
        "orvane-watch: dry run, nothing posted or saved; every ")


def test_once_keeps_its_status_and_makes_an_exception_one_line(host, capsys, monkeypatch):
    host.taostats.script(listing({1: 0.1}), Reply.json({"data": []}))
    assert host.run("--once") == 0 and host.state.exists()
    assert host.run("--once") == 1
    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    assert host.run("--once") == 1
    err = capsys.readouterr().err.splitlines()
    assert err[0] == (f"[burn] baseline set: 1 subnet saved in {host.state}; from the next cycle on, burns that "
                      "move are alerted")
    assert err[1].startswith("[burn] fetch failed: ")
    assert err[2:] == ["orvane-watch: URLError: <urlopen error [Errno 111] Connection refused>"]


def test_only_a_once_that_saved_the_first_burns_says_it_set_the_baseline(host, capsys):
    host.taostats.script(Reply.json({"data": []}), listing({1: 0.1}), listing({1: 0.1, 2: 0.2}), listing({1: 0.5}))
    assert host.run("--once") == 1  # no rows: nothing saved
    assert host.run("--dry-run", "--once") == 0  # nothing saved either
    assert host.run("--once") == 0 and host.run("--once") == 0
    err = capsys.readouterr().err
    assert err.count("baseline set") == 1 and f"[burn] baseline set: 2 subnets saved in {host.state};" in err
