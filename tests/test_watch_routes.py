"""Notification routes end to end: orvane-watch with loopback taostats and
Telegram stand-ins, and routes that real Apprise posts to loopback webhooks."""

import fcntl
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import MARK, host, listing, no_secret_in, state_text  # noqa: F401
from burn_files import reachable_dir  # noqa: F401
from webhook_server import webhooks  # noqa: F401

from bittensor_orvane import orvane

ROOT = pathlib.Path(__file__).resolve().parents[1]
BEFORE = {1: 0.1, 5: 0.5, 7: 0.3, 9: 0.4}
MOVED = {1: 0.2, 5: 0.9, 7: 0.35, 9: 0.4}  # 1 by 0.1, 5 by 0.4, 7 by 0.05


def write_config(path, text, mode=0o600):
    path.write_text(text)
    path.chmod(mode)
    return str(path)


def routes_config(tmp_path, webhooks, extra=""):
    return write_config(tmp_path / "orvane.toml", f"""
threshold = 0.01
notify_timeout = 1

[[route]]
name = "mine"
url = "{webhooks.url('mine')}"
subnets = [1, 5]
threshold = 0.2

[[route]]
name = "everything"
url = "{webhooks.url('all', 'form')}"
{extra}""")


def baseline(host, burns=BEFORE):
    host.state.write_text(state_text({str(n): str(b) for n, b in burns.items()}))


def alert(changes, host):
    """The module's own alert text for these changes, at the cycle's time stamp."""
    stamp = json.loads(host.state.read_text())["updated_at_utc"]
    return orvane.format_burn_alert(changes, stamp)


def outbox(host):
    path = host.state.parent / "burns.json.outbox.json"
    return json.loads(path.read_text())["messages"] if path.exists() else []


def test_each_destination_gets_exactly_its_changes(host, webhooks, tmp_path, capsys):
    baseline(host)
    host.taostats.script(listing(MOVED))
    assert host.run("--once", "--config", routes_config(tmp_path, webhooks)) == 0
    main = [("1", "0.1", "0.2"), ("5", "0.5", "0.9"), ("7", "0.3", "0.35")]
    assert [p.form["text"] for p in host.chat.posts] == [alert(main, host)]
    assert webhooks.messages("mine") == [alert([("5", "0.5", "0.9")], host)]  # 1 moved by less than 0.2
    assert webhooks.messages("all") == [alert(main, host)]  # form:// as well as json://
    assert outbox(host) == []
    out, err = capsys.readouterr()
    assert sorted(err.splitlines()) == ['[burn] alert sent (3 subnet(s))', '[notify] route "everything": sent 1 message(s)',
                                        '[notify] route "mine": sent 1 message(s)']


@pytest.mark.parametrize("watcher, route, main_gets, route_gets", [
    ("0.3", "0.04", ["5"], ["1", "5", "7"]),  # a route threshold below the watcher's
    ("0.01", "0.2", ["1", "5", "7"], ["5"]),  # and above it
    ("0.01", None, ["1", "5", "7"], ["1", "5", "7"]),  # none: the watcher's
    ("0.3", "0", ["5"], ["1", "5", "7"]),  # 0: every move, not the watcher's threshold
])
def test_route_threshold_below_and_above_the_watchers(host, webhooks, tmp_path, watcher, route, main_gets, route_gets):
    baseline(host)
    host.taostats.script(listing(MOVED))
    threshold = f"threshold = {route}" if route else ""
    config = write_config(tmp_path / "c.toml", f'[[route]]\nname = "r"\nurl = "{webhooks.url("r")}"\n{threshold}\n')
    assert host.run("--once", "--threshold", watcher, "--config", config) == 0
    changes = {c[0]: c for c in [("1", "0.1", "0.2"), ("5", "0.5", "0.9"), ("7", "0.3", "0.35")]}
    assert [p.form["text"] for p in host.chat.posts] == [alert([changes[n] for n in main_gets], host)]
    assert webhooks.messages("r") == [alert([changes[n] for n in route_gets], host)]


def test_a_cycle_with_nothing_for_a_route_sends_it_nothing(host, webhooks, tmp_path):
    baseline(host)
    host.taostats.script(listing({**BEFORE, 7: 0.9}))
    assert host.run("--once", "--config", routes_config(tmp_path, webhooks)) == 0
    assert webhooks.messages("mine") == [] and len(webhooks.messages("all")) == 1


