"""orvane-watch: a ready host for the burn watcher.

Runs the startup snapshot and then the poll loop, as a long-running service
would, or a single watch cycle with --once. ``--check`` verifies the settings
against taostats and Telegram, ``--dry-run`` prints what would be posted, and
``--demo`` runs everything against stand-in servers inside this process,
without a taostats key or a Telegram bot.

The watcher's flags are top-level; further tasks are git-style subcommands,
chosen by the first word (``orvane-watch WORD ...``), each a module of its own
with its own flags.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
from collections.abc import Mapping, Sequence
from typing import Any, NoReturn

from bittensor_orvane.notify.config import ConfigError
from bittensor_orvane.shared.env_files import SUFFIX, FileSettingError, with_files
from bittensor_orvane.shared.log import one_line, without_urls, write_line
from bittensor_orvane.watcher import check, config_file, service
from bittensor_orvane.watcher.settings import (
    API_KEY,
    TELEGRAM,
    SettingsError,
    Uses,
    default,
    history_problem,
    load,
)

PROG = "orvane-watch"

# word: (module with main(argv, env) -> int, one line for --help)
SUBCOMMANDS: dict[str, tuple[str, str]] = {
    "history": ("bittensor_orvane.history.cli", "the burn changes recorded with --history: a table, CSV or a chart"),
    "serve": ("bittensor_orvane.status.cli", "a status page of the recorded history: overview, subnets, JSON, health"),
    "bot": ("bittensor_orvane.bot.cli", "a Telegram bot where anyone follows subnets from their own chat"),
    "outbox": ("bittensor_orvane.watcher.outbox_cli", "what waits undelivered: list it, --retry, --drop ID, --drop-all ROUTE"),
}

# The settings that may come from a file named by NAME_FILE (a container's
# secret, a systemd credential): the secrets, and the chat id beside them.
FROM_FILES = (API_KEY, *TELEGRAM, "ORVANE_NOTIFY")

# Flags that only the watcher's runs use: --demo refuses them rather than
# ignore them (its state lives in a temporary directory, its threshold is its own).
DEMO_IGNORES = ("state", "threshold", "interval", "pause_file", "notify_timeout", "outbox_max_age")
UNSET = object()

# What each kind of run needs from the settings.
USES = {
    "watch": Uses(),
    "dry_run": Uses(telegram=False, write_state=False, record=False),
    "check": Uses(read_state=False, record=False, read_history=True),
}


class _Parser(argparse.ArgumentParser):
    """argparse's usage errors, with the flags' text (whatever was typed or
    pasted) made one line of bounded size, as every line of the host, and no
    URL in it: a route URL after a mistyped flag is a secret."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{self.prog}: error: {one_line(without_urls(message))}\n")


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    def env_default(name: str) -> str:
        return default(name, env)

    subcommands = "".join(f"\n  {word:<10}{summary}" for word, (_, summary) in SUBCOMMANDS.items())
    parser = _Parser(
        prog=PROG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Watch the owner burn rate of every Bittensor subnet and alert a Telegram chat "
        "when burns move.\nTAOSTATS_API_KEY, TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID come from the "
        "environment (TAOSTATS_API_BASE and TAOSTATS_USER_AGENT optionally).",
        epilog=f"subcommands (orvane-watch WORD --help):{subcommands}" if subcommands else None,
    )
    parser.add_argument("--state", default=env_default("state"), metavar="PATH",
                        help="burn state file (env ORVANE_STATE_PATH; default %(default)s)")
    parser.add_argument("--threshold", default=env_default("threshold"), metavar="DELTA",
                        help="a burn must move by more than this, at least 0, to alert "
                        "(env ORVANE_THRESHOLD; default %(default)s)")
    parser.add_argument("--interval", default=env_default("interval"), metavar="MINUTES",
                        help="minutes between watch cycles, at least 1 (env ORVANE_INTERVAL_MINUTES; default %(default)s)")
    parser.add_argument("--pause-file", default=env_default("pause_file"), metavar="PATH",
                        help="the watcher stops when this file appears (env ORVANE_PAUSE_FILE; default: none)")
    parser.add_argument("--history", metavar="PATH",
                        help="record every look into this SQLite database, for `orvane-watch history` "
                        "(env ORVANE_HISTORY; default: off)")
    parser.add_argument("--config", metavar="PATH",
                        help="settings and [[route]] tables from this TOML file (env ORVANE_CONFIG; default: none)")
    parser.add_argument("--notify", action="append", metavar="URL",
                        help="also send alerts to this Apprise URL (repeatable; env ORVANE_NOTIFY, "
                        "URLs separated by spaces)")
    parser.add_argument("--notify-timeout", default=env_default("notify_timeout"), metavar="SECONDS",
                        help="time-out of each route's delivery (env ORVANE_NOTIFY_TIMEOUT; default %(default)s)")
    parser.add_argument("--outbox-max-age", default=env_default("outbox_max_age"), metavar="HOURS",
                        help="undelivered messages are retried for this long (env ORVANE_OUTBOX_MAX_AGE; "
                        "default %(default)s)")
    parser.add_argument("--once", action="store_true", help="run a single watch cycle; its result is the exit status")
    parser.add_argument("--no-snapshot", action="store_true", help="skip the startup snapshot")
    parser.add_argument("--dry-run", action="store_true",
                        help="print each message instead of posting it and leave the state file as it is; "
                        "needs no bot token or chat id")
    parser.add_argument("--check", action="store_true",
                        help="verify the key, the bot token and the chat id, one line per check, and exit; "
                        "changes nothing")
    parser.add_argument("--send-test", action="store_true", help="with --check: also post a short test message")
    parser.add_argument("--demo", action="store_true",
                        help="run against stand-in servers in this process: no key, no bot, no internet")
    parser.add_argument("--verbose", action="store_true",
                        help="with --demo: show the whole snapshot and state file")
    parser.add_argument("--version", action=_Version, help="show the version and the module's build, and exit")
    return parser


