"""A history that never silently falls behind: the look a killed watcher saved
but did not record is recorded at the next start; the recorder follows its
path when the database is moved, deleted or replaced; the write-ahead log
stays small while readers are always active."""

import os
import signal
import sqlite3
import threading

import pytest
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, listing  # noqa: F401

from bittensor_orvane import orvane
from bittensor_orvane.history.catch_up import catch_up
from bittensor_orvane.history.record import Recorder, recording
from bittensor_orvane.history.store import History


def looks(path):
    with History.reader(str(path)) as history:
        return [(look.taken_at, history.look(look.id)) for look in history.looks()]


def test_a_look_saved_but_not_recorded_is_recorded_at_the_next_start(host, capsys, tmp_path, restore_namespace):
    db = tmp_path / "history.sqlite"
    with History.writer(str(db)) as history:
        history.record({"1": "0.1"}, "2025-01-01T00:00:00Z")
    # The watcher dies at the point: its state file saved, its record not made.
    pid = os.fork()
    if pid == 0:
        try:
            save = orvane.save_burn_state

            def save_then_die(path, burns, updated_at):
                save(path, burns, updated_at)
                os.kill(os.getpid(), signal.SIGKILL)

            orvane.save_burn_state = save_then_die
            with recording(orvane, str(db)):
                orvane.save_burn_state(str(host.state), {"1": "0.5", "2": "0.2"}, "2025-01-01T00:10:00Z")
        finally:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
    assert len(looks(db)) == 1
    host.pause.touch()
    for _ in range(2):  # recorded once: the second start finds it there
        assert host.run("--history", str(db)) == 0
    err = capsys.readouterr().err.splitlines()
    assert err == [f"[burn] history caught up: the look of 2025-01-01T00:10:00Z (2 subnets) recorded from the "
                   f"state file {host.state}", "[burn] monitoring paused", "[burn] monitoring paused"]
    assert looks(db) == [("2025-01-01T00:00:00Z", {"1": "0.1"}),
                         ("2025-01-01T00:10:00Z", {"1": "0.5", "2": "0.2"})]
    assert host.taostats.requests == []


def state_of(burn, taken_at=None):
    return '{"owner_burn_rate": {"1": "%s"}%s}' % (burn, f', "updated_at_utc": "{taken_at}"' if taken_at else "")


@pytest.mark.parametrize("state, recorded", [
    pytest.param(state_of("0.5", "2025-01-01T00:00:00Z"), False, id="the last look itself"),
    pytest.param(state_of("0.4", "2024-12-31T00:00:00Z"), False, id="an older look it holds"),
    pytest.param(state_of("0.5", "2024-12-30T00:00:00Z"), False, id="an older look with the last look's burns"),
    pytest.param(state_of("0.6", "2025-01-01T00:00:00Z"), True, id="another look in the same second"),
    pytest.param(state_of("0.6", "2024-12-31T00:00:00Z"), True, id="another look after the clock went back"),
    pytest.param(state_of("0.5"), False, id="no time stamp"),
    pytest.param('{"owner_burn_rate": {"1": 0.5}, "updated_at_utc": "2025-02-01T00:00:00Z"}', False,
                 id="burns that the watcher did not write"),
    pytest.param("{", False, id="no JSON"),
    pytest.param('{"owner_burn_rate": {}, "updated_at_utc": "2025-02-01T00:00:00Z"}', True, id="a newer empty look"),
    pytest.param(state_of("0.5", "2025-02-01T00:00:00Z"), True, id="a newer look that changed nothing"),
])
def test_catch_up_records_a_look_the_watcher_saved_unless_the_history_holds_it(tmp_path, capsys, state, recorded):
    db, path = tmp_path / "history.sqlite", tmp_path / "burns.json"
    with History.writer(str(db)) as history:
        history.record({"1": "0.4"}, "2024-12-31T00:00:00Z")
        history.record({"1": "0.5"}, "2025-01-01T00:00:00Z")
    path.write_text(state)
    for _ in range(2):  # once at most: the next start finds it there
        catch_up(str(db), str(path))
    assert len(looks(db)) == 2 + recorded
    assert bool(capsys.readouterr().err) is recorded