@pytest.mark.parametrize("failure", ["500", "time-out", "refused"])
def test_a_failed_delivery_waits_in_the_outbox_and_arrives_late(host, webhooks, tmp_path, capsys, failure):
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    config = routes_config(tmp_path, webhooks)
    if failure == "500":
        webhooks.fail("mine", 500)
    elif failure == "time-out":
        webhooks.hang("mine", 5.0)  # the route's time-out is 1 s
    else:
        webhooks.down()
    assert host.run("--once", "--config", config) == 0
    first = alert([("5", "0.5", "0.9")], host)
    stamp = json.loads(host.state.read_text())["updated_at_utc"]
    if failure != "refused":  # (the stand-in that refuses is the other route's too)
        assert len(webhooks.messages("all")) == 1  # the other route is not held up
    assert webhooks.messages("mine") == []
    [kept] = [m for m in outbox(host) if m["route"] == "mine"]
    assert (kept["text"], kept["tries"]) == (first, 1)
    assert oct(os.stat(host.state.parent / "burns.json.outbox.json").st_mode & 0o777) == "0o600"
    webhooks.delays.clear()
    if failure == "refused":
        webhooks.up()
    assert host.run("--once", "--config", config) == 0  # nothing moved since: only the late message goes
    when = f"{stamp[:10]} {stamp[11:16]} UTC"
    assert webhooks.messages("mine") == [f"(delayed: from {when})\n{first}"]
    assert len(webhooks.messages("all")) == 1 and outbox(host) == []
    err = capsys.readouterr().err.splitlines()
    assert any(line.startswith('[notify] route "mine": not delivered (') and
               line.endswith("; 1 message(s) kept in the outbox for the next cycle") for line in err)
    assert '[notify] route "mine": sent 1 message(s), 1 of them delayed' in err


def test_the_main_chat_alert_that_failed_arrives_late(host, tmp_path, capsys):
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    host.chat.reply(status=502, body=b"Bad Gateway")
    assert host.run("--once") == 1  # the module's own result and line, as without the outbox
    first = alert([("1", "0.1", "0.2"), ("5", "0.5", "0.9"), ("7", "0.3", "0.35")], host)
    assert host.run("--once") == 0
    texts = [p.form["text"] for p in host.chat.posts]
    assert texts[0] == first and texts[1].startswith("(delayed: from ") and texts[1].endswith("\n" + first)
    err = capsys.readouterr().err.splitlines()
    assert err == ["[burn] telegram failed: Bad Gateway",
                   "[notify] the main chat: 1 message(s) kept in the outbox for the next cycle",
                   "[notify] the main chat: sent 1 delayed message(s)"]



def test_the_main_chats_waiting_alert_never_goes_to_another_chat(host, capsys, monkeypatch):
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    host.chat.reply(status=502, body=b"Bad Gateway")
    assert host.run("--once") == 1
    assert len(outbox(host)) == 1 and "-100777" not in (host.state.parent / "burns.json.outbox.json").read_text()
    monkeypatch.setenv("TELEGRAM_CHAT_ID", "-100888")  # the operator points the watcher at another chat
    assert host.run("--once") == 0
    assert [p.form["chat_id"] for p in host.chat.posts] == ["-100777"]  # the refused post; nothing for the new chat
    assert outbox(host) == []
    [line] = [line for line in capsys.readouterr().err.splitlines() if "gave up" in line]
    assert line.startswith("[notify] gave up on 1 message(s) for the main chat from ")
    assert line.endswith(": they were made for another chat (TELEGRAM_CHAT_ID changed)")

def test_a_long_main_chat_alert_keeps_the_parts_not_posted(host, capsys):
    many = {n: 0.1 for n in range(400)}
    baseline(host, many)
    host.taostats.script(listing({n: 0.9 for n in range(400)}), listing({n: 0.9 for n in range(400)}))
    host.chat.reply(status=200, json={"ok": True, "result": {}})
    host.chat.reply(status=500, json={"ok": False, "description": "Internal Server Error"})
    assert host.run("--once") == 1
    posted = [p.form["text"] for p in host.chat.posts]
    assert len(posted) == 2 and posted[0].startswith("(1/3)\n") and posted[1].startswith("(2/3)\n")
    assert host.clock.sleeps == [0.4]  # the pause after the first part; none for the parts kept
    assert host.run("--once") == 0
    late = [p.form["text"] for p in host.chat.posts[2:]]
    assert [t.split("\n")[1] for t in late] == ["(2/3)", "(3/3)"] and all(t.startswith("(delayed: ") for t in late)
    assert late[0].split("\n", 1)[1] == posted[1]


