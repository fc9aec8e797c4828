"""The bot's settings, checked before anything starts.

Flags beat the environment, which beats the config file (``--config`` or
ORVANE_CONFIG: TOML, the same keys as the flags' names), which beats the
defaults. Every problem is found in one pass and reported on a line of its
own; the token comes from the environment only and is never shown.
"""

from __future__ import annotations

import argparse
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import NoReturn
from urllib.parse import urlsplit

from bittensor_orvane.history.store import special_file_problem
from bittensor_orvane.shared import config_file

PROG = "orvane-watch bot"
TOKEN = "ORVANE_BOT_TOKEN"
TOKEN_FALLBACK = "TELEGRAM_BOT_TOKEN"
API_BASE = "ORVANE_BOT_API_BASE"
DEFAULT_API_BASE = "https://api.telegram.org"
CONFIG = "ORVANE_CONFIG"

# name: (flag, environment variable, default, kind in the config file)
FLAGS: dict[str, tuple[str, str, str, type]] = {
    "history": ("--history", "ORVANE_HISTORY", "", str),
    "db": ("--db", "ORVANE_BOT_DB", "", str),
    "threshold": ("--threshold", "ORVANE_THRESHOLD", "0.01", float),
    "max_age": ("--max-age", "ORVANE_BOT_MAX_AGE", "24", float),
    "allow": ("--allow", "ORVANE_BOT_ALLOW", "", list),
    "admin": ("--admin", "ORVANE_BOT_ADMIN", "", list),
    "site_url": ("--site-url", "ORVANE_SITE_URL", "", str),
    "metrics_bind": ("--metrics-bind", "ORVANE_BOT_METRICS_BIND", "", str),
    "rate": ("--rate", "ORVANE_BOT_RATE", "30", float),
    "poll": ("--poll", "ORVANE_BOT_POLL", "5", float),
}
HELP = {
    "history": "the watcher's history database, read-only",
    "db": "the bot's own database (default: beside the history, <history>.bot.sqlite)",
    "threshold": "a chat's threshold until it sets its own",
    "max_age": "hours after which a look or a queued message is too old to send",
    "allow": "answer these chats only (a private bot)",
    "admin": "chats whose /stats is answered (the operators')",
    "site_url": "the status site, for links to its subnet pages",
    "metrics_bind": "serve /metrics for Prometheus on HOST:PORT",
    "rate": "messages a second overall; the per-chat and per-group limits scale with it (a local Bot API server)",
    "poll": "seconds between two looks at the history",
}
METAVARS = {"history": "PATH", "db": "PATH", "threshold": "DELTA", "max_age": "HOURS", "site_url": "URL",
            "metrics_bind": "HOST:PORT", "rate": "PER_SECOND", "poll": "SECONDS"}
# Keys of the watcher's that a file shared with it may hold; the bot leaves them alone.
WATCHER_KEYS = {"state", "interval", "pause_file", "notify_timeout", "outbox_max_age", "route"}


