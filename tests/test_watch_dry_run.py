"""orvane-watch --dry-run: real cycles against taostats and the state file,
every message printed instead of posted, the state file left byte for byte."""

import os

import pytest
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, listing, no_secret_in, state_text  # noqa: F401

from bittensor_orvane import orvane
from bittensor_orvane.watcher import dry_run

SAVED = state_text({"1": "0.1", "2": "0.2"})


@pytest.fixture
def dry(host, monkeypatch):
    """A dry run needs no bot: the token and the chat id are left unset."""
    monkeypatch.delenv("TELEGRAM_BOT_TOKEN")
    monkeypatch.delenv("TELEGRAM_CHAT_ID")
    host.state.write_text(SAVED)
    os.utime(host.state, (1_000_000_000, 1_000_000_000))
    return host


def assert_untouched(host):
    assert host.chat.posts == []
    assert host.state.read_text() == SAVED and host.state.stat().st_mtime == 1_000_000_000
    assert {p.name for p in host.state.parent.iterdir()} <= {"burns.json", "PAUSE"}  # no temporary file either


def test_once_prints_the_alert_and_saves_nothing(dry, capsys):
    dry.taostats.script(listing({1: 0.5, 2: 0.2}), listing({1: 0.5, 2: 0.2}))
    assert dry.run("--dry-run", "--once", "--threshold", "0.1") == 0
    assert dry.run("--dry-run", "--once", "--threshold", "0.1") == 0
    out, err = capsys.readouterr()
    # The burns stay moved against the unchanged file: the alert is shown again, as a real cycle would send it.
    assert out.count("dry run \u00b7 would post") == 2 and out.count("\u2502 SN1: 0.1000 \u2192 0.5000") == 2
    assert err.splitlines() == ["orvane-watch: dry run of one cycle, nothing posted or saved",
                                "[burn] alert sent (1 subnet(s))"] * 2
    assert_untouched(dry)


def test_first_run_makes_no_baseline(dry, capsys):
    dry.state.unlink()
    dry.taostats.script(listing({1: 0.5}))
    assert dry.run("--dry-run", "--once") == 0
    assert capsys.readouterr().out == "" and not dry.state.exists() and dry.chat.posts == []


def test_loop_with_snapshot_keeps_numbered_parts(dry, capsys):
    many = {n: 0.1 for n in range(400)}  # a snapshot too long for one message
    dry.taostats.script(listing(many), listing({**many, 2: 0.9}))
    dry.pause_after(2)
    assert dry.run("--dry-run", "--interval", "1", "--threshold", "0.1") == 0
    out, err = capsys.readouterr()
    numbered = [line for line in out.splitlines() if line.startswith("\u2502 (")]
    assert numbered[:2] == ["\u2502 (1/2)", "\u2502 (2/2)"]
    assert "\u2502 SN2: 0.2000 \u2192 0.9000" in out
    # Against the saved file, which a dry run leaves as it is, most subnets are new in the listing.
    assert "\u2502 Subnet listing changed" in out and "\u2502 New in the listing: SN399, burn 0.1000" in out
    lines = err.splitlines()
    assert lines[0] == "[burn] startup snapshot sent (400 subnets)"
    assert lines[1].startswith("orvane-watch: dry run, nothing posted or saved; every 1 min, threshold 0.1, ")
    assert lines[2:] == ["[burn] alert sent (1 subnet(s))", "[notify] listing notice sent to the main chat",
                         "[burn] monitoring paused"]
    assert no_secret_in(out, err)
    assert_untouched(dry)


def test_no_snapshot(dry, capsys):
    dry.taostats.script(listing({1: 0.1, 2: 0.2}))
    dry.pause_after(1)
    assert dry.run("--dry-run", "--no-snapshot", "--interval", "1") == 0
    out, err = capsys.readouterr()
    assert out == "" and len(dry.taostats.requests) == 1
    assert err.splitlines()[1:] == ["[burn] monitoring paused"]
    assert_untouched(dry)


def test_the_names_are_bound_back_after_the_run(restore_namespace, tmp_path):
    send, save = orvane.send_burn_telegram, orvane.save_burn_state
    with open(os.devnull, "w") as out, dry_run.rebinding(orvane, out):
        assert orvane.send_burn_telegram_messages("hi", "", "") == (True, "")
        orvane.save_burn_state(str(tmp_path / "s.json"), {"1": "0.5"}, "t")
    assert (orvane.send_burn_telegram, orvane.save_burn_state) == (send, save)
    assert list(tmp_path.iterdir()) == []


def test_the_box_shows_control_characters_escaped(dry, capsys):
    # A burn text from taostats that would clear the terminal and forge a line.
    dry.taostats.script(listing({1: "\x1b[2J\rSN2: 9.9", 2: 0.2}))
    assert dry.run("--dry-run", "--once", "--threshold", "0.1") == 0
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\r" not in out
    assert "\u2502 SN1: 0.1000 \u2192 \\x1b[2J\\rSN2: 9.9\n" in out
    assert_untouched(dry)