class _Version(argparse.Action):
    """Like argparse's own version action, but the text (which imports the
    module and reads its file) is made only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        from bittensor_orvane.watcher.version import version_text

        sys.stdout.write(version_text())
        parser.exit()


def given(parser: argparse.ArgumentParser, argv: Sequence[str], dests: Sequence[str]) -> list[str]:
    """The flags among ``dests`` given on the command line (a default from
    the environment does not count): argparse leaves a destination that the
    namespace already holds alone unless its flag is given."""
    probe = parser.parse_args(argv, argparse.Namespace(**dict.fromkeys(dests, UNSET)))
    return [f"--{dest.replace('_', '-')}" for dest in dests if getattr(probe, dest) is not UNSET]


def refuse_combinations(parser: argparse.ArgumentParser, args: argparse.Namespace) -> None:
    if args.send_test and not args.check:
        parser.error("--send-test goes with --check")
    if args.verbose and not args.demo:
        parser.error("--verbose goes with --demo")
    for alone in ("check", "demo"):
        if not getattr(args, alone):
            continue
        others = [name for name in ("once", "no_snapshot", "dry_run", "check", "demo")
                  if name != alone and getattr(args, name)]
        if others:
            parser.error(f"--{alone} runs on its own, without --{others[0].replace('_', '-')}")


def from_files(env: Mapping[str, str]) -> Mapping[str, str]:
    """``env`` with the settings named by ``NAME_FILE`` read in. The module
    reads the taostats key from ``os.environ`` at every request, so a key
    from a file goes there too when ``env`` is this process's environment
    (only this process's copy: a process listing never shows it)."""
    resolved = with_files(env, FROM_FILES)
    if env is os.environ and resolved is not env and API_KEY + SUFFIX in env:
        os.environ[API_KEY] = resolved[API_KEY]
        del os.environ[API_KEY + SUFFIX]
    return resolved


def watch(argv: Sequence[str], env: Mapping[str, str], known_secrets: list[str] | None = None) -> int:
    """Runs the watcher; ``known_secrets`` receives every secret of the
    settings (route URLs' pieces included) as soon as they are loaded, so a
    caller's last-resort line can hide them too."""
    try:
        env = from_files(env)
        if known_secrets is not None:
            known_secrets.extend(env.get(name, "").strip() for name in (API_KEY, TELEGRAM[0]))
        layers = config_file.layered(argv, env)
    except (ConfigError, FileSettingError) as e:
        for problem in e.problems:
            write_line(f"{PROG}: ", problem)
        return 2
    env = layers.env
    parser = build_parser(env)
    args = parser.parse_args(argv)
    refuse_combinations(parser, args)
    ignored = given(parser, argv, DEMO_IGNORES) if args.demo else []
    if args.demo and args.notify:  # its route posts to a stand-in; a real one would get nothing
        ignored.insert(0, "--notify")
    if ignored:
        parser.error(f"--demo runs on its own, without {ignored[0]}")
    if args.demo:
        from bittensor_orvane.watcher import demo

        # Checked as the watcher checks it, before the demo tells its story.
        refused = history_problem(args.history) if args.history else None
        if refused:
            write_line(f"{PROG}: ", refused)
            return 2
        return demo.run_demo(verbose=args.verbose, history_path=args.history)
    kind = "check" if args.check else "dry_run" if args.dry_run else "watch"
    flagged = set(given(parser, argv, list(layers.keys)))
    from_file = {name: key for name, key in layers.keys.items() if f"--{name.replace('_', '-')}" not in flagged}
    try:
        settings = load(args, env, USES[kind], layers.routes, from_file, layers.problems)
    except SettingsError as e:
        for problem in e.problems:
            write_line(f"{PROG}: ", problem)
        return 2
    if known_secrets is not None:
        known_secrets.extend(settings.secrets)
    from bittensor_orvane import orvane

    if args.check:
        return check.run_checks(orvane, settings, send_test=args.send_test, out=sys.stdout)
    return service.run(orvane, settings, once=args.once, snapshot=not args.no_snapshot,
                       dry_run=args.dry_run, out=sys.stdout, env=env)


def main(argv: Sequence[str] | None = None, env: Mapping[str, str] | None = None) -> int:
    env = os.environ if env is None else env
    words = list(sys.argv[1:] if argv is None else argv)
    known_secrets: list[str] = []
    try:
        if words and words[0] in SUBCOMMANDS:
            module = importlib.import_module(SUBCOMMANDS[words[0]][0])
            return int(module.main(words[1:], env))
        return watch(words, env, known_secrets)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (`| head`): no complaint, and stdout pointed at
        # nothing so the flush at exit does not fail again. The status a
        # writer killed by SIGPIPE would have.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except Exception as e:  # whatever no part of the command expected: one line, no traceback
        secrets = [env.get(name, "").strip() for name in (API_KEY, TELEGRAM[0])] + known_secrets
        write_line(f"{PROG}: ", f"{type(e).__name__}: {e}", secrets)
        return 1


if __name__ == "__main__":
    sys.exit(main())
