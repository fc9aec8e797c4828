"""orvane-watch: a ready host for the burn watcher.

Runs the startup snapshot and then the poll loop, as a long-running service
would, or a single watch cycle with --once. ``--demo`` runs everything against
stand-in servers inside this process, without a taostats key or a Telegram bot.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Mapping, Sequence

PROG = "orvane-watch"

# name of the flag's destination: (environment variable, default)
SETTINGS = {
    "state": ("ORVANE_STATE_PATH", "orvane-burns.json"),
    "threshold": ("ORVANE_THRESHOLD", "0.01"),
    "interval": ("ORVANE_INTERVAL_MINUTES", "10"),
    "pause_file": ("ORVANE_PAUSE_FILE", ""),
}

# Secrets and the API key come from the environment only, never from flags, so
# they do not show in a process listing.
REQUIRED_ENV = ("TAOSTATS_API_KEY", "TELEGRAM_BOT_TOKEN", "TELEGRAM_CHAT_ID")


class SettingError(Exception):
    """A setting is missing or unusable; the text names it."""


def finite_float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(text)
    return value


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    def default(name: str) -> str:
        variable, fallback = SETTINGS[name]
        return env.get(variable, fallback)

    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Watch the owner burn rate of every Bittensor subnet and alert a Telegram chat "
        "when burns move. TAOSTATS_API_KEY, TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID come from the "
        "environment (TAOSTATS_API_BASE and TAOSTATS_USER_AGENT optionally).",
    )
    parser.add_argument("--state", default=default("state"), metavar="PATH",
                        help="burn state file (env ORVANE_STATE_PATH; default %(default)s)")
    parser.add_argument("--threshold", default=default("threshold"), metavar="DELTA",
                        help="a burn must move by more than this to alert (env ORVANE_THRESHOLD; default %(default)s)")
    parser.add_argument("--interval", default=default("interval"), metavar="MINUTES",
                        help="minutes between watch cycles, at least 1 (env ORVANE_INTERVAL_MINUTES; default %(default)s)")
    parser.add_argument("--pause-file", default=default("pause_file"), metavar="PATH",
                        help="the watcher stops when this file appears (env ORVANE_PAUSE_FILE; default: none)")
    parser.add_argument("--once", action="store_true", help="run a single watch cycle; its result is the exit status")
    parser.add_argument("--no-snapshot", action="store_true", help="skip the startup snapshot")
    parser.add_argument("--demo", action="store_true",
                        help="run against stand-in servers in this process: no key, no bot, no internet")
    return parser


def number_setting(text: str, flag: str, variable: str) -> float:
    try:
        return finite_float(text)
    except ValueError:
        raise SettingError(f"{flag} (or {variable}) must be a number, not {text!r}") from None


def required_env(env: Mapping[str, str]) -> dict[str, str]:
    values = {}
    for name in REQUIRED_ENV:
        value = env.get(name, "").strip()
        if not value:
            raise SettingError(f"{name} is not set")
        values[name] = value
    return values


def run(args: argparse.Namespace, env: Mapping[str, str]) -> int:
    from bittensor_orvane import orvane

    threshold = number_setting(args.threshold, "--threshold", "ORVANE_THRESHOLD")
    interval = number_setting(args.interval, "--interval", "ORVANE_INTERVAL_MINUTES")
    secrets = required_env(env)
    common = dict(
        state_path=args.state,
        burn_token=secrets["TELEGRAM_BOT_TOKEN"],
        burn_chat_id=secrets["TELEGRAM_CHAT_ID"],
    )
    if args.once:
        return orvane.run_orvane_once(threshold=threshold, **common)
    if not args.no_snapshot:
        orvane.run_burn_startup_snapshot(**common)
    orvane.run_burn_poll_loop(threshold=threshold, interval_minutes=interval, pause_path=args.pause_file, **common)
    return 0


def main(argv: Sequence[str] | None = None, env: Mapping[str, str] | None = None) -> int:
    env = os.environ if env is None else env
    args = build_parser(env).parse_args(argv)
    try:
        if args.demo:
            from bittensor_orvane import watch_demo

            return watch_demo.run_demo()
        return run(args, env)
    except SettingError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    except Exception as e:  # a failed cycle or snapshot: one line, no traceback
        print(f"{PROG}: {type(e).__name__}: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
