"""The routes' parts on their own: texts cut to a service's limit, the
outbox's file, and the redaction of a route's URL."""

import json
import os
import random
import signal
import stat
import time
from datetime import datetime, timezone

import pytest

from bittensor_orvane import orvane
from bittensor_orvane.notify import texts
from bittensor_orvane.shared import message_parts
from bittensor_orvane.notify.outbox import Message, Outbox
from bittensor_orvane.notify.routes import url_secrets
from bittensor_orvane.shared.log import one_line

STAMP = "2026-12-15T08:30:00Z"


def body_lines(part):
    """A part's lines after its header, without its number."""
    lines = part.split("\n")
    if lines[0].startswith("("):
        lines = lines[1:]
    return lines[lines.index("") + 1:]


@pytest.mark.parametrize("limit", [150, 300, 1000])
def test_an_alert_is_cut_within_the_limit_with_nothing_lost(limit):
    changes = [(str(n), "0.1", f"0.{n + 2}") for n in range(60)]
    text = orvane.format_burn_alert(changes, STAMP)
    parts = message_parts.parts(orvane, text, limit)
    assert len(parts) > 1
    for i, part in enumerate(parts, 1):
        assert part.startswith(f"({i}/{len(parts)})\nOwner burn rate changed\n{STAMP} UTC\n\nSN")
        assert len(texts.late(part, STAMP)) <= limit  # room for the late mark too
    assert [line for part in parts for line in body_lines(part)] == text.split("\n")[3:]


def test_a_line_longer_than_a_part_is_broken_not_dropped():
    """A burn text from taostats can be any length; a part over the service's
    limit would be refused again and again."""
    changes = [("1", "0.1", "0.2"), ("2", "0.1", "x" * 5000), ("3", "0.1", "0.3")]
    text = orvane.format_burn_alert(changes, STAMP)
    parts = message_parts.parts(orvane, text, 2000)
    assert all(len(texts.late(part, STAMP)) <= 2000 for part in parts)
    assert "".join(line for part in parts for line in body_lines(part)) == "".join(text.split("\n")[3:])
    assert body_lines(parts[0])[0] == "SN1: 0.1000 \u2192 0.2000" and body_lines(parts[-1])[-1] == "SN3: 0.1000 \u2192 0.3000"


def test_a_snapshot_and_a_notice_are_cut_the_same_way():
    rows = [{"netuid": n, "incentive_burn": 0.5} for n in range(50)]
    text = orvane.format_burn_snapshot(rows, STAMP)
    parts = message_parts.parts(orvane, text, 300)
    assert all(p.split("\n")[1:4] == ["Subnet owner burn rates (startup)", f"{STAMP} UTC", "50 subnets"] for p in parts)
    assert [line for part in parts for line in body_lines(part)] == text.split("\n")[4:]


def test_a_short_text_is_the_modules_text_unchanged():
    text = orvane.format_burn_alert([("5", "0.5", "0.9")], STAMP)
    assert message_parts.parts(orvane, text, 2000) == [text]


def test_listing_lines_in_netuid_order():
    prev = {"1": "0.1", "12": "0.45", "3": "0.2"}
    current = {"1": "0.1", "129": "0", "3": "0.2", "2": "1"}
    assert [line for _, line in texts.listing_lines(orvane, prev, current)] == [
        "New in the listing: SN2, burn 1.0000", "Left the listing: SN12, last burn 0.4500",
        "New in the listing: SN129, burn 0.0000"]


@pytest.mark.parametrize("url, token", [
    ("json://127.0.0.1:8080/hook/s3cr3t-hook-token", "s3cr3t-hook-token"),
    ("discord://1234567890/abcdefTOKENxyz", "abcdefTOKENxyz"),
    ("tgram://123456789:ABCdefSECRETtoken/12345678", "ABCdefSECRETtoken"),
    ("mailto://user:pa%24%24word99@example.com", "pa$$word99"),
    ("ntfy://ntfy.example.com/private-topic?token=tk_abcdef123", "tk_abcdef123"),
])
def test_no_piece_of_a_route_url_survives_redaction(url, token):
    """A peer that echoes the URL, or only its token (percent-decoded), in an error."""
    echoed = f"HTTP 403 for {url}: token {token} is not allowed; at 127.0.0.1:8080 / example.com"
    line = one_line(echoed, url_secrets(url))
    assert token not in line and url not in line
    assert "127.0.0.1:8080" in line and "example.com" in line  # host names stay readable


