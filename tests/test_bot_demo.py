"""`orvane-watch bot --demo`: the conversation on one screen."""

import io

from bittensor_orvane.bot.demo import run_demo


def test_the_demo_shows_a_conversation_an_alert_per_chat_and_a_refusal(own_tempdir):
    out = io.StringIO()
    assert run_demo(out) == 0
    text = out.getvalue()
    lines = text.splitlines()
    assert len(lines) <= 60
    assert "> /watch 5 22\n< Following SN5, SN22 above 0.01\n" in text
    assert "> /burn 5\n< SN5 owner burn: " in text
    assert "> Ben: /watch 39\n< Only this group's administrators can change what it follows.\n" in text
    private, group = text.split("(the watcher records a look")[1].split("[the group “Subnet watchers”]")
    assert [line for line in group.splitlines() if "SN" in line and "→" in line] == ["  SN39: 0.0000 → 0.1616"]
    assert [line.split(":")[0].strip() for line in private.splitlines() if "→" in line] == ["SN5", "SN22"]
    assert list(own_tempdir.iterdir()) == []
