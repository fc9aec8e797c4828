"""Step charts of recorded burns, drawn with matplotlib (the ``plot`` extra).

matplotlib is imported only when a chart is drawn, so the watcher and the
other ``history`` outputs never load it.
"""

from __future__ import annotations

import importlib.util
import math
from collections import defaultdict
from collections.abc import Callable, Iterable, Sequence
from datetime import UTC, datetime, timedelta
from types import ModuleType
from typing import TYPE_CHECKING, cast

if TYPE_CHECKING:
    from matplotlib.axis import Axis

from bittensor_orvane.history.store import TIME_FORMAT, Change, History

MOST = 5  # lines on one chart, so that each stays readable
SUFFIXES = (".png", ".svg")
INSTALL = "pip install 'bittensor-orvane[plot]'"
SIZE = (8.0, 4.5)  # inches
MARGIN = timedelta(seconds=30)  # at least, on either side: looks a second apart still get a readable axis
DPI = 100


def available() -> bool:
    """Whether matplotlib is installed, without importing it."""
    try:
        return importlib.util.find_spec("matplotlib") is not None
    except ValueError:  # a stand-in without a spec in sys.modules
        return False


def pyplot() -> ModuleType:
    """matplotlib's pyplot on the file-only Agg backend; ImportError without matplotlib."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _value(burn: str | None) -> float:
    """A burn text as a number; NaN (a gap in the line) when it is none."""
    try:
        return float(burn) if burn is not None else math.nan
    except ValueError:
        return math.nan


def _when(taken_at: str) -> datetime:
    return datetime.strptime(taken_at, TIME_FORMAT).replace(tzinfo=UTC)


def _utc_date_axis(axis: Axis) -> None:
    """Ticks and labels in UTC that say no more than needed (the day once,
    then hours). matplotlib's date locator and formatter carry no annotations
    on their constructors; their classes are typed, so only the calls are cast."""
    import matplotlib.dates as mdates

    locator = cast(Callable[..., mdates.AutoDateLocator], mdates.AutoDateLocator)(tz=UTC)
    formatter = cast(Callable[..., mdates.ConciseDateFormatter], mdates.ConciseDateFormatter)(locator, tz=UTC)
    axis.set_major_locator(locator)
    axis.set_major_formatter(formatter)


def movers(changes: Iterable[Change], most: int = MOST) -> list[str]:
    """The netuids whose burns moved most: by the sum of their numeric moves,
    then by their number of changes."""
    moved: dict[str, float] = defaultdict(float)
    count: dict[str, int] = defaultdict(int)
    for c in changes:
        step = abs(_value(c.new) - _value(c.old))
        moved[c.netuid] += 0.0 if math.isnan(step) else step
        count[c.netuid] += 1
    return sorted(count, key=lambda n: (-moved[n], -count[n]))[:most]


def draw(history: History, path: str, netuids: Sequence[str], since: str | None, until: str | None,
         threshold: float | None = None, marks: Iterable[Change] = ()) -> list[str]:
    """Draws the burns of ``netuids`` between ``since`` and ``until`` as step
    lines into ``path`` (PNG or SVG by its suffix); ``marks`` are the changes
    to mark as alerted at ``threshold``. Returns the netuids drawn."""
    last = history.last_look(until)
    if last is None:
        return []
    end = _when(last.taken_at)
    lines = []
    for netuid in netuids:
        points = history.series(netuid, since, until)
        if points:
            times = [_when(t) for t, _ in points] + [end]
            values = [_value(b) for _, b in points]
            lines.append((netuid, times, values + values[-1:]))
    if not lines:
        return []

    plt = pyplot()
    fig, ax = plt.subplots(figsize=SIZE, dpi=DPI)
    try:
        colours = {}
        for netuid, times, values in lines:
            [line] = ax.step(times, values, where="post", label=f"SN{netuid}")
            colours[netuid] = line.get_color()
        marked = [c for c in marks if c.netuid in colours]
        if threshold is not None:
            ax.scatter([_when(c.taken_at) for c in marked], [_value(c.new) for c in marked],
                       c=[colours[c.netuid] for c in marked], s=24, zorder=3)
            ax.plot([], [], "o", color="grey", markersize=5, label=f"moved by more than {threshold:g}")
        start = min(times[0] for _, times, _ in lines)
        margin = max(MARGIN, (end - start) / 50)
        ax.set_xlim(start - margin, end + margin)
        _utc_date_axis(ax.xaxis)
        ax.set_xlabel("time (UTC)")
        ax.set_ylabel("owner burn")
        ax.set_title("Owner burn rate")
        ax.grid(True, alpha=0.3)
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
        fig.tight_layout()
        fig.savefig(path, dpi=DPI)
    finally:
        plt.close(fig)
    return [netuid for netuid, _, _ in lines]