def test_outbox_caps_each_destination_and_says_so(tmp_path):
    lines = []
    box = Outbox(str(tmp_path / "o.json"), cap=3, log=lines.append)
    box.add([Message("d-ops", f"m{i}", STAMP, route="ops") for i in range(5)] + [Message("", "main", STAMP)])
    assert [m.text for m in box.waiting("d-ops")] == ["m2", "m3", "m4"] and len(box.waiting("")) == 1
    assert lines == [f'outbox full for route "ops" (3 messages): dropped the oldest, from {STAMP}'] * 2
    again = Outbox(str(tmp_path / "o.json"))
    assert [m.text for m in again.waiting("d-ops")] == ["m2", "m3", "m4"]
    assert os.stat(tmp_path / "o.json").st_mode & 0o777 == 0o600


@pytest.mark.parametrize("text", ["SN7 0.5000 \u2192 0.6000 \U0001f525", "SN7 \ud800 \u2192 0.6000"],
                         ids=["beyond ASCII", "a lone surrogate from a JSON reply"])
def test_the_outbox_keeps_any_text_exactly(tmp_path, text):
    Outbox(str(tmp_path / "o.json")).add([Message("ops", text, STAMP)])
    assert [m.text for m in Outbox(str(tmp_path / "o.json")).waiting("ops")] == [text]


GOOD = {"to": "d-ops", "text": "kept", "made": STAMP, "id": "g" * 32, "tries": 1, "route": "ops"}


@pytest.mark.parametrize("content, aside, skipped", [
    (b"{not json", "JSONDecodeError", 0),
    (b'{"messages": 5}', '"messages" is no array', 0),
    (b'{"messages": null}', '"messages" is no array', 0),
    (b"[]", "no JSON object", 0),
    (b'{"messages": []}\xff', "UnicodeDecodeError", 0),
    (b"[" * 100_000 + b"]" * 100_000, "nested too deeply", 0),
    (json.dumps({"version": 2, "messages": [GOOD, {**GOOD, "id": "t", "tries": 1e400}]}).encode(), None, 1),
    (json.dumps({"version": 2, "messages": [GOOD, {**GOOD, "text": None}, 7, {**GOOD, "tries": -1}]}).encode(),
     None, 3),
], ids=["not JSON", "messages a number", "messages null", "an array", "not UTF-8", "nested", "tries 1e400",
        "entries of the wrong shape"])
def test_a_damaged_outbox_is_moved_aside_and_a_malformed_entry_skipped(tmp_path, content, aside, skipped):
    """Never a crash at start, never a message thrown away unseen: the damaged
    file is kept whole beside, the good entries of a readable one stay."""
    path = tmp_path / "o.json"
    path.write_bytes(content)
    lines = []
    box = Outbox(str(path), log=lines.append)
    if aside:
        [moved] = tmp_path.glob("o.json.corrupt-*")
        assert moved.read_bytes() == content and not path.exists() and box.messages == []
        assert lines == [f"the outbox {path} cannot be read ({lines[0].split('(', 1)[1].rsplit(');', 1)[0]}); "
                         f"moved aside to {moved}, a new one is started"] and aside in lines[0]
    else:
        assert [m.text for m in box.messages] == ["kept"] and len(lines) == skipped
        assert all(line.startswith(f"the outbox {path}: entry ") and "malformed" in line for line in lines)
        box.add([Message("d-ops", "new", STAMP)])  # the good entry survives the next write
        assert [m.text for m in Outbox(str(path)).waiting("d-ops")] == ["kept", "new"]


def test_an_outbox_too_large_is_moved_aside_unread(tmp_path, monkeypatch):
    from bittensor_orvane.notify import outbox

    monkeypatch.setattr(outbox, "MAX_BYTES", 1000)
    (tmp_path / "o.json").write_text(json.dumps({"version": 2, "messages": [GOOD] * 20}))
    lines = []
    assert Outbox(str(tmp_path / "o.json"), log=lines.append).messages == []
    assert "more than the 1,000 allowed" in lines[0] and len(list(tmp_path.glob("o.json.corrupt-*"))) == 1


