"""``orvane-watch history``: the recorded burn changes as a table, CSV or chart.

The table shows burns as the alerts show them (the module's own
``format_owner_burn``); CSV carries the full burn texts. ``--threshold`` keeps
only the changes the watcher would alert at that threshold (the module's own
``owner_burn_changed``) and, on a chart, marks them.
"""

from __future__ import annotations

import argparse
import csv
import json
import math
import os
import re
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from datetime import UTC, date, datetime, time, timedelta
from itertools import islice
from typing import NoReturn, TextIO

from bittensor_orvane.history.store import (
    TIME_FORMAT,
    Change,
    History,
    HistoryError,
    stamp,
    subnet_number,
)
from bittensor_orvane.shared import config_file
from bittensor_orvane.shared.log import escaped, write_line

PROG = "orvane-watch history"
ENV_PATH = "ORVANE_HISTORY"
TABLE_LIMIT = 50
ABSENT = "\u2014"
# A time ago: a number and a unit, e.g. 7d, 36h, 90m, 2w.
AGO = re.compile(r"(\d+(?:\.\d+)?)([mhdw])")
UNITS = {"m": "minutes", "h": "hours", "d": "days", "w": "weeks"}


class UsageError(Exception):
    """A flag or the database given is unusable; the text says which."""


class UsageParser(argparse.ArgumentParser):
    """A parser whose errors are UsageErrors: one line, exit 2, for every
    subcommand over the history."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see --help)")


def add_config_argument(parser: argparse.ArgumentParser) -> None:
    """--config, which ``config_file.layered`` has read before the parser is made."""
    parser.add_argument("--config", metavar="PATH",
                        help=f"take unset settings from the watcher's TOML file (env {config_file.VARIABLE})")


def settings_from(argv: Sequence[str], env: Mapping[str, str],
                  wanted: Mapping[str, tuple[str, str]]) -> Mapping[str, str]:
    """The environment with the config file's ``wanted`` settings under it;
    UsageError with every mistake in them, one per line."""
    try:
        return config_file.layered(argv, env, wanted)
    except config_file.ConfigFileError as e:
        raise UsageError("\n".join(e.problems)) from None


def add_arguments(parser: argparse.ArgumentParser, env: Mapping[str, str]) -> None:
    """The ``history`` flags, for a parser of its own or a subcommand's."""
    parser.add_argument("--history", default=env.get(ENV_PATH, ""), metavar="PATH",
                        help=f"the history database (env {ENV_PATH}, or the --config file's history)")
    add_config_argument(parser)
    parser.add_argument("--subnet", type=int, action="append", metavar="N",
                        help="only this subnet (repeatable)")
    parser.add_argument("--since", metavar="WHEN",
                        help="from this date or date-time on (UTC), e.g. 2025-01-31, or a time ago: 7d, 36h, 90m, 2w")
    parser.add_argument("--until", metavar="WHEN",
                        help="up to this date (its whole day) or date-time (UTC), e.g. 2025-01-31T12:00, "
                        "or a time ago")
    parser.add_argument("--limit", type=int, metavar="N",
                        help=f"at most N changes, newest first (table default {TABLE_LIMIT}; CSV and JSON default: all)")
    parser.add_argument("--threshold", metavar="DELTA",
                        help="only changes by more than DELTA, as the watcher alerts them; marked on a chart")
    output = parser.add_mutually_exclusive_group()
    output.add_argument("--csv", action="store_true", help="CSV on standard output, with the full burn texts")
    output.add_argument("--json", action="store_true",
                        help="JSON lines on standard output, one change each, with the full burn texts")
    output.add_argument("--plot", metavar="FILE", help="draw a step chart into FILE (.png or .svg); needs matplotlib")


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    parser = UsageParser(prog=PROG, description="Show the burn changes that --history recorded, newest first.")
    add_arguments(parser, env)
    return parser


