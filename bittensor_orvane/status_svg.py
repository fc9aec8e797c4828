"""The geometry of the status page's pictures: step lines of burns over time.

Only numbers leave this module: path data ("M", "H", "V" and coordinates) and
tick positions with labels made from numbers and times. The templates put
them into SVG elements, so every text that came from outside (a netuid in a
title, say) passes through the template's escaping.

A burn holds until it changes, so a series is drawn as a step line: level
while it holds, upright where it moves. Steps that land in one pixel column
are drawn as one upright stroke over their range, so a busy month costs a
sparkline a few hundred commands, not thousands. A burn that is not a finite
number, or a subnet not in the listing, leaves a gap.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass
from datetime import UTC, datetime

# A point of a series: seconds since the epoch and the burn as a number (None: a gap).
Point = tuple[float, float | None]

SPARK_WIDTH = 120
SPARK_HEIGHT = 24
CHART_WIDTH = 760
CHART_HEIGHT = 280
CHART_MARGIN = (12, 44, 28, 52)  # top, right, bottom, left: room for the tick labels
X_TICKS = 6
Y_TICKS = 5


def burn_value(burn: str | None) -> float | None:
    """A burn text as a number to draw; None when it is none or not finite."""
    if burn is None:
        return None
    try:
        value = float(burn)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def value_range(points: Sequence[Sequence[Point]]) -> tuple[float, float]:
    """The vertical range: 0 to 1, the usual burns, widened to take in any
    value outside it so that every series keeps the same scale."""
    values = [v for series in points for _, v in series if v is not None]
    return min([0.0, *values]), max([1.0, *values])


@dataclass(frozen=True, slots=True)
class Frame:
    """Maps times and values into a pixel box (y grows downwards)."""

    start: float
    end: float
    low: float
    high: float
    left: float
    top: float
    width: float
    height: float

    def x(self, seconds: float) -> float:
        span = self.end - self.start
        share = (seconds - self.start) / span if span > 0 else 1.0
        return self.left + min(1.0, max(0.0, share)) * self.width

    def y(self, value: float) -> float:
        span = self.high - self.low
        return self.top + self.height - (value - self.low) / span * self.height


def _num(value: float) -> str:
    text = f"{value:.1f}"
    return text[:-2] if text.endswith(".0") else text


def step_path(points: Sequence[Point], frame: Frame) -> str:
    """The path data of a step line through ``points`` (oldest first, each
    holding until the next and the last until ``frame.end``)."""
    out: list[str] = []
    column: int | None = None  # the pixel column drawn last
    y_now: float | None = None  # where the pen is, None when lifted
    for seconds, value in points:
        x = round(frame.x(seconds))
        if y_now is not None and x != column:
            out.append(f"H{x}")
        column = x
        if value is None:
            y_now = None
            continue
        y = frame.y(value)
        if y_now is None:
            out.append(f"M{x} {_num(y)}")
        elif _num(y) != _num(y_now):
            out.append(f"V{_num(y)}")
        y_now = y
    if y_now is not None:
        end = round(frame.x(frame.end))
        if end != column:
            out.append(f"H{end}")
    return "".join(out)


def sparkline(points: Sequence[Point], start: float, end: float, low: float, high: float) -> str:
    """The path data of a sparkline of SPARK_WIDTH x SPARK_HEIGHT pixels
    (one pixel of room above and below for the stroke)."""
    return step_path(points, Frame(start, end, low, high, 0, 1, SPARK_WIDTH, SPARK_HEIGHT - 2))


@dataclass(frozen=True, slots=True)
class Tick:
    at: float  # pixels along its axis
    label: str


@dataclass(frozen=True, slots=True)
class Chart:
    width: int
    height: int
    left: float
    top: float
    right: float
    bottom: float
    path: str
    x_ticks: list[Tick]
    y_ticks: list[Tick]


def _time_label(seconds: float, span: float) -> str:
    moment = datetime.fromtimestamp(seconds, UTC)
    if span <= 10 * 86400:
        return moment.strftime("%m-%d %H:%M")
    return moment.strftime("%Y-%m-%d")


def _value_label(value: float) -> str:
    return f"{value:.2f}".rstrip("0").rstrip(".") if value else "0"


def chart(points: Sequence[Point], start: float, end: float) -> Chart:
    """A step chart of one series between ``start`` and ``end`` (seconds),
    with ticks for time and value."""
    top, right, bottom, left = CHART_MARGIN
    width, height = CHART_WIDTH - left - right, CHART_HEIGHT - top - bottom
    low, high = value_range([points])
    if end <= start:  # a single look: give it a minute either side
        start, end = start - 60, end + 60
    frame = Frame(start, end, low, high, left, top, width, height)
    span = end - start
    x_ticks = [Tick(round(frame.x(start + span * i / (X_TICKS - 1)), 1),
                    _time_label(start + span * i / (X_TICKS - 1), span)) for i in range(X_TICKS)]
    y_ticks = [Tick(round(frame.y(low + (high - low) * i / (Y_TICKS - 1)), 1),
                    _value_label(low + (high - low) * i / (Y_TICKS - 1))) for i in range(Y_TICKS)]
    return Chart(CHART_WIDTH, CHART_HEIGHT, left, top, left + width, top + height,
                 step_path(points, frame), x_ticks, y_ticks)
