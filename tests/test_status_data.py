"""The overview's windows at their edges: ten-minute looks put a look right
at the start of the day and the week, and short histories start them at the
first look."""

from datetime import UTC, datetime, timedelta

import pytest

from bittensor_orvane.history.store import History, stamp
from bittensor_orvane.status import data

LAST = datetime(2025, 3, 10, 12, 0, tzinfo=UTC)


def overview(tmp_path, looks):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        for burns, moment in looks:
            history.record(burns, stamp(moment))
    with History.reader(path) as history:
        return {row.netuid: row for row in data.overview(history).rows}


def test_a_change_right_at_a_window_start_is_before_it(tmp_path):
    rows = overview(tmp_path, [
        ({"1": "0.1", "2": "0.1"}, LAST - timedelta(days=8)),
        ({"1": "0.2", "2": "0.1"}, LAST - timedelta(days=7)),  # right at the week's start
        ({"1": "0.2", "2": "0.3"}, LAST - timedelta(days=1)),  # right at the day's start
        ({"1": "0.2", "2": "0.3"}, LAST - timedelta(days=1) + timedelta(minutes=10)),
        ({"1": "0.2", "2": "0.3"}, LAST),
    ])
    one, two = rows["1"], rows["2"]
    assert (one.week.before, one.week.changes, one.week.delta) == ("0.2", 0, 0.0)
    assert (two.week.before, two.week.changes, two.week.delta) == ("0.1", 1, pytest.approx(0.2))
    assert (two.day.before, two.day.changes, two.day.delta) == ("0.3", 0, 0.0)


def test_a_short_history_starts_every_window_at_the_first_look(tmp_path):
    rows = overview(tmp_path, [
        ({"1": "0.1"}, LAST - timedelta(hours=30)),
        ({"1": "0.1", "7": "1"}, LAST - timedelta(hours=20)),  # a newcomer within the day
        ({"1": "0.4", "7": "1"}, LAST - timedelta(hours=2)),
        ({"1": "0.5", "7": "1"}, LAST),
    ])
    one, seven = rows["1"], rows["7"]
    assert one.week.since == stamp(LAST - timedelta(hours=30)) and one.day.since == stamp(LAST - timedelta(days=1))
    assert (one.week.before, one.week.changes, one.day.before, one.day.changes) == ("0.1", 2, "0.1", 2)
    assert (seven.week.before, seven.week.changes, seven.day.before, seven.day.changes) == (None, 1, None, 1)
    assert one.spark.startswith("M0 ") and seven.spark == "M80 2h160"  # 10 h into 30 h: a third of the way
