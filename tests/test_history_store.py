"""The history database on its own: exact rebuilds, compact rows, the read API
and the files it refuses."""

import dataclasses
import os
import sqlite3

import pytest

from history_faults import refuse_burn_rows
from sqlite_race import meanwhile

from bittensor_orvane.history.store import (
    Change,
    History,
    HistoryError,
    Look,
    RouteStatus,
    SubnetNow,
)

# Looks that exercise what a burn map can do between two saves.
LOOKS = [
    ({"1": "0.18", "2": "1", "12": "0.5"}, "2025-03-01T00:00:00Z"),
    ({"1": "0.18", "2": "1", "12": "0.5"}, "2025-03-01T00:10:00Z"),  # quiet
    ({"1": "0.25", "2": "1", "12": "0.5", "40": "0.9"}, "2025-03-02T08:00:00Z"),  # a move, a newcomer
    ({"1": "0.25", "12": "0.5", "40": "0.9"}, "2025-03-03T12:30:00Z"),  # 2 leaves
    ({"1": "0.250", "2": "1", "12": "n/a", "40": "0.9"}, "2025-03-04T00:00:00Z"),  # text-only move, 2 back
    ({}, "2025-03-05T00:00:00Z"),  # an empty listing saved
    ({"07": "0.1", " 7": "0.2", "x": "\u00e9", "1": "0.25"}, "2025-03-06T00:00:00Z"),  # odd netuid texts
]


def burn_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT count(*) FROM burn").fetchone()[0]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        ids = [history.record(burns, taken_at) for burns, taken_at in LOOKS]
    assert ids == list(range(1, len(LOOKS) + 1))
    return path


def test_every_look_rebuilds_exactly_from_compact_rows(db):
    with History.reader(db) as history:
        assert [(history.look(look.id), look.taken_at) for look in history.looks()] == LOOKS
        assert [look.subnets for look in history.looks()] == [len(burns) for burns, _ in LOOKS]
        assert history.look(99) == {}
    # first look 3, quiet 0, move and newcomer 2, one leaves 1, text move, n/a and return 3, all leave 4,
    # three new and one back 4
    assert burn_rows(db) == 3 + 0 + 2 + 1 + 3 + 4 + 4


def test_changes_newest_first_and_filtered(db):
    with History.reader(db) as history:
        changes = list(history.changes())
        assert changes[0] == Change(7, "2025-03-06T00:00:00Z", "1", None, "0.25")
        assert [(c.look_id, c.netuid) for c in changes] == [
            (7, "1"), (7, " 7"), (7, "07"), (7, "x"),
            (6, "1"), (6, "2"), (6, "12"), (6, "40"),
            (5, "1"), (5, "2"), (5, "12"),
            (4, "2"),
            (3, "1"), (3, "40"),
        ]
        assert list(history.changes(netuids=["2"], since="2025-03-03T12:30:00Z", until="2025-03-04T00:00:00Z")) == [
            Change(5, "2025-03-04T00:00:00Z", "2", None, "1"),
            Change(4, "2025-03-03T12:30:00Z", "2", "1", None),
        ]
        assert list(history.changes(netuids=["99"])) == []
        assert history.netuids([7, 12, 99]) == [" 7", "07", "12"]


def test_reads_for_an_overview_page(db):
    with History.reader(db) as history:
        assert history.last_look() == Look(7, "2025-03-06T00:00:00Z", 4)
        assert history.last_look(until="2025-03-02T23:59:59Z") == Look(3, "2025-03-02T08:00:00Z", 4)
        assert history.burn_at("2025-03-03T23:00:00Z") == LOOKS[3][0]
        assert history.burn_at("2025-02-28T00:00:00Z") == {}
        latest = history.latest()
        assert latest[:3] == [
            SubnetNow("1", 1, "0.25", "2025-03-06T00:00:00Z"),
            SubnetNow("2", 2, None, "2025-03-05T00:00:00Z"),
            SubnetNow(" 7", 7, "0.2", "2025-03-06T00:00:00Z"),
        ]
        assert [s.netuid for s in latest] == ["1", "2", " 7", "07", "12", "40", "x"]
        assert history.series("12") == [
            ("2025-03-01T00:00:00Z", "0.5"), ("2025-03-04T00:00:00Z", "n/a"), ("2025-03-05T00:00:00Z", None)]
        # The step in force at the start of a window is stamped with the window's start.
        assert history.series("1", since="2025-03-02T00:00:00Z", until="2025-03-04T00:00:00Z") == [
            ("2025-03-02T00:00:00Z", "0.18"), ("2025-03-02T08:00:00Z", "0.25"), ("2025-03-04T00:00:00Z", "0.250")]


