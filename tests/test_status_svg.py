"""Step lines of the status page: what holds, what moves, what leaves a gap,
and the scale they share."""

import itertools
import re

import pytest
from hypothesis import given, settings, strategies as st

from bittensor_orvane.status import svg
from bittensor_orvane.status.svg import burn_value, spark_frame, step_path, value_range

# A sparkline frame over 120 seconds: one pixel column a second, drawn at
# twice its size (x 0..240). Heights: 1 is at y=2, 0.5 at 24, 0.25 at 35, 0 at 46.
FRAME = spark_frame(0, 120)


@pytest.mark.parametrize("points, path", [
    ([(0, 0.5)], "M0 24h240"),
    ([(0, 0.0), (60, 1.0)], "M0 46h120V2h120"),
    ([(0, 0.25), (30, 0.25)], "M0 35h240"),  # a repeated burn adds nothing
    # Moves within one pixel column are uprights there, no level stretch between
    # them, and no more of them than cover what the moves cover.
    ([(0, 0.0), (50, 1.0), (50, 0.0), (50, 0.5)], "M0 46h100V2V24h140"),
    ([(0, 0.0), (50, 0.25), (50, 0.5), (50, 1.0)], "M0 46h100V2h140"),  # one way: one upright
    ([(0, 0.5), (50, 1.0), (50, 0.0), (50, 0.25)], "M0 24h100V2V46V35h140"),  # both ends, then where it holds
    ([(0, 0.75), (50, 1.0), (50, 0.0), (50, 0.25)], "M0 13h100V2V46V35h140"),  # the same, from and to mirrored
    ([(0, 0.5), (50, 0.0), (50, 1.0), (50, 0.0)], "M0 24h100V2V46h140"),  # ends at an end: the other end first
    ([(0, 0.5), (50, 1.0), (50, 0.5)], "M0 24h100V2V24h140"),  # there and back still shows
    # A subnet out of the listing, or a burn that is no number, leaves a gap.
    ([(0, 0.5), (30, None), (60, 0.5)], "M0 24h60M120 24h120"),
    ([(0, 0.5), (50, 1.0), (50, None), (50, 0.0)], "M0 24h100V2M100 46h140"),  # a gap within a column
    ([(0, None), (90, 1.0)], "M180 2h60"),
    ([(0, 1.0), (120, None)], "M0 2h240"),
    ([(0, 1.0), (120, 0.0)], "M0 2h240V46"),  # a move at the last look is the last upright
    ([], ""),
])
def test_step_path(points, path):
    assert step_path(points, FRAME, 0.0, 1.0) == path


def ink(path):
    """The unit lengths a path of M, h and V commands with whole numbers covers:
    what it draws, whatever order it draws it in."""
    covered, x, y = set(), None, None
    for command, number, number2 in re.findall(r"([MhV])(\d+)(?: (\d+))?", path):
        if command == "M":
            x, y = int(number), int(number2)
        elif command == "h":
            covered |= {("-", y, at) for at in range(x, x + int(number))}
            x += int(number)
        else:
            covered |= {("|", x, at) for at in range(min(y, int(number)), max(y, int(number)))}
            y = int(number)
    return covered


def every_step_ink(points):
    """The ink of the step line drawn the long way, in FRAME's units: each burn
    level until the next point (the last until the end), every move an upright
    where it happens."""
    covered, pen, at = set(), None, 0
    for x, value in points:
        if pen is not None:
            covered |= {("-", pen, u) for u in range(2 * at, 2 * x)}
        y = None if value is None else 46 - round(value * 44)
        if pen is not None and y is not None:
            covered |= {("|", 2 * x, u) for u in range(min(pen, y), max(pen, y))}
        pen, at = y, x
    if pen is not None:
        covered |= {("-", pen, u) for u in range(2 * at, 240)}
    return covered


def assert_drawn_as_every_step(points):
    path = step_path(points, FRAME, 0.0, 1.0)
    assert re.fullmatch(r"(M\d+ \d+(h[1-9]\d*|V\d+)*)*", path)
    assert ink(path) == every_step_ink(points), path
    # Uprights in a row turn each time (one way would be one upright): at most
    # three, to each end and back to where the line holds.
    runs = []  # the height a column is entered at, then each upright's end
    for command, number, number2 in re.findall(r"([MhV])(\d+)(?: (\d+))?", path):
        if command == "V":
            runs[-1].append(int(number))
        else:
            runs.append([int(number2) if command == "M" else runs[-1][-1]])
    for heights in runs:
        assert len(heights) <= 4, path
        assert all((b - a) * (c - b) < 0 for a, b, c in zip(heights, heights[1:], heights[2:])), path


# Burns k/44 fall on whole heights (46 - k), so the long way's ink is exact;
# columns ten apart, so that many moves share one.
columns = st.integers(0, 12).map(lambda k: 10 * k)
burns = st.one_of(st.none(), st.integers(0, 44).map(lambda k: k / 44))


@settings(max_examples=300, deadline=None, database=None)
@given(st.lists(st.tuples(columns, burns), max_size=40).map(lambda points: sorted(points, key=lambda p: p[0])))
def test_a_sparkline_draws_what_every_step_would_in_few_commands(points):
    assert_drawn_as_every_step(points)


QUARTERS = (0.0, 0.25, 0.5, 0.75, 1.0)


@pytest.mark.parametrize("moves", [1, 2, 3, 4])
def test_every_way_through_one_column_is_drawn_as_every_step(moves):
    # Every entry height and every sequence of moves over five levels: heights
    # that mirror each other or meet an end are where shortcuts go wrong.
    for entry in QUARTERS:
        for burns in itertools.product(QUARTERS, repeat=moves):
            assert_drawn_as_every_step([(0, entry), *((50, burn) for burn in burns)])


@pytest.mark.parametrize("burn, value", [
    ("0.18", 0.18), (" 1 ", 1.0), ("1e-05", 1e-05), (None, None), ("abc", None), ("nan", None), ("inf", None),
    ("<script>", None),
])
def test_burn_value(burn, value):
    assert burn_value(burn) == value


def test_every_line_shares_one_scale_that_takes_in_odd_burns():
    assert value_range([[(0, 0.5)], [(3, None)]]) == (0.0, 1.0)
    low, high = value_range([[(0, 0.5), (1, 2.0)], [(2, -1.0)]])
    assert (low, high) == (-1.0, 2.0)
    assert step_path([(0, 2.0), (60, -1.0), (90, 0.5)], FRAME, low, high) == "M0 2h120V46h60V24h60"


def test_chart_spans_the_history_with_ticks():
    day = 86400.0
    chart = svg.chart([(0.0, 0.0), (day, 0.5), (3 * day, None)], 0.0, 4 * day)
    # The plot is x 52..716, y 12..252: a day is 166 px; the burn leaves on the third day.
    assert (chart.left, chart.right, chart.top, chart.bottom) == (52, 716, 12, 252)
    assert chart.path == "M52 252h166V132h332"
    assert [tick.label for tick in chart.x_ticks] == [
        "01-01 00:00", "01-01 19:12", "01-02 14:24", "01-03 09:36", "01-04 04:48", "01-05 00:00"]
    assert [tick.label for tick in chart.y_ticks] == ["0", "0.25", "0.5", "0.75", "1"]
    assert [tick.at for tick in chart.y_ticks] == [chart.bottom, 192.0, 132.0, 72.0, chart.top]
    # A single look still gets a span to draw in; a year gets dates.
    assert svg.chart([(day, 0.5)], day, day).path.startswith("M")
    assert svg.chart([], 0.0, 365 * day).x_ticks[-1].label == "1971-01-01"