def test_kept_across_a_kill(host, webhooks, tmp_path):
    """A watcher killed while it delivers: its route's alert is in the outbox,
    and the next watcher delivers it, late."""
    baseline(host)
    webhooks.hang("mine", 20.0)
    config = routes_config(tmp_path, webhooks).replace("notify_timeout = 1", "notify_timeout = 15")
    host.taostats.script(listing(MOVED), listing(MOVED))
    # The child runs the host from this source tree, as the tests in this process do.
    env = {**os.environ, "ORVANE_NOTIFY_TIMEOUT": "15", "PYTHONPATH": str(ROOT)}
    bootstrap = ("import sys, urllib.request; from bittensor_orvane.watcher import cli, demo; "
                 # no request may leave the machine: Telegram goes to a closed loopback port
                 "urllib.request.install_opener(urllib.request.build_opener(demo._TelegramToLoopback(9))); "
                 "sys.exit(cli.main(sys.argv[1:]))")
    child = subprocess.Popen([sys.executable, "-c", bootstrap, "--once", "--threshold", "0.5", "--config", config],
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        deadline = time.monotonic() + 20
        # Killed once the cycle has saved (its messages no longer pending): a kill before
        # the save drops them, and the next cycle makes them again, on time.
        while [(m["route"], m["pending"]) for m in outbox(host)] != [("mine", "")] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert [m["route"] for m in outbox(host)] == ["mine"]
    finally:
        child.send_signal(signal.SIGKILL)
        child.communicate()
    webhooks.delays.clear()
    assert host.run("--once", "--threshold", "0.5", "--config", config) == 0
    [late] = webhooks.messages("mine")
    # The alert of the killed watcher's cycle (its own time stamp), marked late.
    assert late.startswith("(delayed: from ") and late.split("\n")[1] == "Owner burn rate changed"
    assert late.endswith(" UTC\n\nSN5: 0.5000 \u2192 0.9000")
    assert outbox(host) == []


def test_a_hanging_route_does_not_hold_up_another(host, webhooks, tmp_path):
    baseline(host)
    host.taostats.script(listing(MOVED))
    webhooks.hang("slow", 5.0)
    config = write_config(tmp_path / "c.toml", f"""notify_timeout = 2
[[route]]
name = "slow"
url = "{webhooks.url('slow')}"
[[route]]
name = "fast"
url = "{webhooks.url('fast')}"
""")
    assert host.run("--once", "--config", config) == 0
    # The fast route's message was taken before the slow route's time-out
    # (2 s) had even run out, and the command ended while the slow peer still
    # hung: it gave up at the time-out, keeping the message.
    [arrived] = webhooks.times["fast"]
    [slow_came] = webhooks.arrivals["slow"]
    assert arrived < slow_came + 2.0
    assert webhooks.answered["slow"] == 0 and webhooks.messages("slow") == []
    assert [m["route"] for m in outbox(host)] == ["slow"]


def test_gives_up_after_the_maximum_age_and_caps_per_destination(host, webhooks, tmp_path, capsys):
    baseline(host)
    host.taostats.script(listing(BEFORE))
    box = host.state.parent / "burns.json.outbox.json"
    old = {"to": "mine", "text": "old alert", "made": "2020-01-01T00:00:00Z", "id": "a" * 32, "tries": 3}
    gone = {"to": "removed-route", "text": "x", "made": "2099-01-01T00:00:00Z", "id": "b" * 32, "tries": 0}
    box.write_text(json.dumps({"messages": [old, gone]}))
    assert host.run("--once", "--config", routes_config(tmp_path, webhooks), "--outbox-max-age", "1") == 0
    assert webhooks.messages("mine") == [] and outbox(host) == []
    err = capsys.readouterr().err.splitlines()
    assert '[notify] gave up on a message for route "mine" from 2020-01-01T00:00:00Z: undelivered for 1 h (3 tries)' in err
    assert any(line.startswith('[notify] gave up on a message for route "removed-route"') for line in err)


def test_listing_notices(host, webhooks, tmp_path, capsys):
    host.taostats.script(listing({1: 0.1, 5: 0.5, 12: 0.45}), listing({1: 0.1, 5: 0.5, 129: 0}))
    config = routes_config(tmp_path, webhooks, extra='listing = true\n[[route]]\nname = "quiet"\n'
                           f'url = "{webhooks.url("quiet")}"\nlisting = false\n')
    config = write_config(tmp_path / "orvane.toml", open(config).read().replace("[1, 5]", "[1, 12]"))
    assert host.run("--once", "--config", config) == 0  # a new baseline: no notice
    assert host.chat.posts == [] and webhooks.received == {}
    assert host.run("--once", "--config", config) == 0
    stamp = json.loads(host.state.read_text())["updated_at_utc"]
    header = f"Subnet listing changed\n{stamp} UTC\n"
    assert [p.form["text"] for p in host.chat.posts] == [
        header + "1 new, 1 left\n\nLeft the listing: SN12, last burn 0.4500\nNew in the listing: SN129, burn 0.0000"]
    assert webhooks.messages("mine") == [header + "0 new, 1 left\n\nLeft the listing: SN12, last burn 0.4500"]
    assert len(webhooks.messages("all")) == 1 and webhooks.messages("quiet") == []


def test_snapshot_goes_only_to_routes_that_ask_with_their_subnets(host, webhooks, tmp_path, capsys):
    host.taostats.script(listing({1: 0.1, 2: 0.2, 5: 0.5}))
    config = routes_config(tmp_path, webhooks, extra="snapshot = true\n")
    config = write_config(tmp_path / "orvane.toml", open(config).read().replace(
        'subnets = [1, 5]', 'subnets = [1, 5]\nsnapshot = true'))
    host.clock.before_sleep.append(host.pause.touch)  # the loop ends at its first sleep step, after the snapshot
    assert host.run("--config", config, "--interval", "1") == 0
    assert ", routes mine, everything; first cycle at " in capsys.readouterr().err
    [snapshot] = webhooks.messages("all")
    assert snapshot.startswith("Subnet owner burn rates (startup)\n") and "SN2" in snapshot
    assert [p.form["text"] for p in host.chat.posts] == [snapshot]
    [mine] = webhooks.messages("mine")  # its own subnets' lines only
    stamp = snapshot.split("\n")[1]
    assert mine == snapshot.replace("3 subnets", "2 subnets").replace("\nSN2: 0.2000", "") and stamp in mine


def test_dry_run_prints_each_route_under_its_name(host, webhooks, tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("TELEGRAM_BOT_TOKEN")
    baseline(host)
    host.taostats.script(listing(MOVED))
    assert host.run("--dry-run", "--once", "--config", routes_config(tmp_path, webhooks)) == 0
    out = capsys.readouterr().out
    assert "dry run \u00b7 would post to route mine" in out and "dry run \u00b7 would post to route everything" in out
    assert webhooks.received == {} and not (host.state.parent / "burns.json.outbox.json").exists()


def test_no_route_secret_in_any_output(host, webhooks, tmp_path, capsys):
    """A token in the route's URL, echoed back by the peer in its error."""
    baseline(host)
    host.taostats.script(*[listing(MOVED)] * 4)
    path = f"hook/{MARK}-route-token-77"
    webhooks.fail(path, 500)
    config = write_config(tmp_path / "c.toml", f'[[route]]\nname = "secret"\nurl = "{webhooks.url(path)}"\n')
    assert host.run("--once", "--config", config) == 0
    assert no_secret_in((host.state.parent / "burns.json.outbox.json").read_text())  # names the route, not its URL
    assert host.run("--once", "--config", config) == 0
    assert host.run("--dry-run", "--once", "--config", config) == 0
    assert host.run("--check", "--send-test", "--config", config) == 0
    assert host.run("--once", "--notify", webhooks.url(path), "--notify", "bogus://" + MARK) == 2
    out, err = capsys.readouterr()
    assert any(line.startswith('[notify] route "secret": not delivered (') for line in err.splitlines())
    assert "secret" in out and no_secret_in(out, err)


def test_send_test_posts_to_every_route_and_reports_each(host, webhooks, tmp_path, capsys):
    host.taostats.script(listing(BEFORE))
    webhooks.fail("broken", 500)
    assert host.run("--check", "--send-test", "--notify", webhooks.url("fine"), "--notify", webhooks.url("broken")) == 1
    [test] = webhooks.messages("fine")
    assert test.startswith("orvane-watch --check on ") and 'route "json"' in test
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("route ")]
    assert lines[0].startswith("route json     ok      JSON json://127.0.0.1:")
    assert "route json     ok      test message posted" in lines
    assert any(line.startswith("route json-2   FAILED  the test message was not posted: ") for line in lines)


@pytest.mark.parametrize("url, service, shown", [
    (f"discord://1234567890/{MARK}abcdefTOKEN", "Discord", "discord://1...0/Z...N"),
    (f"slack://T1JJ3T3L2/A1BRTD4JD/{MARK}kdnlazkcOXrIdevi7FQ", "Slack", "slack://T...2/A...D/Z...Q"),
    (f"ntfy://ntfy.example.com/topic{MARK}", "ntfy", "ntfy://ntfy.example.com/t...w"),
    (f"mailto://alerts:{MARK}pass@example.com", "E-Mail", "mailto://***:****@example.com"),
    (f"tgram://123456789:{MARK}ABCdefToken/-100123", "Telegram", "tgram://1...n/-...3"),
])
def test_check_accepts_and_masks_service_urls(host, tmp_path, capsys, url, service, shown):
    """Parsed and shown, never posted: --check without --send-test sends nothing."""
    host.taostats.script(listing(BEFORE))
    assert host.run("--check", "--notify", url) == 0
    out, err = capsys.readouterr()
    [line] = [line for line in out.splitlines() if line.startswith("route ")]
    assert line.split()[2:4] == ["ok", service] if service != "E-Mail" else line.split()[2] == "ok"
    assert shown in line and "all subnets" in line and no_secret_in(out, err)


@pytest.mark.parametrize("edit", ["reorder", "rename", "remove"])
def test_a_waiting_message_stays_with_its_destination(host, webhooks, tmp_path, capsys, edit):
    """Two unnamed routes, named by position: A (SN5) fails, its alert waits.
    Whatever the edit of the file, it goes to A's URL or nowhere."""
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    a = f'[[route]]\nurl = "{webhooks.url("a")}"\nsubnets = [5]\n'
    b = f'[[route]]\nurl = "{webhooks.url("b")}"\nsubnets = [1]\n'
    webhooks.fail("a", 500)
    assert host.run("--once", "--config", write_config(tmp_path / "c.toml", a + b)) == 0
    assert webhooks.messages("a") == [] and len(webhooks.messages("b")) == 1
    edited = {"reorder": b + a, "rename": a.replace("[[route]]\n", '[[route]]\nname = "renamed"\n') + b,
              "remove": b}[edit]
    assert host.run("--once", "--config", write_config(tmp_path / "c.toml", edited)) == 0
    assert len(webhooks.messages("b")) == 1  # only its own SN1 alert, never A's
    err = capsys.readouterr().err.splitlines()
    if edit == "remove":
        assert webhooks.messages("a") == [] and outbox(host) == []
        [line] = [line for line in err if line.startswith("[notify] gave up")]
        assert line.startswith('[notify] gave up on a message for route "route-1" from ')
        assert line.endswith(": no such route is configured any more")
    else:
        [late] = webhooks.messages("a")
        assert late.startswith("(delayed: from ") and late.endswith("SN5: 0.5000 \u2192 0.9000")


def _without_late_mark(text):
    return text.split("\n", 1)[1] if text.startswith("(delayed: from ") else text


def test_kills_at_any_moment_lose_no_message(host, webhooks, tmp_path, monkeypatch):
    """Watchers killed at random moments of their cycles, with the route down
    and the chat slow: every alert whose cycle moved the state on reaches the
    route and the chat. The route never got a message before the end, so none
    may arrive twice; the chat may get one twice that was in flight."""
    import random

    from bittensor_orvane.notify import delivery
    from forking_runner import Runner

    monkeypatch.setattr(delivery, "PACE", 0.0)
    rng = random.Random(26)
    baseline(host, {1: 0.1, 5: 0.2})
    host.taostats.script(*[listing({1: 0.1, 5: 0.2 + 0.002 * (i + 1)}) for i in range(300)])
    for _ in range(600):
        host.chat.reply(delay=0.03)  # a post takes a while: kills land inside it too
    config = write_config(tmp_path / "c.toml", f'notify_timeout = 1\n[[route]]\nname = "r"\nurl = "{webhooks.url("r")}"\n')
    argv = ["--once", "--threshold", "0.001", "--interval", "1440", "--config", config]
    webhooks.down()

    def state():
        saved = json.loads(host.state.read_text())
        return saved["updated_at_utc"], saved["owner_burn_rate"]

    seen, expected = [state()], []

    def observe():
        """Each move of the state file is an alert that must arrive."""
        now = state()
        if now != seen[-1]:
            expected.append(orvane.format_burn_alert(orvane.diff_burns(seen[-1][1], now[1], 0.001), now[0]))
            seen.append(now)

    landed = 0
    deadline = time.monotonic() + 13  # on a loaded machine fewer kills land, each as telling
    with Runner(host.chat.address[1], dict(os.environ), str(tmp_path / "runs.log")) as runner:
        while landed < 60 and time.monotonic() < deadline:
            landed += runner.aimed_run(argv, rng)
            observe()
    assert landed >= 20, f"only {landed} kills landed inside a run"
    webhooks.up()
    for _ in range(10):
        assert host.run(*argv) == 0
        observe()
        if not outbox(host):
            break
    routed = [_without_late_mark(t) for t in webhooks.messages("r")]
    chat = [_without_late_mark(p.form["text"]) for p in host.chat.posts]
    lost = [t for t in expected if t not in routed] + [t for t in expected if t not in chat]
    assert (len(expected) > 10, lost, sorted(routed) == sorted(expected)) == (True, [], True)
    for leftover in tmp_path.glob("burns.json*.tmp"):  # a kill between a write and its rename
        leftover.unlink()


def waiting_for(host, url, text, made="2026-12-15T08:30:00Z"):
    """An outbox holding one earlier message for the route at ``url``."""
    from bittensor_orvane.notify.routes import destination_id

    message = {"to": destination_id(url), "text": text, "made": made, "id": "e" * 32, "tries": 0,
               "cycle": "an-earlier-cycle", "route": "r"}
    (host.state.parent / "burns.json.outbox.json").write_text(json.dumps({"version": 2, "messages": [message]}))


@pytest.mark.parametrize("failure, line, behind_sent", [
    ("400", "message from 2026-12-15T08:30:00Z refused (HTTP 400), try 1 of 3; the messages behind it go on", True),
    ("404", "message from 2026-12-15T08:30:00Z refused (HTTP 404), try 1 of 3; the messages behind it go on", True),
    ("408", "not delivered (HTTP 408); 2 message(s) kept in the outbox for the next cycle", False),
    ("429", "not delivered (HTTP 429 (rate limited, retry after 30 s)); 2 message(s) kept in the outbox; next try "
            "after 30 s", False),
    ("500", "not delivered (HTTP 500); 2 message(s) kept in the outbox for the next cycle", False),
    ("time-out", "not delivered (timed out after 1 s); 2 message(s) kept in the outbox for the next cycle", False),
    ("refused", "not delivered (connection refused); 2 message(s) kept in the outbox for the next cycle", False),
])
def test_failures_by_kind(host, webhooks, tmp_path, capsys, failure, line, behind_sent):
    """An earlier message waits, the cycle adds its alert behind it, and the
    first send fails: a refused message is set aside and the route moves on;
    any other failure keeps the order (nothing overtakes the first) and waits,
    for the next cycle or as long as the peer said."""
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    url = webhooks.url("r")
    waiting_for(host, url, "the earlier alert")
    config = write_config(tmp_path / "c.toml", f'notify_timeout = 1\n[[route]]\nname = "r"\nurl = "{url}"\n')
    if failure == "time-out":
        webhooks.hang("r", 3.0)
    elif failure == "refused":
        webhooks.down()
    else:
        webhooks.fail("r", int(failure))
        webhooks.retry_after["r"] = "30"
    assert host.run("--once", "--config", config) == 0
    fresh = alert([("1", "0.1", "0.2"), ("5", "0.5", "0.9"), ("7", "0.3", "0.35")], host)
    assert webhooks.messages("r") == ([fresh] if behind_sent else [])
    kept = outbox(host)
    assert [(m["text"], m["tries"]) for m in kept] == [("the earlier alert", 1)] + ([] if behind_sent else [(fresh, 0)])
    assert f'[notify] route "r": {line}' in capsys.readouterr().err.splitlines()
    webhooks.delays.clear()
    if failure == "refused":
        webhooks.up()
    assert host.run("--once", "--config", config) == 0  # the next cycle, the peer well again
    if failure == "429":  # still within the 30 s the peer asked for: nothing sent
        assert webhooks.messages("r") == [] and len(outbox(host)) == 2
    else:
        late = [m.split("\n", 1)[1] for m in webhooks.messages("r") if m.startswith("(delayed: from ")]
        assert late == (["the earlier alert"] if behind_sent else ["the earlier alert", fresh]) and outbox(host) == []


def test_a_failing_route_backs_off_and_a_refused_message_is_dropped_after_three_tries(host, webhooks, tmp_path,
                                                                                       capsys):
    baseline(host)
    host.taostats.script(*[listing(MOVED)] * 11)
    url = webhooks.url("r")
    config = write_config(tmp_path / "c.toml", f'[[route]]\nname = "r"\nurl = "{url}"\n')
    waiting_for(host, url, "the earlier alert")
    webhooks.fail("r", 503, times=100)
    for _ in range(8):
        assert host.run("--once", "--config", config) == 0
    assert len(webhooks.arrivals["r"]) == 4  # tried at cycles 1, 2, 4 and 8: 1, 2, 4 cycles apart
    assert '[notify] route "r": not delivered (HTTP 503); 2 message(s) kept in the outbox; next try in 8 cycles' in (
        capsys.readouterr().err.splitlines())
    webhooks.failures["r"] = []  # then the first message is refused, three cycles running
    box = host.state.parent / "burns.json.outbox.json"
    saved = json.loads(box.read_text())
    for state in saved["destinations"].values():
        state["skip"] = 0  # (no waiting out the back-off here)
    box.write_text(json.dumps(saved))
    for _ in range(3):
        webhooks.fail("r", 400)
        assert host.run("--once", "--config", config) == 0
    err = capsys.readouterr().err.splitlines()
    assert any(line.startswith('[notify] route "r": message from 2026-12-15T08:30:00Z refused (HTTP 400) 3 times; '
                               "dropped, kept a week in ") for line in err)
    [dead] = json.loads((host.state.parent / "burns.json.outbox.json.dead.json").read_text())["messages"]
    assert (dead["text"], dead["reason"]) == ("the earlier alert", "HTTP 400")
    assert outbox(host) == []
    # The alert behind it went on at the first refusal.
    [sent] = webhooks.messages("r")
    assert sent.startswith("(delayed: from ") and sent.endswith("SN7: 0.3000 \u2192 0.3500")


def test_a_pass_ends_at_its_time_out_even_when_a_send_ignores_it(host, webhooks, tmp_path):
    """A service whose send blocks in Python (an Apprise custom service that
    sleeps, never touching a socket, so no socket time-out can end it): the
    cycle ends at the route's time-out, the other route is not held up, and
    the blocked route's message waits; the next pass leaves that route alone
    while its send still runs."""
    import threading

    from apprise.decorators import notify

    released, finished = threading.Event(), threading.Event()

    @notify(on="pysleep")
    def sleeping(body, title, notify_type, *args, **kwargs):
        released.wait(25)
        finished.set()
        return True

    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    config = write_config(tmp_path / "c.toml", f'notify_timeout = 1\n[[route]]\nname = "stuck"\nurl = "pysleep://x"\n'
                          f'[[route]]\nname = "fine"\nurl = "{webhooks.url("fine")}"\n')
    before = set(threading.enumerate())
    try:
        assert host.run("--once", "--config", config) == 0
        assert not finished.is_set()  # the command ended while the send still blocked
        assert len(webhooks.messages("fine")) == 1 and [m["route"] for m in outbox(host)] == ["stuck"]
    finally:
        released.set()
        for worker in set(threading.enumerate()) - before:  # its last line inside this test's output
            worker.join(10)


def test_an_outbox_that_cannot_be_written_stops_no_delivery(host, webhooks, reachable_dir, monkeypatch):
    """The state directory takes no new file (the state file is rewritten in
    place): the start and --check say the outbox cannot be written, once, and
    the route gets every cycle's alert all the same."""
    import contextlib
    import io

    from burn_files import unprivileged

    from bittensor_orvane.notify import services
    from bittensor_orvane.watcher import cli

    locked = reachable_dir / "locked"
    locked.mkdir()
    state = locked / "burns.json"
    state.write_text(state_text({str(n): str(b) for n, b in BEFORE.items()}))
    state.chmod(0o666)
    locked.chmod(0o555)
    host.taostats.script(listing(MOVED), listing({**MOVED, 5: 0.1}), listing(MOVED))
    monkeypatch.setenv("ORVANE_NOTIFY", webhooks.url("ops"))
    monkeypatch.setenv("ORVANE_STATE_PATH", str(state))
    monkeypatch.setenv("ORVANE_PAUSE_FILE", str(reachable_dir / "PAUSE"))

    def runs():
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            codes = [cli.main(["--once"]), cli.main(["--once"]), cli.main(["--check"])]
        return codes, out.getvalue(), err.getvalue()

    services.known_scheme(webhooks.url("ops"))  # Apprise and its plugins loaded here, where this user may read them
    codes, out, err = unprivileged(runs)
    problem = (f"the outbox {state}.outbox.json cannot be written: its directory takes no new file; undelivered "
               "messages are kept in memory only, and a restart loses them")
    assert codes == [0, 0, 1] and f"outbox         FAILED  {problem}" in out.splitlines()
    assert [line for line in err.splitlines() if "outbox" in line] == [f"orvane-watch: warning: {problem}"] * 2
    assert [m.split("\n")[-1] for m in webhooks.messages("ops")] == ["SN7: 0.3000 \u2192 0.3500",
                                                                     "SN5: 0.9000 \u2192 0.1000"]


def chat_backlog(host, count):
    messages = [{"to": "", "text": f"earlier {i}", "made": "2026-12-15T08:30:00Z", "id": f"{i:032d}", "tries": 1,
                 "cycle": "an-earlier-cycle"} for i in range(count)]
    (host.state.parent / "burns.json.outbox.json").write_text(json.dumps({"version": 2, "messages": messages}))


def test_the_chats_backlog_goes_after_the_fresh_alert_paced_and_waits_out_a_429(host, capsys):
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED), listing(MOVED))
    chat_backlog(host, 3)
    host.chat.reply(status=200, json={"ok": True, "result": {}})  # the fresh alert
    host.chat.reply(status=200, json={"ok": True, "result": {}})  # the first of the backlog
    host.chat.reply(status=429, json={"ok": False, "description": "Too Many Requests: retry after 600",
                                      "parameters": {"retry_after": 600}})
    assert host.run("--once") == 0
    texts = [p.form["text"] for p in host.chat.posts]
    assert texts[0].startswith("Owner burn rate changed\n")  # never refused behind its own backlog
    assert [t.split("\n", 1)[1] for t in texts[1:]] == ["earlier 0", "earlier 1"]
    assert host.clock.sleeps == [1.0, 1.0]  # a second before each late message
    assert capsys.readouterr().err.splitlines()[-2:] == [
        "[notify] the main chat: not delivered (Too Many Requests: retry after 600); 2 message(s) kept in the "
        "outbox; next try after 600 s", "[notify] the main chat: sent 1 delayed message(s)"]
    assert host.run("--once") == 0  # within the 600 s Telegram asked for: nothing is posted
    assert len(host.chat.posts) == 3 and len(outbox(host)) == 2