def test_a_record_failing_inside_its_transaction_stores_nothing(tmp_path):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        history.record({"1": "0.5"}, "2025-03-01T00:00:00Z")
        lift = refuse_burn_rows(path, "disk full")
        with pytest.raises(sqlite3.IntegrityError, match="disk full"):
            history.record({"1": "0.6", "2": "0.1"}, "2025-03-01T00:10:00Z")
        lift()
        history.record({"1": "0.7"}, "2025-03-01T00:20:00Z")  # the same connection goes on
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT taken_at FROM look ORDER BY id").fetchall() == [
            ("2025-03-01T00:00:00Z",), ("2025-03-01T00:20:00Z",)]
        assert db.execute("SELECT netuid FROM subnet").fetchall() == [("1",)]


def test_a_look_lost_between_two_writers_does_not_spoil_the_next(tmp_path):
    path = str(tmp_path / "history.db")
    first, second = History.writer(path), History.writer(path)
    try:
        first.record({"1": "0.1", "2": "0.2"}, "t1")
        with pytest.raises(TypeError):  # a refused look leaves nothing behind
            first.record({"1": "0.5", "2": 0.3}, "t2")
        second.record({"1": "0.5", "3": "0.3"}, "t3")
        # first must compare with what second stored, not with its own last look.
        first.record({"1": "0.5", "2": "0.2"}, "t4")
    finally:
        first.close()
        second.close()
    with History.reader(path) as history:
        assert [(history.look(look.id), look.taken_at) for look in history.looks()] == [
            ({"1": "0.1", "2": "0.2"}, "t1"), ({"1": "0.5", "3": "0.3"}, "t3"), ({"1": "0.5", "2": "0.2"}, "t4")]


@pytest.mark.parametrize("at", range(5))
def test_a_writer_opening_while_another_creates_the_file_takes_it_as_history(tmp_path, at):
    """The other writer creates the schema as the first one's statement number
    ``at`` starts: anywhere before the first one holds the write lock."""
    path = str(tmp_path / "history.db")
    with meanwhile(at, lambda: History.writer(path, busy_timeout=0).close()) as (seen, done):
        with History.writer(path) as history:
            history.record({"1": "0.5"}, "t1")
    assert done, seen
    with History.reader(path) as history:
        assert [history.look(look.id) for look in history.looks()] == [{"1": "0.5"}]