def test_an_outbox_of_the_first_format_is_migrated_by_route_name(tmp_path):
    """Written when messages were kept by route name: taken over by the route
    of that name in today's configuration; a name no route has any more is
    given up, not handed to another route."""
    old = [{"to": "ops", "text": "for ops", "made": STAMP, "id": "a" * 32, "tries": 2},
           {"to": "", "text": "for the chat", "made": STAMP, "id": "b" * 32},
           {"to": "gone", "text": "for a removed route", "made": STAMP, "id": "c" * 32},
           {"to": "gone", "text": "and another", "made": STAMP, "id": "d" * 32}]
    (tmp_path / "o.json").write_text(json.dumps({"messages": old}))
    box = Outbox(str(tmp_path / "o.json"), names={"ops": "d-ops"})
    assert [(m.to, m.route, m.tries) for m in box.messages] == [("d-ops", "ops", 2), ("", "", 0),
                                                                ("gone:gone", "gone", 0), ("gone:gone", "gone", 0)]
    lines = []
    box._log = lines.append
    box.expire({"", "d-ops"}, now=datetime(2026, 12, 15, 9, tzinfo=timezone.utc))
    assert lines == [f'gave up on 2 messages for route "gone" from {STAMP} on: no such route is configured any more']
    box.flush()
    saved = json.loads((tmp_path / "o.json").read_text())
    assert saved["version"] == 2 and [m["to"] for m in saved["messages"]] == ["d-ops", ""]


def test_a_kill_during_a_write_leaves_a_whole_outbox(tmp_path):
    """A child rewrites the outbox, a small one and a large one in turn, and is
    killed at random moments once its first write is on disk: each time the
    file is one whole outbox, the old or the new. A kill that landed inside a
    write leaves its temporary file; kills go on until enough did."""
    path = str(tmp_path / "o.json")
    small = [Message("d-ops", "s", STAMP, id="s")]
    large = [Message("d-ops", "x" * 20000 + str(n), STAMP, id=str(n)) for n in range(20)]
    rng = random.Random(9)
    landed = rounds = 0
    while landed < 8 and rounds < 200:
        rounds += 1
        ready, told = os.pipe()
        pid = os.fork()
        if pid == 0:  # the child: write until killed
            try:
                box = Outbox(path, cap=10**6)
                box.messages = list(small)
                box._changed()
                box.flush()
                os.write(told, b"1")
                while True:
                    for messages in (large, small):
                        box.messages = list(messages)
                        box._changed()
                        box.flush()
            finally:
                os._exit(1)
        os.close(told)
        assert os.read(ready, 1) == b"1"  # the file exists: every kill from here on counts
        os.close(ready)
        time.sleep(rng.uniform(0.0, 0.01))
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        with open(path) as f:
            texts_now = [m["text"] for m in json.load(f)["messages"]]
        assert texts_now in ([m.text for m in small], [m.text for m in large])
        leftovers = list(tmp_path.glob("o.json.*.tmp"))
        assert len(leftovers) <= 1
        landed += len(leftovers)
        for leftover in leftovers:
            leftover.unlink()
    assert landed >= 8, f"only {landed} of {rounds} kills landed inside a write"


def test_an_outbox_write_is_flushed_before_its_rename_and_the_directory_after(tmp_path, monkeypatch):
    """What a power cut needs: the new file's bytes on disk before it takes
    the old one's name, and the rename itself on disk after."""
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        kind = "directory" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
        events.append(("fsync", kind, os.fstat(fd).st_ino))
        real_fsync(fd)

    def replace(source, target):
        events.append(("rename", os.stat(source).st_ino))
        real_replace(source, target)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    Outbox(str(tmp_path / "o.json")).add([Message("d-ops", "m", STAMP)])
    written = os.stat(tmp_path / "o.json").st_ino
    expected = [("fsync", "file", written), ("rename", written), ("fsync", "directory", os.stat(tmp_path).st_ino)]
    assert events == expected