def test_catch_up_into_a_broken_database_is_one_line(tmp_path, capsys):
    db, path = tmp_path / "history.sqlite", tmp_path / "burns.json"
    db.write_bytes(b"not a database" * 100)
    path.write_text('{"owner_burn_rate": {"1": "0.5"}, "updated_at_utc": "2025-02-01T00:00:00Z"}')
    assert catch_up(str(db), str(path)) is False
    assert capsys.readouterr().err == f"[burn] history failed: HistoryError: {db} is not a history database (file is not a database)\n"


def move_away(db):
    os.rename(db, f"{db}.old")


def delete(db):
    os.unlink(db)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(f"{db}{suffix}"):
            os.unlink(f"{db}{suffix}")


def replace_with_a_copy(db):
    with sqlite3.connect(db) as source, sqlite3.connect(f"{db}.new") as copy:
        source.backup(copy)
    os.replace(f"{db}.new", db)


@pytest.mark.parametrize("change, line, kept", [
    (move_away, "was deleted or moved away; a new database is made there", 0),
    (delete, "was deleted or moved away; a new database is made there", 0),
    (replace_with_a_copy, "was replaced; recording goes on into the file now there", 1),
])
def test_the_recorder_follows_its_path(tmp_path, capsys, change, line, kept):
    db = str(tmp_path / "history.sqlite")
    recorder = Recorder(db)
    try:
        recorder.record({"1": "0.1"}, "2025-01-01T00:00:00Z")
        change(db)
        recorder.record({"1": "0.2"}, "2025-01-01T00:10:00Z")
        recorder.record({"1": "0.3"}, "2025-01-01T00:20:00Z")
    finally:
        recorder.close()
    assert capsys.readouterr().err == f"[burn] history reopened: {db} {line}\n"  # once, not at every look
    assert [burns["1"] for _, burns in looks(db)] == ["0.1"] * kept + ["0.2", "0.3"]
    assert (recorder.recorded, recorder.failed) == (3, 0)


def test_the_log_stays_small_while_readers_are_always_active(tmp_path):
    db = str(tmp_path / "history.sqlite")
    stop = threading.Event()

    def overlapping_readers():
        # Two readers taking turns so that one of them is always inside a
        # read transaction: SQLite's own checkpoints never catch up then.
        readers = [sqlite3.connect(f"file:{db}?mode=ro", uri=True, isolation_level=None) for _ in range(2)]
        readers[0].execute("BEGIN")
        readers[0].execute("SELECT count(*) FROM look").fetchone()
        turn = 1
        while not stop.is_set():
            readers[turn].execute("BEGIN")
            readers[turn].execute("SELECT count(*) FROM look").fetchone()
            readers[1 - turn].execute("COMMIT")
            turn = 1 - turn
        readers[1 - turn].execute("COMMIT")
        for reader in readers:
            reader.close()

    recorder = Recorder(db)
    recorder.record({str(n): "0" for n in range(256)}, "2025-01-01T00:00:00Z")
    thread = threading.Thread(target=overlapping_readers)
    thread.start()
    largest = 0
    try:
        for look in range(1, 200):
            recorder.record({str(n): str(look) for n in range(256)}, f"2025-01-01T{look // 60:02d}:{look % 60:02d}:00Z")
            largest = max(largest, os.path.getsize(f"{db}-wal"))
    finally:
        stop.set()
        thread.join()
        recorder.close()
    assert recorder.failed == 0
    # Every look rewrites every subnet's row (about 90 KB of log): without our
    # checkpoints the log grows to many megabytes here. With them it holds one
    # look, or a few on a loaded machine, where a checkpoint that waited out the
    # busy time-out is tried again after the next look.
    assert largest < 1024 * 1024