def foreign_database(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE notes (text TEXT)")


def junk_file(path):
    with open(path, "wb") as f:
        f.write(b"not sqlite at all" * 100)


def newer_schema(path):
    History.writer(path).close()
    with sqlite3.connect(path) as db:
        db.execute("PRAGMA user_version=3")


@pytest.mark.parametrize("make, message", [
    (None, "no history database at"),
    (junk_file, "is not a history database \\(file is not a database\\)"),
    (lambda path: sqlite3.connect(path).close(), "is not a history database"),
    (foreign_database, "is not a history database"),
    (newer_schema, "has history schema 3; this version reads 1 to 2"),
])
def test_reader_refuses_what_is_no_history(tmp_path, make, message):
    path = str(tmp_path / "h.db")
    if make:
        make(path)
    with pytest.raises(HistoryError, match=message):
        History.reader(path)


@pytest.mark.parametrize(("make", "kind"), [(os.mkfifo, "a FIFO"), (os.mkdir, "a directory")])
@pytest.mark.parametrize("opener", [History.reader, History.writer])
def test_a_path_that_is_no_regular_file_is_refused_at_once(tmp_path, make, kind, opener):
    """SQLite would wait for ever for a writer at the other end of a FIFO."""
    path = str(tmp_path / "h.db")
    make(path)
    with pytest.raises(HistoryError, match=f"^history database {path} is {kind}, not a regular file$"):
        opener(path)


@pytest.mark.parametrize("make", [junk_file, foreign_database, newer_schema])
def test_writer_leaves_other_files_as_they_were(tmp_path, make):
    path = tmp_path / "h.db"
    make(str(path))
    before = path.read_bytes()
    with pytest.raises(HistoryError, match="is not a history database|has history schema 3"):
        History.writer(str(path))
    assert path.read_bytes() == before


def test_time_filters_hold_when_the_clock_went_back(tmp_path):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        for burn, taken_at in [("0", "T10"), ("1", "T11"), ("2", "T09"), ("3", "T12"), ("4", "T08")]:
            history.record({"5": burn}, taken_at)
    with History.reader(path) as history:
        assert [(c.taken_at, c.new) for c in history.changes(since="T095", until="T115")] == [("T11", "1")]
        assert [(c.taken_at, c.new) for c in history.changes(since="T09")] == [("T12", "3"), ("T09", "2"), ("T11", "1")]
        assert history.burn_at("T115") == {"5": "4"}  # the last look recorded with a time up to then


@pytest.mark.parametrize("since, until", [
    (None, None), ("2025-03-02T08:00:00Z", None), ("2025-03-03T00:00:00Z", "2025-03-05T00:00:00Z"), ("2025-03-07", None)])
def test_steps_from_burn_at_rebuild_every_look(db, since, until):
    with History.reader(db) as history:
        assert history.first_look() == Look(1, "2025-03-01T00:00:00Z", 3)
        looks = history.looks(since, until)
        steps = list(history.steps(since, until))
        assert {step[0] for step in steps} <= {look.id for look in looks}
        burns = history.burn_at(since) if since else {}
        for look in looks:
            for look_id, taken_at, netuid, burn in steps:
                if look_id == look.id:
                    assert taken_at == look.taken_at
                    if burn is None:
                        del burns[netuid]
                    else:
                        burns[netuid] = burn
            assert burns == history.look(look.id)


def test_a_snapshot_does_not_see_a_look_recorded_meanwhile(db):
    with History.reader(db) as history, History.writer(db) as writer:
        with history.snapshot():
            before = history.last_look()
            writer.record({"1": "0.5"}, "2025-03-07T00:00:00Z")
            assert history.last_look() == before and list(history.steps("2025-03-07T00:00:00Z")) == []
        assert history.last_look() == Look(8, "2025-03-07T00:00:00Z", 1)
    with History.writer(str(db) + ".new") as empty:
        assert empty.first_look() is None and list(empty.steps()) == []


def test_a_lone_surrogate_is_stored_as_the_alert_posts_it(tmp_path):
    # A JSON reply can carry "\ud800", which has no UTF-8 form: the look is
    # still recorded, that character as U+FFFD, and the same text next time is
    # no change.
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        for taken_at in ("2025-03-01T00:00:00Z", "2025-03-01T00:10:00Z"):
            history.record({"1": "0.5\ud800", "2\udfff": "0.1"}, taken_at)
    with History.reader(path) as history:
        assert [history.look(look.id) for look in history.looks()] == [{"1": "0.5\ufffd", "2\ufffd": "0.1"}] * 2
        assert list(history.changes()) == []
    assert burn_rows(path) == 2


HOSTILE = "<b>\"'&\x1b\u2028"
ROUTES = [
    RouteStatus("ops", "json://h.../o...s", "d-ops", 2, 1_741_000_000.0, 1_740_990_000.5, 1_741_000_600.0,
                "HTTP 502"),
    RouteStatus(HOSTILE, f"discord://{HOSTILE}/", "d-odd", 0, None, None, None, None),
]


def route_rows(path):
    with History.reader(path) as history:
        return history.routes()


def test_route_status_holds_the_last_report_only(tmp_path):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        assert history.record_routes(ROUTES) == 2
        assert route_rows(path) == ROUTES
        assert history.record_routes(ROUTES) == 0  # a quiet cycle writes nothing
        # Delivered at last, the order changed, "ops" gone from the configuration, a new route.
        delivered = RouteStatus(HOSTILE, f"discord://{HOSTILE}/", "d-odd", 0, None, 1_741_001_000.0, None, None)
        new = RouteStatus("new", "ntfy://n...w", "d-new", 1, 1_741_001_000.0, None, 1_741_001_000.0, "timed out")
        assert history.record_routes([new, delivered]) == 3
        assert route_rows(path) == [new, delivered]
        assert history.record_routes([]) == 2
        assert route_rows(path) == []


def test_a_route_status_is_stored_safely_or_refused_whole(tmp_path):
    path = str(tmp_path / "history.db")
    odd = RouteStatus("r\ud800", "json://x", "d", 1, float("nan"), float("inf"), -1.5, "e\udfff" + "x" * 9000)
    with History.writer(path) as history:
        history.record_routes(ROUTES)
        history.record_routes([odd])
        [stored] = route_rows(path)
        assert stored == RouteStatus("r\ufffd", "json://x", "d", 1, None, None, -1.5, ("e\ufffd" + "x" * 9000)[:500])
        for bad in (dataclasses.replace(odd, waiting=-1), dataclasses.replace(odd, waiting=1.5),
                    dataclasses.replace(odd, name=None)):
            with pytest.raises((TypeError, ValueError)):
                history.record_routes([ROUTES[0], bad])
        assert route_rows(path) == [stored]


def as_schema_1(path):
    """The file as the first schema left it: no route status, user_version 1."""
    with History.writer(path) as history:
        for burns, taken_at in LOOKS:
            history.record(burns, taken_at)
    db = sqlite3.connect(path)
    try:
        db.execute("DROP TABLE route_status")
        db.execute("PRAGMA user_version=1")
    finally:
        db.close()


def test_a_schema_1_database_reads_as_it_was_and_is_moved_on_by_a_writer(tmp_path):
    path = str(tmp_path / "history.db")
    as_schema_1(path)
    before = open(path, "rb").read()
    with History.reader(path) as old:
        assert old.routes() == [] and len(old.looks()) == len(LOOKS)
    assert open(path, "rb").read() == before  # a reader changes nothing
    with History.reader(path) as old:
        with History.writer(path) as history:  # a reader keeps working while the writer adds the table
            assert history.routes() == []
            history.record_routes(ROUTES)
            history.record({"1": "0.3"}, "2025-03-07T00:00:00Z")
        assert old.routes() == ROUTES
    with sqlite3.connect(path) as db:
        assert db.execute("PRAGMA user_version").fetchone() == (2,)
    db.close()
    with History.reader(path) as history:
        assert [(history.look(look.id), look.taken_at) for look in history.looks()][:len(LOOKS)] == LOOKS
        assert history.routes() == ROUTES
