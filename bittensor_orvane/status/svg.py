"""The geometry of the status page's pictures: step lines of burns over time.

Only numbers leave this module: path data ("M", "h", "V" and coordinates) and
tick positions with labels made from numbers and times. The templates put
them into SVG elements, so every text that came from outside (a netuid in a
title, say) passes through the template's escaping.

A burn holds until it changes, so a series is drawn as a step line: level
while it holds, upright where it moves. Steps that land in one pixel column
are drawn as uprights in that column only, and only as many as cover what
those steps cover (at most three: to one end, to the other, back to where the
line goes on), so a line costs commands for what can be seen, not for every
step. A burn that is not a finite number, or a subnet not in the listing,
leaves a gap.

The overview carries 256 sparklines of a month each, so their text is kept
short and alike, which is what gzip feeds on: level stretches are relative
("h6"), heights absolute ("V17": a burn that comes back is the same text, and
0 and 1 are the same text in every row), and all of it whole numbers in a
drawing twice the sparkline's size in pixels, heights to half a pixel (a
device pixel on a 2x screen). Charts keep pixels and heights to a tenth.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from datetime import UTC, datetime

# A point of a line: its pixel column and the burn as a number (None: a gap).
Point = tuple[int, float | None]

SPARK_WIDTH = 120
SPARK_HEIGHT = 24
SPARK_SCALE = 2  # drawing units per pixel of a sparkline
SPARK_VIEW_BOX = f"0 0 {SPARK_WIDTH * SPARK_SCALE} {SPARK_HEIGHT * SPARK_SCALE}"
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


def value_range(lines: Iterable[Sequence[Point]]) -> tuple[float, float]:
    """The vertical range: 0 to 1, the usual burns, widened to take in any
    value outside it so that every line keeps the same scale."""
    values = [v for line in lines for _, v in line if v is not None]
    return min([0.0, *values]), max([1.0, *values])


@dataclass(frozen=True, slots=True)
class Frame:
    """A pixel box and the time span across it (y grows downwards), and how
    a path in it is written."""

    start: float  # seconds since the epoch
    end: float
    left: float
    top: float
    width: float
    height: float
    scale: int = 1  # drawing units to a pixel: the drawing's viewBox is the box times this
    places: int = 1  # heights rounded to this many decimals of a unit

    def column(self, seconds: float) -> int:
        """The pixel column of a time, held inside the box."""
        span = self.end - self.start
        share = (seconds - self.start) / span if span > 0 else 1.0
        return round(self.left + min(1.0, max(0.0, share)) * self.width)

    def y(self, value: float, low: float, high: float) -> float:
        # Halves first: burns as far apart as -1e308 and 1e308 would overflow.
        return self.top + self.height - (value / 2 - low / 2) / (high / 2 - low / 2) * self.height


def _uprights(entry: int, low: int, high: int, last: int) -> list[int]:
    """The heights to draw to, from ``entry``, for a line that goes as low as
    ``low`` and as high as ``high`` within one pixel column (``entry``
    included) and stops at ``last``: the same stretch covered, the same last
    height, in the order that takes fewest."""
    # The end the line does not stop at comes first; one it starts at costs nothing.
    first = high if last == low or (last != high and entry == high) else low
    out: list[int] = []
    for y in (first, low + high - first, last):
        if y != (out[-1] if out else entry):
            out.append(y)
    return out


def step_path(points: Sequence[Point], frame: Frame, low: float, high: float) -> str:
    """The path data of a step line through ``points`` (oldest first, each
    holding until the next and the last until the frame's end), with values
    from ``low`` to ``high`` across the frame's height."""
    # Heights as ints in the steps they are rounded to: comparisons stay
    # exact and only what is drawn gets formatted. A month of every subnet
    # is 30,000 points. Values are halved first, so that burns as far apart
    # as -1e308 and 1e308 give finite heights, never "nan" or "inf" in a path.
    steps = 10**frame.places
    scale = frame.scale
    y_scale = steps * scale * frame.height / (high / 2 - low / 2)
    y_base = steps * scale * (frame.top + frame.height) + low / 2 * y_scale
    out: list[str] = []
    drawn = 0  # the column the line is drawn up to
    pen: int | None = None  # the height there; None while the pen is lifted
    column = -1  # the column of the moves not drawn yet:
    last = least = most = 0  # where they stop, and how far they reach (the pen's height included)
    moved = False

    def draw_column() -> None:
        nonlocal drawn, pen, moved
        assert pen is not None  # moves are gathered only while the pen is down
        if column != drawn:
            out.append(f"h{(column - drawn) * scale}")
            drawn = column
        if pen == least and last == most or pen == most and last == least:  # one way: most columns
            out.append(f"V{last}" if steps == 1 else f"V{last / steps:g}")
        else:
            for y in _uprights(pen, least, most, last):
                out.append(f"V{y}" if steps == 1 else f"V{y / steps:g}")
        pen, moved = last, False

    for x, value in points:
        if x != column:
            if moved:
                draw_column()
            column = x
        if value is None:
            if moved:
                draw_column()
            if pen is not None and x != drawn:
                out.append(f"h{(x - drawn) * scale}")
            pen = None
            continue
        y = round(y_base - value / 2 * y_scale)
        if pen is None:
            out.append(f"M{x * scale} {y if steps == 1 else f'{y / steps:g}'}")
            drawn, pen = x, y
        elif moved:
            last = y
            if y < least:
                least = y
            elif y > most:
                most = y
        elif y != pen:
            last, moved = y, True
            least, most = (y, pen) if y < pen else (pen, y)
    if moved:
        draw_column()
    end = frame.column(frame.end)
    if pen is not None and end != drawn:
        out.append(f"h{(end - drawn) * scale}")
    return "".join(out)


def spark_frame(start: float, end: float) -> Frame:
    """A sparkline's box of SPARK_WIDTH x SPARK_HEIGHT pixels (one pixel of
    room above and below for the stroke), drawn in SPARK_VIEW_BOX with
    whole numbers."""
    return Frame(start, end, 0, 1, SPARK_WIDTH, SPARK_HEIGHT - 2, scale=SPARK_SCALE, places=0)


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
    if not value:
        return "0"
    if not 0.01 <= abs(value) < 1e6:  # 1e+308, not three hundred digits
        return f"{value:.2g}"
    return f"{value:.2f}".rstrip("0").rstrip(".")


def chart(series: Sequence[tuple[float, float | None]], start: float, end: float) -> Chart:
    """A step chart of one series of (seconds, value) between ``start`` and
    ``end``, with ticks for time and value."""
    top, right, bottom, left = CHART_MARGIN
    width, height = CHART_WIDTH - left - right, CHART_HEIGHT - top - bottom
    if end <= start:  # a single look: give it a minute either side
        start, end = start - 60, end + 60
    frame = Frame(start, end, left, top, width, height)
    points = [(frame.column(at), value) for at, value in series]
    low, high = value_range([points])
    span = end - start
    x_ticks = [Tick(frame.column(start + span * i / (X_TICKS - 1)), _time_label(start + span * i / (X_TICKS - 1), span))
               for i in range(X_TICKS)]
    levels = [2 * (low / 2 + (high / 2 - low / 2) * (i / (Y_TICKS - 1))) for i in range(Y_TICKS)]
    y_ticks = [Tick(round(frame.y(level, low, high), 1), _value_label(level)) for level in levels]
    return Chart(CHART_WIDTH, CHART_HEIGHT, left, top, left + width, top + height,
                 step_path(points, frame, low, high), x_ticks, y_ticks)