class UsageError(Exception):
    def __init__(self, problems: list[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError([f"{message} (see --help)"])


@dataclass(frozen=True)
class Settings:
    token: str
    api_base: str
    history: str
    db: str
    threshold: float
    max_age: float  # seconds
    allow: frozenset[int]
    admin: frozenset[int]
    site_url: str
    metrics_bind: tuple[str, int] | None
    rate: float
    poll: float  # seconds between looks at the history

    @property
    def secrets(self) -> tuple[str, ...]:
        return (self.token,)


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    parser = Parser(prog=PROG, description="A Telegram bot where people follow subnets' burns from their own chats. "
                    f"The token comes from {TOKEN} (or {TOKEN_FALLBACK}); the API origin from {API_BASE}.")
    for name, (flag, variable, fallback, kind) in FLAGS.items():
        helped = f"{HELP[name]} (env {variable}" + (f"; default {fallback})" if fallback else ")")
        if kind is list:
            parser.add_argument(flag, nargs="+", default=None, metavar="CHAT_ID", help=helped)
        else:
            parser.add_argument(flag, default=None, metavar=METAVARS.get(name, name.upper()), help=helped)
    parser.add_argument("--config", default=None, metavar="PATH", help=f"settings from this TOML file (env {CONFIG})")
    parser.add_argument("--check", action="store_true", help="ask Telegram who the bot is, show the history's last look, and exit")
    parser.add_argument("--demo", action="store_true", help="a conversation with a stand-in Telegram, in this process")
    return parser


def _file_values(path: str, problems: list[str]) -> dict[str, str]:
    try:
        data = config_file.load(path)
    except config_file.ConfigFileError as e:
        problems.extend(e.problems)
        return {}
    values: dict[str, str] = {}
    for key, value in data.items():
        if key in WATCHER_KEYS:
            continue
        if key.lower() in ("token", "bot_token", "orvane_bot_token", "telegram_bot_token"):
            problems.append(f'{path}: key "{key}" is not read from a file; the token stays in the environment '
                            f"({TOKEN})")
            continue
        if key not in FLAGS:
            problems.append(f'{path}: unknown key "{key}" (known: {", ".join(FLAGS)})')
            continue
        kind = FLAGS[key][3]
        if kind is list and isinstance(value, list) and all(isinstance(v, int) and not isinstance(v, bool) for v in value):
            values[key] = " ".join(str(v) for v in value)
        elif kind is float and isinstance(value, (int, float)) and not isinstance(value, bool):
            values[key] = repr(value)
        elif kind is str and isinstance(value, str):
            values[key] = value
        else:
            want = {list: "a list of chat ids", float: "a number", str: "a text"}[kind]
            problems.append(f'{path}: key "{key}" must be {want}')
    return values


def _number(text: str, name: str, least: float, problems: list[str], above: bool = False) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < least or (above and value == least):
        flag, variable = FLAGS[name][:2]
        problems.append(f"{flag} (or {variable}) must be a number {'above' if above else 'of at least'} {least:g}, "
                        f"not {text!r}")
        return math.nan
    return value


def _chat_ids(words: Sequence[str], name: str, problems: list[str]) -> frozenset[int]:
    ids: set[int] = set()
    for word in words:
        try:
            ids.add(int(word))
        except ValueError:
            flag, variable = FLAGS[name][:2]
            problems.append(f"{flag} (or {variable}) takes chat ids (whole numbers), not {word[:40]!r}")
    return frozenset(ids)


def _bind(text: str, problems: list[str]) -> tuple[str, int] | None:
    if not text:
        return None
    host, colon, port = text.rpartition(":")
    host = host.strip("[]")
    if not colon or not host or not port.isdigit() or int(port) > 65535:
        problems.append(f"--metrics-bind (or ORVANE_BOT_METRICS_BIND) must be HOST:PORT, such as 127.0.0.1:9788, "
                        f"not {text!r}")
        return None
    return host, int(port)


def load(args: argparse.Namespace, env: Mapping[str, str], need_token: bool = True) -> Settings:
    """The run's settings, or UsageError with every problem found."""
    problems: list[str] = []
    config = args.config if args.config is not None else env.get(CONFIG, "")
    from_file = _file_values(config, problems) if config else {}

    def value(name: str) -> str:
        given = getattr(args, name)
        if given is not None:
            return " ".join(given) if isinstance(given, list) else str(given)
        _, variable, fallback, _ = FLAGS[name]
        return env.get(variable, from_file.get(name, fallback))

    token = (env.get(TOKEN) or env.get(TOKEN_FALLBACK) or "").strip()
    if need_token and not token:
        problems.append(f"{TOKEN} (or {TOKEN_FALLBACK}) is not set in the environment; BotFather gives the token")
    elif any(ord(c) < 0x21 or ord(c) > 0x7E for c in token):
        problems.append(f"{TOKEN} holds characters no token has; set it again")
    api_base = env.get(API_BASE, DEFAULT_API_BASE).rstrip("/")
    parts = urlsplit(api_base)
    if parts.scheme not in ("http", "https") or not parts.netloc or parts.query or parts.fragment:
        problems.append(f"{API_BASE} must be an http(s) origin such as {DEFAULT_API_BASE}, not {api_base[:80]!r}")
    history = value("history")
    if not history:
        problems.append("no history database given: use --history PATH or set ORVANE_HISTORY")
    else:
        special = special_file_problem(history)
        if special:
            problems.append(special)
    db = value("db") or (history + ".bot.sqlite" if history else "")
    if db:
        directory = os.path.dirname(os.path.abspath(db))
        if history and os.path.realpath(db) == os.path.realpath(history):
            problems.append("--db (or ORVANE_BOT_DB) names the history database; the bot keeps its own beside it")
        elif os.path.exists(db) and not os.path.isfile(db):
            problems.append(f"--db (or ORVANE_BOT_DB): {db} is not a regular file")
        elif not os.path.isdir(directory):
            problems.append(f"--db (or ORVANE_BOT_DB): the directory {directory} does not exist")
        elif not os.access(directory, os.W_OK | os.X_OK):
            problems.append(f"--db (or ORVANE_BOT_DB): the directory {directory} is not writable for this user")
    threshold = _number(value("threshold"), "threshold", 0.0, problems)
    max_age = _number(value("max_age"), "max_age", 0.0, problems)
    rate = _number(value("rate"), "rate", 0.0, problems, above=True)
    poll = _number(value("poll"), "poll", 0.0, problems, above=True)
    allow = _chat_ids(value("allow").split(), "allow", problems)
    admin = _chat_ids(value("admin").split(), "admin", problems)
    site_url = value("site_url").rstrip("/")
    if site_url and urlsplit(site_url).scheme not in ("http", "https"):
        problems.append(f"--site-url (or ORVANE_SITE_URL) must be an http(s) address, not {site_url[:80]!r}")
    metrics = _bind(value("metrics_bind"), problems)
    if problems:
        raise UsageError(problems)
    return Settings(token=token, api_base=api_base, history=history, db=db, threshold=threshold,
                    max_age=max_age * 3600, allow=allow, admin=admin, site_url=site_url, metrics_bind=metrics,
                    rate=rate, poll=poll)

