"""The watcher's settings, checked before any request is made.

Every problem is found in one pass and reported on a line of its own, naming
the flag and its environment variable and saying what to do, so that an
operator fixes them all at once instead of one run at a time. A value that
would make the watcher misbehave (a negative threshold alerts on every cycle,
an interval under a minute is silently stretched by the module) is refused,
not adjusted.
"""

from __future__ import annotations

import argparse
import contextvars
import dataclasses
import functools
import json
import math
import os
import sqlite3
import stat
from collections.abc import Mapping, Sequence

from bittensor_orvane.history.store import History, HistoryError, special_file_problem
from bittensor_orvane.notify import config as notify_config
from bittensor_orvane.notify import outbox
from bittensor_orvane.notify.routes import Route, has_secret_parts
from bittensor_orvane.shared.log import Secrets

# name of the flag's destination: (flag, environment variable, default)
FLAGS = {
    "state": ("--state", "ORVANE_STATE_PATH", "orvane-burns.json"),
    "threshold": ("--threshold", "ORVANE_THRESHOLD", "0.01"),
    "interval": ("--interval", "ORVANE_INTERVAL_MINUTES", "10"),
    "pause_file": ("--pause-file", "ORVANE_PAUSE_FILE", ""),
    "history": ("--history", "ORVANE_HISTORY", ""),
    "notify_timeout": ("--notify-timeout", "ORVANE_NOTIFY_TIMEOUT", "10"),
    "outbox_max_age": ("--outbox-max-age", "ORVANE_OUTBOX_MAX_AGE", "24"),
}

# Secrets and the API key come from the environment only, never from flags, so
# they do not show in a process listing.
API_KEY = "TAOSTATS_API_KEY"
TELEGRAM = ("TELEGRAM_BOT_TOKEN", "TELEGRAM_CHAT_ID")

# The longest interval taken: a year. Longer ones are no watching, and an
# interval such as 1e12 minutes cannot even be turned into a first cycle's time.
MAX_INTERVAL_MINUTES = 525_600.0
# A route's send waits at most this long: longer, one down peer holds a cycle for minutes.
MAX_NOTIFY_TIMEOUT = 300.0
# The members a state file may hold: those the watcher writes.
STATE_MEMBERS = frozenset({"owner_burn_rate", "updated_at_utc"})

OUTBOX_SUFFIX = ".outbox.json"  # the outbox is the state file's path with this

NEW_BASELINE = "move it aside to start a new baseline, or point --state (or ORVANE_STATE_PATH) at the right file"


class SettingsError(Exception):
    """One or more settings are missing or unusable; one text per problem."""

    def __init__(self, problems: list[str]):
        super().__init__("; ".join(problems))
        self.problems = problems


@dataclasses.dataclass(frozen=True)
class Uses:
    """What a run touches, so that only that is demanded of the settings."""

    telegram: bool = True  # the bot token and the chat id
    read_state: bool = True  # the state file's content
    write_state: bool = True  # the state file's directory
    record: bool = True  # into the history database, when one is set
    read_history: bool = False  # reads the history database without recording


@dataclasses.dataclass(frozen=True)
class Settings:
    state_path: str
    threshold: float
    interval_minutes: float
    pause_path: str
    api_key: str
    bot_token: str
    chat_id: str
    history_path: str = ""
    # The state file's directory takes no new file: saves rewrite it in place.
    state_in_place: bool = False
    routes: tuple[Route, ...] = ()
    notify_timeout: float = 10.0
    outbox_max_age: float = 24.0
    # A route URL with secret parts came from --notify, where the process list shows it.
    flagged_secrets: bool = False

    @functools.cached_property
    def secrets(self) -> Secrets:
        """The texts that no output line may show: the key, the bot token and
        every piece of a route's URL; found once per configuration, not per
        line."""
        return Secrets((self.api_key, self.bot_token, *(s for route in self.routes for s in route.secrets)))

    @property
    def outbox_path(self) -> str:
        return self.state_path + OUTBOX_SUFFIX


def default(name: str, env: Mapping[str, str]) -> str:
    _, variable, fallback = FLAGS[name]
    return env.get(variable, fallback)


# Settings whose value came from the config file: their key there, as a
# problem names it ('PATH: key "threshold"'), for the length of a load.
_from_file: contextvars.ContextVar[Mapping[str, str]] = contextvars.ContextVar("from_file", default={})


def _named(name: str) -> str:
    origin = _from_file.get().get(name)
    if origin:
        return origin
    flag, variable, _ = FLAGS[name]
    return f"{flag} (or {variable})"