def parse_when(text: str | None, flag: str, end_of_day: bool = False, now: datetime | None = None) -> str | None:
    """A date or date-time (UTC unless an offset is given) as a stored time
    text; a bare date means its first second, or with ``end_of_day`` its last.
    A time ago (``7d``) counts back from ``now`` (default: the clock's)."""
    if text is None:
        return None
    ago = AGO.fullmatch(text)
    if ago:
        try:
            back = timedelta(**{UNITS[ago[2]]: float(ago[1])})
            return stamp((now or datetime.now(UTC)) - back)
        except OverflowError:
            raise UsageError(f"{flag}: {text!r} reaches back before the year 1") from None
    try:
        day = date.fromisoformat(text)
    except ValueError:
        pass
    else:
        return stamp(datetime.combine(day, time.max if end_of_day else time.min))
    try:
        return stamp(datetime.fromisoformat(text))
    except ValueError:
        raise UsageError(f"{flag}: {text!r} is not a date or date-time (UTC), such as 2025-01-31 "
                         "or 2025-01-31T12:00, nor a time ago such as 7d, 36h, 90m or 2w") from None


def parse_threshold(text: str | None) -> float | None:
    if text is None:
        return None
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise UsageError(f"--threshold must be a number, not {text!r}")
    if value < 0:
        raise UsageError(f"--threshold must be at least 0, as the watcher's, not {text!r}")
    return value


def alerted(changes: Iterable[Change], threshold: float | None) -> Iterator[Change]:
    """The changes the watcher would alert at ``threshold`` (all without one):
    burns known before and after that moved by more than it."""
    if threshold is None:
        yield from changes
        return
    from bittensor_orvane import orvane

    for change in changes:
        if change.old is not None and change.new is not None and orvane.owner_burn_changed(
                change.old, change.new, threshold):
            yield change


def shown_time(taken_at: str) -> str:
    try:
        return datetime.strptime(taken_at, TIME_FORMAT).strftime("%Y-%m-%d %H:%M:%S")
    except ValueError:
        return taken_at


def show_burn(burn: str | None) -> str:
    """A burn as the alerts show it; a dash for a subnet not in the listing."""
    if burn is None:
        return ABSENT
    from bittensor_orvane import orvane

    return orvane.format_owner_burn(burn)


def _listing(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def write_table(changes: Sequence[Change], out: TextIO) -> None:
    """Texts from taostats are shown with control characters escaped, as log
    lines show them: a burn cannot move the cursor or clear the terminal."""
    rows = [(escaped(shown_time(c.taken_at)), f"SN{escaped(c.netuid)}", escaped(show_burn(c.old)),
             escaped(show_burn(c.new))) for c in changes]
    header = ("time (UTC)", "subnet", "burn", "")
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(3)]
    out.write(f"{header[0]:<{widths[0]}}  {header[1]:<{widths[1]}}  {header[2]}\n")
    for when, subnet, old, new in rows:
        out.write(f"{when:<{widths[0]}}  {subnet:<{widths[1]}}  {old:>{widths[2]}} \u2192 {new}\n")


def write_csv(changes: Iterable[Change], out: TextIO) -> None:
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["time", "netuid", "old_burn", "new_burn"])
    for c in changes:
        writer.writerow([c.taken_at, c.netuid, "" if c.old is None else c.old, "" if c.new is None else c.new])


def write_json(changes: Iterable[Change], out: TextIO) -> None:
    """One JSON object per line: the full texts, null for a subnet not in the listing."""
    for c in changes:
        out.write(json.dumps({"time": c.taken_at, "netuid": c.netuid, "old_burn": c.old, "new_burn": c.new}) + "\n")


def check_plot(args: argparse.Namespace) -> None:
    """Refuses a chart that cannot be drawn before anything is read."""
    from bittensor_orvane.history import chart

    if not args.plot.lower().endswith(chart.SUFFIXES):
        raise UsageError(f"--plot draws into a .png or .svg file, not {args.plot!r}")
    directory = os.path.dirname(os.path.abspath(args.plot))
    if not os.path.isdir(directory):
        raise UsageError(f"--plot: the directory {directory} does not exist; create it or choose another path")
    if args.subnet and len(set(args.subnet)) > chart.MOST:
        raise UsageError(f"--plot draws at most {chart.MOST} subnets")
    try:
        chart.pyplot()
    except ImportError:
        raise UsageError(f"--plot needs matplotlib: {chart.INSTALL}") from None


