"""The watcher with --history: every look it saves is recorded, exactly as the
state file got it; a dry run records nothing; --check reads the database
without writing; the demo leaves a database that rebuilds its looks."""

import csv
import io
import json
import sqlite3

import pytest
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, listing  # noqa: F401

from bittensor_orvane import orvane
from bittensor_orvane.history import cli as history_cli
from bittensor_orvane.history.store import History
from bittensor_orvane.shared.demo_listing import demo_rows
from bittensor_orvane.watcher import demo


@pytest.fixture
def saved_states(host):
    """The state file's burn map after each save, in order, seen by a save
    bound before the command's own hooks wrap it."""
    states = []
    save = orvane.save_burn_state

    def save_and_read(path, burns, updated_at):
        save(path, burns, updated_at)
        with open(path, encoding="utf-8") as f:
            saved = json.load(f)
        states.append((saved["updated_at_utc"], saved["owner_burn_rate"]))

    orvane.save_burn_state = save_and_read
    return states


def recorded(path):
    with History.reader(str(path)) as history:
        return [(look.taken_at, history.look(look.id)) for look in history.looks()]


def test_snapshot_and_loop_record_every_look(host, saved_states, capsys, tmp_path):
    db = tmp_path / "history.sqlite"
    host.taostats.script(listing({1: 0.1, 2: 0.2}), listing({1: 0.1, 2: 0.2}), listing({1: 0.5, 3: 0.3}))
    host.pause_after(3)
    assert host.run("--history", str(db), "--interval", "1") == 0
    assert len(saved_states) == 3 and recorded(db) == saved_states
    err = capsys.readouterr().err
    assert f", history {db}; first cycle at " in err and "history failed" not in err


def test_the_environment_names_the_database(host, saved_states, monkeypatch, tmp_path):
    db = tmp_path / "env.sqlite"
    monkeypatch.setenv("ORVANE_HISTORY", str(db))
    host.taostats.script(listing({7: "0.25"}))
    assert host.run("--once") == 0
    assert recorded(db) == saved_states == [(saved_states[0][0], {"7": "0.25"})]


def test_a_dry_run_records_nothing(host, capsys, tmp_path):
    db = tmp_path / "history.sqlite"
    host.taostats.script(listing({1: 0.1}))
    assert host.run("--dry-run", "--once", "--history", str(db)) == 0
    assert not db.exists() and not host.state.exists()


@pytest.mark.parametrize("made, line", [
    (None, "{db} will be made at the first look"),
    ("empty", "{db}, no look yet"),
    ("look", "{db}, last look 2025-01-02T03:04:05Z"),
])
def test_check_reads_the_database(host, capsys, tmp_path, made, line):
    db = tmp_path / "history.sqlite"
    if made:
        with History.writer(str(db)) as history:
            if made == "look":
                history.record({"1": "0.5"}, "2025-01-02T03:04:05Z")
    before = db.read_bytes() if made else None
    host.taostats.script(listing({1: 0.1}))
    assert host.run("--check", "--history", str(db)) == 0
    assert capsys.readouterr().out.splitlines()[-1] == "history        ok      " + line.format(db=db)
    assert (db.read_bytes() if made else None) == before


def test_check_refuses_another_file(host, capsys, tmp_path):
    other = tmp_path / "other.sqlite"
    with sqlite3.connect(other) as db:
        db.execute("CREATE TABLE notes (text)")
    host.taostats.script(listing({1: 0.1}))
    assert host.run("--check", "--history", str(other)) == 1
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"history        FAILED  {other} is not a history database; choose another --history path")


def test_the_demo_leaves_a_database_of_its_looks(tmp_path, monkeypatch, own_tempdir):
    monkeypatch.delenv("TAOSTATS_API_BASE", raising=False)
    db = tmp_path / "demo.sqlite"
    out = io.StringIO()
    assert demo.run_demo(out, history_path=str(db)) == 0
    looks = recorded(db)

    def look(n):
        """The state file of the n-th look: the listing's rows as the module
        reads them (the demo's stand-in moves one subnet again from the fourth)."""
        rows = demo_rows(n)
        if n >= 4:
            row = rows[demo.MOVES_AGAIN]
            row["incentive_burn"] = round(float(row["incentive_burn"]) + 0.05, 6)
        return {str(row["netuid"]): orvane.owner_burn_from_row(row) for row in rows}

    expected = [look(n) for n in range(1, 6)]
    assert [burns for _, burns in looks] == expected
    # Its changes are exactly the alerts', in the CSV and in the table the demo ends with (the newest).
    csv_out = io.StringIO()
    assert history_cli.run(history_cli.build_parser({}).parse_args(["--history", str(db), "--csv"]), csv_out) == 0
    rows = list(csv.reader(io.StringIO(csv_out.getvalue())))[1:]
    changes = [(n, expected[i - 1][n], expected[i][n]) for i in range(1, 5) for n in expected[i]
               if expected[i][n] != expected[i - 1][n]]
    assert sorted(tuple(row[1:]) for row in rows) == sorted(changes) and len(rows) == 9
    text = out.getvalue()
    alert = {" ".join(line[2:].split()).replace(":", "", 1)
             for line in text.splitlines() if line.startswith("\u2502 SN") and "\u2192" in line}
    table = [" ".join(line.split()[2:]) for line in text.splitlines() if line.startswith(looks[2][0][:10])]
    assert len(table) == 3 and table[0].startswith("SN22 ") and set(table) <= alert
    assert f"kept in {db}" in text


def test_the_demo_chart(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    monkeypatch.delenv("TAOSTATS_API_BASE", raising=False)
    out = io.StringIO()
    assert demo.run_demo(out, history_path=str(tmp_path / "demo.sqlite")) == 0
    [line] = [line for line in out.getvalue().splitlines() if line.startswith("chart of ")]
    assert line.rsplit(" written to ", 1)[1] == str(tmp_path / "demo-chart.png")
    assert (tmp_path / "demo-chart.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