def test_the_outbox_command_lists_retries_and_drops(host, webhooks, tmp_path, capsys, monkeypatch):
    baseline(host)
    host.taostats.script(listing(MOVED))
    config = routes_config(tmp_path, webhooks)
    webhooks.fail("mine", 500)
    webhooks.fail("all", 502)
    assert host.run("--once", "--config", config) == 0
    capsys.readouterr()
    monkeypatch.delenv("TAOSTATS_API_KEY")  # offline: no key needed
    assert host.run("outbox", "--config", config) == 0
    header, *rows = capsys.readouterr().out.splitlines()
    assert header.split() == ["ID", "ROUTE", "URL", "AGE", "TRIES", "LAST", "ERROR", "FIRST", "LINE"]
    by_route = {row.split()[1]: row for row in rows}
    assert sorted(by_route) == ["everything", "mine"]
    assert by_route["mine"].split()[2] == f"json://127.0.0.1:{webhooks.port}/m...e"
    assert "HTTP 500" in by_route["mine"] and by_route["mine"].endswith("Owner burn rate changed")
    [everything] = [m["id"] for m in outbox(host) if m["route"] == "everything"]
    assert host.run("outbox", "--config", config, "--drop", everything[:10]) == 0
    [line] = capsys.readouterr().err.splitlines()
    assert line.startswith('[notify] gave up on a message for route "everything" from ')
    assert line.endswith(": dropped by the operator")
    assert host.run("outbox", "--config", config, "--drop", everything[:10]) == 1  # gone already
    assert host.run("outbox", "--config", config, "--retry") == 0
    [late] = webhooks.messages("mine")
    assert late.startswith("(delayed: from ") and late.endswith("SN5: 0.5000 \u2192 0.9000")
    out, err = capsys.readouterr()
    assert out == f"nothing waits in the outbox {host.state}.outbox.json\n"
    assert err.splitlines()[-1] == '[notify] route "mine": sent 1 message(s), 1 of them delayed'
    assert webhooks.messages("all") == [] and host.run("outbox", "--config", config, "--drop-all", "mine") == 1



