"""Recording looks through real watch cycles: a loopback taostats, a loopback
Telegram, the real module, a real state file and a real database."""

import io
import json
import pathlib
import sqlite3
import subprocess
import sys

import pytest
from history_faults import refuse_burn_rows
from taostats_server import Reply, scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401

from bittensor_orvane import orvane
from bittensor_orvane.history.record import Recorder, recording
from bittensor_orvane.history.store import History

KEY = "test-key-123"
TOKEN = "123456:secret-token"
CHAT = "-1001"
ROOT = pathlib.Path(__file__).resolve().parents[1]

BASE = {0: 0.0, 1: 0.18, 2: 1, 12: "0.5"}
MOVED = {0: 0.0, 1: 0.25, 12: "n/a", 40: 0.9}  # 1 and 12 move, 2 leaves, 40 is new


def listing(burns):
    return Reply.json({"data": [{"netuid": n, "name": f"sn{n}", "incentive_burn": b} for n, b in burns.items()]})


@pytest.fixture
def watcher(taostats_server, telegram, monkeypatch, tmp_path, restore_namespace):
    monkeypatch.setenv("TAOSTATS_API_KEY", KEY)

    class Watcher:
        taostats = taostats_server
        state = tmp_path / "state.json"
        db = tmp_path / "history.db"
        common = dict(state_path=str(state), burn_token=TOKEN, burn_chat_id=CHAT)

        def snapshot(self):
            return orvane.run_burn_startup_snapshot(**self.common)

        def cycle(self):
            return orvane.run_orvane_once(threshold=0.01, **self.common)

        def saved(self):
            stored = json.loads(self.state.read_text())
            return stored["owner_burn_rate"], stored["updated_at_utc"]

        def recorded(self):
            with History.reader(str(self.db)) as history:
                return [(history.look(look.id), look.taken_at) for look in history.looks()]

    return Watcher()


def test_every_look_is_recorded_as_the_state_file_held_it(watcher, capsys):
    watcher.taostats.script(listing(BASE), listing(BASE), listing(MOVED))
    original = orvane.save_burn_state
    saved = []
    with recording(orvane, str(watcher.db)) as recorder:
        assert orvane.save_burn_state is not original
        for step in (watcher.snapshot, watcher.cycle, watcher.cycle):
            assert step() == 0
            saved.append(watcher.saved())
    assert orvane.save_burn_state is original
    assert (recorder.recorded, recorder.failed) == (3, 0)
    assert capsys.readouterr().err == "[burn] startup snapshot sent (4 subnets)\n[burn] alert sent (2 subnet(s))\n"
    assert watcher.recorded() == saved
    with History.reader(str(watcher.db)) as history:
        assert [(c.look_id, c.netuid, c.old, c.new) for c in history.changes()] == [
            (3, "1", "0.18", "0.25"), (3, "2", "1", None), (3, "12", "0.5", "n/a"), (3, "40", None, "0.9")]
    with sqlite3.connect(watcher.db) as db:  # the quiet cycle stored a look and no burn
        assert db.execute("SELECT count(*) FROM burn").fetchone()[0] == 4 + 4


def missing_directory(watcher):
    path = watcher.db.parent / "missing" / "history.db"
    return path, 5.0, lambda: None, path.parent.mkdir


def locked_by_another_writer(watcher):
    locker = sqlite3.connect(watcher.db, isolation_level=None)

    def mend():
        locker.execute("ROLLBACK")
        locker.close()

    return watcher.db, 0.1, lambda: locker.execute("BEGIN IMMEDIATE"), mend


