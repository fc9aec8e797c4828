"""Step lines of the status page: what holds, what moves, what leaves a gap,
and the scale they share."""

import pytest

from bittensor_orvane.status import svg
from bittensor_orvane.status.svg import burn_value, spark_frame, step_path, value_range

# A sparkline frame over 120 seconds: one pixel column a second. Heights: 1 is
# at y=1, 0 at y=23.
FRAME = spark_frame(0, 120)


@pytest.mark.parametrize("points, path", [
    ([(0, 0.5)], "M0 12H120"),
    ([(0, 0.0), (60, 1.0)], "M0 23H60V1H120"),
    ([(0, 0.25), (30, 0.25)], "M0 17.5H30H120"),  # a repeated burn adds a level stretch only
    # Moves within one pixel column are uprights there, no level stretch between them.
    ([(0, 0.0), (50, 1.0), (50, 0.0), (50, 0.5)], "M0 23H50V1V23V12H120"),
    # A subnet out of the listing, or a burn that is no number, leaves a gap.
    ([(0, 0.5), (30, None), (60, 0.5)], "M0 12H30M60 12H120"),
    ([(0, None), (90, 1.0)], "M90 1H120"),
    ([(0, 1.0), (120, None)], "M0 1H120"),
    ([(0, 1.0), (120, 0.0)], "M0 1H120V23"),  # a move at the last look is the last upright
    ([], ""),
])
def test_step_path(points, path):
    assert step_path(points, FRAME, 0.0, 1.0) == path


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
    assert step_path([(0, 2.0), (60, -1.0), (90, 0.5)], FRAME, low, high) == "M0 1H60V23H90V12H120"


def test_chart_spans_the_history_with_ticks():
    day = 86400.0
    chart = svg.chart([(0.0, 0.0), (day, 0.5), (3 * day, None)], 0.0, 4 * day)
    # The plot is x 52..716, y 12..252: a day is 166 px; the burn leaves on the third day.
    assert (chart.left, chart.right, chart.top, chart.bottom) == (52, 716, 12, 252)
    assert chart.path == "M52 252H218V132H550"
    assert [tick.label for tick in chart.x_ticks] == [
        "01-01 00:00", "01-01 19:12", "01-02 14:24", "01-03 09:36", "01-04 04:48", "01-05 00:00"]
    assert [tick.label for tick in chart.y_ticks] == ["0", "0.25", "0.5", "0.75", "1"]
    assert [tick.at for tick in chart.y_ticks] == [chart.bottom, 192.0, 132.0, 72.0, chart.top]
    # A single look still gets a span to draw in; a year gets dates.
    assert svg.chart([(day, 0.5)], day, day).path.startswith("M")
    assert svg.chart([], 0.0, 365 * day).x_ticks[-1].label == "1971-01-01"