def _held(path):
    """Whether another process holds the lock at ``path``."""
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


def test_the_outbox_command_changes_nothing_while_a_watcher_runs(host, capsys):
    baseline(host)
    host.taostats.script(listing(MOVED))
    host.chat.reply(status=502, body=b"Bad Gateway")
    assert host.run("--once") == 1  # the chat's alert waits
    capsys.readouterr()
    lock = f"{host.state}.outbox.json.lock"
    # A watcher in its loop, its first cycle an hour away.
    with subprocess.Popen([sys.executable, "-m", "bittensor_orvane", "--no-snapshot", "--interval", "60"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) as watcher:
        try:
            deadline = time.monotonic() + 20
            while not _held(lock) and watcher.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            assert _held(lock)
            assert host.run("outbox", "--drop-all", "main chat") == 1
            assert capsys.readouterr().err == (f"orvane-watch outbox: a running watcher holds {host.state}.outbox.json; "
                                               "stop it first (systemctl stop orvane-watch), as it would write its own "
                                               "copy back over the change\n")
            assert len(outbox(host)) == 1
            assert host.run("outbox") == 0 and "Owner burn rate changed" in capsys.readouterr().out  # listing is fine
        finally:
            host.pause.touch()
            watcher.wait(timeout=20)
    assert host.run("outbox", "--drop-all", "main chat") == 0
    assert outbox(host) == [] and "dropped by the operator" in capsys.readouterr().err

def test_route_report_reads_what_the_outbox_kept_across_runs(host, webhooks, tmp_path):
    """Each route's last delivery and failure survive in the outbox file, so a
    report made after the watcher ended (or by another process) has them."""
    from bittensor_orvane.notify.outbox import Outbox
    from bittensor_orvane.notify.status import report_of, route_report
    from bittensor_orvane.watcher import config_file

    baseline(host)
    host.taostats.script(listing(MOVED))
    config = routes_config(tmp_path, webhooks)
    webhooks.fail("all", 503)
    before = time.time()
    assert host.run("--once", "--config", config) == 0
    assert route_report() == []  # no watcher runs in this process any more
    routes = config_file.layered(["--config", config], {}).routes
    now = time.time() + 60
    mine, everything = report_of(routes, Outbox(str(host.state) + ".outbox.json"), now)
    assert (mine.name, mine.waiting, mine.oldest_age, mine.last_failure, mine.last_error) == ("mine", 0, None, None, None)
    assert before <= mine.last_delivery <= now and mine.masked_url == f"json://127.0.0.1:{webhooks.port}/m...e"
    assert (everything.name, everything.waiting, everything.last_delivery, everything.last_error) == (
        "everything", 1, None, "HTTP 503")
    assert before <= everything.last_failure <= now and 60 <= everything.oldest_age < 120
    assert everything.destination == routes[1].destination and "127.0.0.1" not in everything.destination


def test_a_cycle_stopped_before_its_save_is_made_again_not_sent_twice(host, webhooks, tmp_path, capsys, monkeypatch):
    """The cycle's messages are in the outbox before the save; when the save
    never happens (here it raises, as a kill would stop it), the state did not
    move on: the next start drops them and the next cycle makes them again,
    so each destination gets the alert once."""
    baseline(host)
    host.taostats.script(listing(MOVED), listing(MOVED))
    config = routes_config(tmp_path, webhooks)
    saved, on_disk = orvane.save_burn_state, []

    def stopped(path, burns, updated_at):
        on_disk.extend(m["pending"] != "" for m in outbox(host))
        raise OSError("stopped here")

    monkeypatch.setattr(orvane, "save_burn_state", stopped)
    assert host.run("--once", "--config", config) == 1
    assert on_disk == [True] * 3  # the chat's alert, "mine"'s and "everything"'s, before the save
    assert webhooks.received == {} and host.chat.posts == []
    monkeypatch.setattr(orvane, "save_burn_state", saved)
    assert host.run("--once", "--config", config) == 0
    assert len(webhooks.messages("mine")) == len(webhooks.messages("all")) == len(host.chat.posts) == 1
    assert outbox(host) == [] and not webhooks.messages("mine")[0].startswith("(delayed")
    assert ("[notify] dropped 3 message(s) of a cycle that was stopped before its save; the next cycle finds its "
            "changes again") in capsys.readouterr().err.splitlines()