def plot(history: History, args: argparse.Namespace, netuids: list[str] | None, since: str | None,
         until: str | None, threshold: float | None, out: TextIO) -> int:
    from bittensor_orvane.history import chart

    chosen = netuids if netuids is not None else chart.movers(history.changes(None, since, until))
    marks = alerted(history.changes(chosen, since, until), threshold) if threshold is not None else ()
    drawn = chart.draw(history, args.plot, chosen, since, until, threshold, marks)
    if not drawn:
        print(f"{PROG}: no burn moved in that range; nothing drawn", file=sys.stderr)
        return 1
    out.write(f"chart of {', '.join(f'SN{n}' for n in drawn)} written to {args.plot}\n")
    return 0


def run(args: argparse.Namespace, out: TextIO | None = None) -> int:
    """Carries out parsed ``history`` flags; raises UsageError for unusable ones."""
    out = out or sys.stdout
    if not args.history:
        raise UsageError(f"no history database given: use --history PATH or set {ENV_PATH}")
    since = parse_when(args.since, "--since")
    until = parse_when(args.until, "--until", end_of_day=True)
    if since is not None and until is not None and since > until:
        raise UsageError(f"--since ({since}) comes after --until ({until}); nothing can match")
    threshold = parse_threshold(args.threshold)
    if args.limit is not None and args.limit < 1:
        raise UsageError(f"--limit must be at least 1, not {args.limit}")
    if args.plot:
        check_plot(args)
    try:
        history, _ = History.passing_reader(args.history)
    except HistoryError as e:
        raise UsageError(str(e)) from None
    with history:
        netuids = history.netuids(args.subnet) if args.subnet else None
        if args.plot:
            # A chart of subnets never recorded would say that nothing moved.
            missing = sorted(set(args.subnet or ()) - {subnet_number(netuid) for netuid in netuids or ()})
            if missing:
                named = _listing([f"SN{n}" for n in missing])
                verb = "is" if len(missing) == 1 else "are"
                if not netuids:
                    print(f"{PROG}: {named} {verb} not in this history; nothing drawn", file=sys.stderr)
                    return 1
                print(f"{PROG}: note: {named} {verb} not in this history", file=sys.stderr)
            return plot(history, args, netuids, since, until, threshold, out)
        changes = alerted(history.changes(netuids, since, until), threshold)
        if args.csv:
            write_csv(islice(changes, args.limit), out)
            return 0
        if args.json:
            write_json(islice(changes, args.limit), out)
            return 0
        limit = args.limit or TABLE_LIMIT
        shown = list(islice(changes, limit + 1))
        if not shown:
            out.write("no changes recorded for these filters\n")
            return 0
        write_table(shown[:limit], out)
        if len(shown) > limit:
            out.write(f"({limit} newest shown; --limit N shows more)\n")
        return 0


def parse(argv: Sequence[str], env: Mapping[str, str]) -> argparse.Namespace:
    """The flags of ``argv`` over the environment and the config file."""
    return build_parser(settings_from(argv, env, {"history": (ENV_PATH, config_file.TEXT)})).parse_args(argv)


def main(argv: Sequence[str], env: Mapping[str, str]) -> int:
    """``orvane-watch history ARGS``: 0 done, 1 nothing to draw or a failed
    read, 2 a usage problem (one line on standard error)."""
    try:
        return run(parse(argv, env))
    except UsageError as e:
        for line in str(e).split("\n"):
            write_line(f"{PROG}: ", line)
        return 2
    except BrokenPipeError:  # `history --csv | head`: the reader has all it wanted
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Exception as e:  # a database that fails while read: one line, no traceback
        write_line(f"{PROG}: ", f"{type(e).__name__}: {e}")
        return 1