def _listing(names: list[str]) -> str:
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def _number(text: str, name: str, least: float, what: str, problems: list[str],
            most: tuple[float, str] | None = None) -> float:
    """``text`` as a number from ``least`` on (up to ``most``'s value, which
    its text names), or NaN with a problem."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value >= least):
        problems.append(f"{_named(name)} must be {what} of at least {least:g}, not {text!r}")
    elif most is not None and value > most[0]:
        problems.append(f"{_named(name)} must be {what} of at most {most[1]}, not {text!r}")
    else:
        return value
    return math.nan


def _unsendable(name: str, value: str, header: bool = False) -> str | None:
    """Why the environment's ``value`` of ``name`` cannot go into a request
    (every alert would then fail after its state was saved), or None."""
    try:
        value.encode("latin-1" if header else "utf-8")
    except UnicodeEncodeError:
        what = "characters that an HTTP header cannot carry" if header else "bytes that are no UTF-8 text"
        return f"{name} holds {what}; set it again"
    if any(ord(char) < 0x20 or ord(char) == 0x7F for char in value):
        return f"{name} holds control characters; set it again"
    return None


def _directory_problem(path: str, name: str, writable: bool,
                       written: str = "the state file is replaced there on every cycle",
                       in_place: bool = False) -> str | None:
    """A problem with the directory that will hold ``path``, or None;
    ``written`` says why it must be writable. With ``in_place``, an existing
    file that may be written stands in for a directory that may not."""
    if not path:
        return f"{_named(name)} is empty; give the path of a file"
    # A state file that is a link is rewritten where the link points.
    directory = os.path.dirname(os.path.realpath(path))
    if not os.path.isdir(directory):
        return f"{_named(name)}: the directory {directory} does not exist; create it or choose another path"
    if writable and not os.access(directory, os.W_OK | os.X_OK) and not (
            in_place and os.path.isfile(path) and os.access(path, os.W_OK)):
        return f"{_named(name)}: the directory {directory} is not writable for this user; {written}"
    if os.path.isdir(path):
        return f"{_named(name)}: {path} is a directory; give the path of a file in it"
    return None


def _json_kind(value: object) -> str:
    kinds = {list: "an array", str: "a string", bool: "true or false", type(None): "null"}
    return kinds.get(type(value), "a number")


def state_file_problem(path: str) -> str | None:
    """Why the existing state file at ``path`` cannot serve as the previous
    burns, or None (also when there is no file yet: the first cycle makes it)."""
    try:
        mode = os.stat(path).st_mode
    except FileNotFoundError:
        return None
    except OSError as e:
        return f"state file {path} cannot be examined ({e.strerror or e}); check its permissions"
    if not stat.S_ISREG(mode):
        return f"state file {path} is not a regular file; {NEW_BASELINE}"
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return f"state file {path} cannot be read ({e.strerror or e}); check its owner and permissions"
    # Decoded and parsed as the module reads it: strict UTF-8, no byte-order mark.
    try:
        value = json.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        wrong = "is not UTF-8 text"
    except json.JSONDecodeError as e:
        wrong = "is empty" if not data.strip() else f"is not JSON ({e.msg} at line {e.lineno} column {e.colno})"
    else:
        if isinstance(value, dict):
            not_burns = _not_burn_state(value)
            if not_burns is None:
                return None
            wrong = f"holds a JSON object that is no burn state file ({not_burns})"
        else:
            wrong = f"holds {_json_kind(value)}, not a JSON object"
    return f"state file {path} {wrong}; {NEW_BASELINE}"


def _not_burn_state(value: dict[str, object]) -> str | None:
    """What marks a JSON object as something other than the watcher's state,
    which the first save would overwrite or the first load silently empty; None
    for a burn state (an empty object and a null burn map included)."""
    other = sorted(set(value) - STATE_MEMBERS)
    if other:
        shown = ", ".join(json.dumps(name) for name in other[:3]) + (", ..." if len(other) > 3 else "")
        return f"other members: {shown}"
    burns = value.get("owner_burn_rate")
    if burns is not None and not isinstance(burns, dict):
        return f'"owner_burn_rate" holds {_json_kind(burns)}, not an object of burns'
    if isinstance(burns, dict) and any(isinstance(b, (dict, list)) for b in burns.values()):
        return '"owner_burn_rate" holds more than burns'
    if not isinstance(value.get("updated_at_utc", ""), str):
        return '"updated_at_utc" is no time text'
    return None


def history_directory_problem(path: str) -> str | None:
    return _directory_problem(path, "history", writable=True,
                              written="the history database and its journal are written there")


def history_problem(path: str) -> str | None:
    """Why the history database at ``path`` cannot record, or None. Opening it
    as the recorder will makes a new database, or checks that an existing file
    is one of ours, before the watcher starts rather than at its first look."""
    problem = history_directory_problem(path)
    if problem:
        return problem
    try:
        History.writer(path).close()
    except HistoryError as e:
        return f"{_named('history')}: {e}; choose another path"
    except sqlite3.Error as e:
        return f"{_named('history')}: {path} cannot be opened ({e}); check its owner and permissions"
    return None


def load(args: argparse.Namespace, env: Mapping[str, str], uses: Uses,
         file_routes: tuple[Route, ...] = (), from_file: Mapping[str, str] | None = None,
         file_problems: Sequence[str] = ()) -> Settings:
    """The settings of this run, or SettingsError with every problem found
    (``file_problems``, the config file's, first). ``from_file`` names, for
    each setting whose value came from the config file, its key there."""
    token = _from_file.set(from_file or {})
    try:
        return _load(args, env, uses, file_routes, list(file_problems))
    finally:
        _from_file.reset(token)


def _load(args: argparse.Namespace, env: Mapping[str, str], uses: Uses, file_routes: tuple[Route, ...],
          problems: list[str]) -> Settings:
    wanted = [API_KEY, *(TELEGRAM if uses.telegram else ())]
    missing = [name for name in wanted if not env.get(name, "").strip()]
    if missing:
        verb = "is" if len(missing) == 1 else "are"
        problems.append(f"{_listing(missing)} {verb} not set in the environment")
    for name in (name for name in wanted if name not in missing):
        unsendable = _unsendable(name, env[name].strip(), header=name == API_KEY)
        if unsendable:
            problems.append(unsendable)
    threshold = _number(args.threshold, "threshold", 0.0, "a number", problems)
    interval = _number(args.interval, "interval", 1.0, "a number of minutes", problems,
                       most=(MAX_INTERVAL_MINUTES, f"{MAX_INTERVAL_MINUTES:,.0f} (a year)"))
    state_problem = _directory_problem(args.state, "state", uses.write_state, in_place=True)
    if state_problem is None and uses.read_state:
        state_problem = state_file_problem(args.state)
    if state_problem:
        problems.append(state_problem)
    # None: no --history flag (the demo records only where it is told to).
    history = default("history", env) if args.history is None else args.history
    if history and uses.record:
        problem = history_problem(history)
        if problem:
            problems.append(problem)
    elif history and uses.read_history:
        special = special_file_problem(history)  # never left to block a reader later
        if special:
            problems.append(f"{_named('history')}: {special}; choose another path")
    if args.pause_file:
        pause_problem = _directory_problem(args.pause_file, "pause_file", writable=False)
        if pause_problem:
            problems.append(pause_problem)
    notify_timeout = _number(getattr(args, "notify_timeout", None) or default("notify_timeout", env),
                             "notify_timeout", 1.0, "a number of seconds", problems,
                             most=(MAX_NOTIFY_TIMEOUT, f"{MAX_NOTIFY_TIMEOUT:g}"))
    outbox_max_age = _number(getattr(args, "outbox_max_age", None) or default("outbox_max_age", env),
                             "outbox_max_age", 0.0, "a number of hours", problems)
    routes = routes_of(args, env, file_routes, problems)
    if args.state:
        special = outbox.special_file_problem(args.state + OUTBOX_SUFFIX)
        if special:
            problems.append(f"{_named('state')}: {special}; the outbox lives beside the state file, move that "
                            "away")
    if problems:
        raise SettingsError(problems)
    return Settings(
        state_path=args.state,
        threshold=threshold,
        interval_minutes=interval,
        pause_path=args.pause_file,
        api_key=env[API_KEY].strip(),
        bot_token=env.get(TELEGRAM[0], "").strip(),
        chat_id=env.get(TELEGRAM[1], "").strip(),
        history_path=history,
        state_in_place=uses.write_state and not os.access(
            os.path.dirname(os.path.realpath(args.state)), os.W_OK | os.X_OK),
        routes=routes,
        notify_timeout=notify_timeout,
        outbox_max_age=outbox_max_age,
        flagged_secrets=bool(getattr(args, "notify", None)) and any(
            has_secret_parts(url) for url in args.notify),
    )


def routes_of(args: argparse.Namespace, env: Mapping[str, str], file_routes: tuple[Route, ...],
              problems: list[str]) -> tuple[Route, ...]:
    """The config file's routes, then those of --notify (or, without it, of
    ORVANE_NOTIFY, URLs separated by spaces)."""
    flagged = getattr(args, "notify", None)
    urls, source = (flagged, "--notify") if flagged else (env.get("ORVANE_NOTIFY", "").split(), "ORVANE_NOTIFY")
    added, found = notify_config.url_routes(urls, {route.name for route in file_routes}, source)
    problems.extend(found)
    return (*file_routes, *added)