@pytest.mark.parametrize("breakage, line, snapshot_lost", [
    (missing_directory, "[burn] history failed: OperationalError: unable to open database file\n", True),
    (locked_by_another_writer, "[burn] history failed: OperationalError: database is locked\n", False),
])
def test_a_failed_record_costs_one_line_and_the_next_look_records(watcher, capsys, breakage, line, snapshot_lost):
    watcher.taostats.script(listing(BASE), listing(MOVED), listing(BASE))
    path, busy_timeout, break_, mend = breakage(watcher)
    with recording(orvane, str(path), secrets=[TOKEN], busy_timeout=busy_timeout) as recorder:
        assert watcher.snapshot() == 0
        first = watcher.saved()
        break_()
        assert watcher.cycle() == 0  # the moves are saved and alerted all the same
        assert watcher.saved()[0] == {"0": "0", "1": "0.25", "12": "n/a", "40": "0.9"}
        mend()
        assert watcher.cycle() == 0
        last = watcher.saved()
    # A look is recorded inside the save, so its line comes before the module's.
    assert capsys.readouterr().err == (
        (line if snapshot_lost else "") + "[burn] startup snapshot sent (4 subnets)\n"
        + line + "[burn] alert sent (2 subnet(s))\n"
        + "[burn] alert sent (2 subnet(s))\n")
    assert (recorder.recorded, recorder.failed) == (2 - snapshot_lost, 1 + snapshot_lost)
    # The lost looks leave no trace; the one after them rebuilds exactly,
    # though it moved back to what was stored before the lost one.
    watcher.db = path
    assert watcher.recorded() == ([] if snapshot_lost else [first]) + [last]
    assert first[0] == last[0]


def test_after_a_failure_the_next_look_goes_to_the_database_now_at_the_path(tmp_path):
    path = tmp_path / "history.db"
    out = io.StringIO()
    recorder = Recorder(str(path), secrets=[TOKEN], stream=out)
    recorder.record({"1": "0.5"}, "2025-03-01T00:00:00Z")
    lift = refuse_burn_rows(str(path), f"refused for {TOKEN}")
    recorder.record({"1": "0.6"}, "2025-03-01T00:10:00Z")
    assert out.getvalue() == "[burn] history failed: IntegrityError: refused for ***\n"
    lift()
    # Moved aside after the failure (to look at it, say): a new database
    # takes its place, and the next look is recorded there.
    path.rename(tmp_path / "moved-aside.db")
    recorder.record({"1": "0.7"}, "2025-03-01T00:20:00Z")
    recorder.close()
    assert (recorder.recorded, recorder.failed) == (2, 1)
    with History.reader(str(path)) as history:
        assert [(history.look(look.id), look.taken_at) for look in history.looks()] == [
            ({"1": "0.7"}, "2025-03-01T00:20:00Z")]


def test_a_failed_save_is_not_recorded(watcher, tmp_path):
    watcher.taostats.script(listing(BASE))
    watcher.common["state_path"] = str(tmp_path / "missing" / "state.json")
    with recording(orvane, str(watcher.db)), pytest.raises(FileNotFoundError):
        watcher.snapshot()
    assert not watcher.db.exists()


TWO_WRITERS = """
import sys
from bittensor_orvane.history.record import Recorder

path, tag = sys.argv[1], sys.argv[2]
recorder = Recorder(path, busy_timeout=20)
for i in range(60):
    recorder.record({str(n): f"{tag}{(i * n) % 5}" for n in range(64)}, f"{tag}{i:03d}")
recorder.close()
sys.exit(recorder.failed)
"""


def test_two_recorders_on_one_database_take_turns(tmp_path):
    path = str(tmp_path / "history.db")
    writers = [subprocess.Popen([sys.executable, "-c", TWO_WRITERS, path, tag], cwd=ROOT,
                                stderr=subprocess.PIPE, text=True) for tag in "ab"]
    try:
        errors = [writer.communicate(timeout=60)[1] for writer in writers]
    finally:
        for writer in writers:
            writer.kill()
    assert [writer.returncode for writer in writers] == [0, 0], errors
    with History.reader(path) as history:
        looks = history.looks()
        assert sorted(look.taken_at for look in looks) == [f"{t}{i:03d}" for t in "ab" for i in range(60)]
        for look in looks:
            tag, i = look.taken_at[0], int(look.taken_at[1:])
            assert history.look(look.id) == {str(n): f"{tag}{(i * n) % 5}" for n in range(64)}
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_look_that_is_no_burn_map_is_refused_in_one_line(tmp_path, capsys):
    recorder = Recorder(str(tmp_path / "h.db"))
    recorder.record({"1": "0.5"}, "2025-01-02T03:04:05Z")
    recorder.record({"1": 0.5}, "2025-01-02T03:14:05Z")  # not what a state file holds
    recorder.close()
    assert capsys.readouterr().err == "[burn] history failed: TypeError: a burn map holds texts only, not str: float\n"
    with History.reader(str(tmp_path / "h.db")) as history:
        assert history.look(1) == {"1": "0.5"} and history.last_look().id == 1
        assert list(history.changes()) == []  # the baseline is no change
