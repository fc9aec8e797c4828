"""``orvane-watch outbox``: what waits in the outbox, and what to do about it.

Finds the outbox as the watcher does (beside the state file of ``--state``,
``--config`` or the environment) and names each destination by its route in
today's configuration (name and masked URL). Offline: no taostats key, no
request unless asked.

- no flag: one row per waiting message (id, route, masked URL, age, tries,
  last error, first line);
- ``--retry``: delivers what waits now, back-off and all, routes and the main
  chat (the chat needs TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID);
- ``--drop ID``: gives up one message (a unique start of its id will do);
- ``--drop-all ROUTE``: gives up every message of a route (its name, as
  configured or as the outbox last knew it, or "main chat").

Each change is one ``[notify]`` line. A change waits for no one: while a
watcher runs (it holds the outbox, keeping its own copy to write back) it is
refused with one line; the list is shown whenever asked.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Mapping, Sequence
from typing import NoReturn, TextIO

from bittensor_orvane.notify import services
from bittensor_orvane.notify.config import ConfigError
from bittensor_orvane.notify.delivery import Dispatcher
from bittensor_orvane.notify.outbox import MAIN_CHAT, Outbox, Waiting, chat_fingerprint, holding, special_file_problem
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.notify.status import masked_url
from bittensor_orvane.shared.log import Secrets, escaped, without_urls, write_line
from bittensor_orvane.watcher import config_file
from bittensor_orvane.watcher.settings import OUTBOX_SUFFIX, TELEGRAM, default, routes_of

PROG = "orvane-watch outbox"
MAIN_NAMES = ("main chat", "main", "telegram")


class UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(f"{message} (see --help)")


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    parser = _Parser(prog=PROG, description="What waits in the outbox (the messages not yet delivered), and "
                     "what to do about it. Run it while the watcher is stopped.")
    parser.add_argument("--state", default=default("state", env), metavar="PATH",
                        help="the watcher's state file; the outbox lies beside it (env ORVANE_STATE_PATH)")
    parser.add_argument("--config", metavar="PATH", help="the watcher's config file, for route names (env ORVANE_CONFIG)")
    parser.add_argument("--notify-timeout", default=default("notify_timeout", env), metavar="SECONDS",
                        help="time-out of each send with --retry (env ORVANE_NOTIFY_TIMEOUT)")
    what = parser.add_mutually_exclusive_group()
    what.add_argument("--retry", action="store_true", help="deliver what waits now, whatever its back-off")
    what.add_argument("--drop", metavar="ID", help="give up the message with this id")
    what.add_argument("--drop-all", metavar="ROUTE", help='give up every message of this route ("main chat" too)')
    return parser


def _age(seconds: float | None) -> str:
    if seconds is None:
        return "?"
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


def write_table(rows: list[Waiting], names: Mapping[str, tuple[str, str]], out: TextIO) -> None:
    header = ("ID", "ROUTE", "URL", "AGE", "TRIES", "LAST ERROR", "FIRST LINE")
    table = [header]
    for row in rows:
        name, url = names.get(row.destination, (row.route, row.masked_url))
        table.append((row.id[:12], escaped(name or row.destination), escaped(url or "-"), _age(row.age),
                      str(row.tries), escaped(row.last_error or "-")[:60], escaped(row.first_line)[:60]))
    widths = [max(len(line[i]) for line in table) for i in range(len(header) - 1)]
    for line in table:
        out.write("  ".join(cell.ljust(width) for cell, width in zip(line, widths)) + "  " + line[-1] + "\n")


def run(argv: Sequence[str], env: Mapping[str, str], out: TextIO) -> int:
    layers = config_file.layered(argv, env)
    if layers.problems:
        raise ConfigError(layers.problems)
    args = build_parser(layers.env).parse_args(argv)
    problems: list[str] = []
    routes = routes_of(argparse.Namespace(notify=None), layers.env, layers.routes, problems)
    if problems:
        raise ConfigError(problems)
    secrets = Secrets(s for route in routes for s in route.secrets)
    path = args.state + OUTBOX_SUFFIX
    special = special_file_problem(path)
    if special:
        raise UsageError(f"{special}; the outbox lives beside the state file")

    def log(text: str) -> None:
        write_line("[notify] ", text, secrets)

    with holding(path, wait=False) as held:
        changes = args.drop is not None or args.drop_all is not None or args.retry
        if changes and not held:
            write_line(f"{PROG}: ", f"a running watcher holds {path}; stop it first (systemctl stop orvane-watch), "
                       "as it would write its own copy back over the change")
            return 1
        return _act(args, path, routes, env, log, out)


def _act(args: argparse.Namespace, path: str, routes: Sequence[Route], env: Mapping[str, str],
         log: Callable[[str], None], out: TextIO) -> int:
    outbox = Outbox(path, log=log, names={route.name: route.destination for route in routes})
    names = {route.destination: (route.name, masked_url(route)) for route in routes}
    names[MAIN_CHAT] = ("main chat", "telegram")
    if args.drop is not None:
        if outbox.drop(args.drop) is None:
            write_line(f"{PROG}: ", f"no single waiting message has an id starting {args.drop}")
            return 1
        return 0
    if args.drop_all is not None:
        return _drop_all(outbox, routes, args.drop_all)
    if args.retry:
        _retry(outbox, routes, env, args.notify_timeout, log)
    rows = outbox.listing()
    if not rows:
        out.write(f"nothing waits in the outbox {path}\n")
        return 0
    write_table(rows, names, out)
    return 0


def _drop_all(outbox: Outbox, routes: Sequence[Route], name: str) -> int:
    found = [route.destination for route in routes if route.name == name]
    if not found and name.lower() in MAIN_NAMES:
        found = [MAIN_CHAT]
    if not found:  # a route no longer configured, by the name the outbox knew it by
        found = [to for to, state in outbox.destinations.items() if state.name == name] or sorted(
            {m.to for m in outbox.messages if m.route == name})
    dropped = sum(outbox.drop_destination(to) for to in found)
    if not dropped:
        write_line(f"{PROG}: ", f'nothing waits for a route named "{name}"')
        return 1
    return 0


def _retry(outbox: Outbox, routes: Sequence[Route], env: Mapping[str, str], timeout: str,
           log: Callable[[str], None]) -> None:
    from bittensor_orvane import orvane
    from bittensor_orvane.notify import texts

    try:
        seconds = min(300.0, max(1.0, float(timeout)))
    except ValueError:
        raise UsageError(f"--notify-timeout must be a number of seconds, not {timeout!r}") from None
    dispatcher = Dispatcher(routes, outbox, services.send, timeout=seconds, log=log)
    dispatcher.deliver("", now_ignores_back_off=True)
    dispatcher.wait(seconds)
    chat = outbox.waiting(MAIN_CHAT)
    token, chat_id = (env.get(name, "").strip() for name in TELEGRAM)
    if chat and not (token and chat_id):
        log(f"the main chat: {len(chat)} message(s) left waiting: TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID are "
            "needed to post them")
    elif chat and outbox.main_chat_is(chat_fingerprint(chat_id)):
        outbox.flush()  # made for another chat: given up, as the watcher would
    elif chat:
        sent = 0
        for index, message in enumerate(chat):
            if index:
                orvane.time.sleep(1.0)  # as the watcher paces the chat's backlog
            outcome = services.telegram_outcome(*orvane.send_burn_telegram(
                texts.late(message.text, message.made), token, chat_id))
            if not outcome.ok:
                outbox.failed(message, outcome.why)
                log(f"the main chat: not delivered ({outcome.why}); {len(chat) - sent} message(s) kept")
                break
            outbox.delivered(message)
            sent += 1
        if sent:
            log(f"the main chat: sent {sent} delayed message(s)")
    outbox.flush()


def main(argv: Sequence[str], env: Mapping[str, str]) -> int:
    """``orvane-watch outbox ARGS``: 0 done, 1 nothing matched, 2 a usage or
    config problem (one line each on standard error)."""
    try:
        return run(argv, env, sys.stdout)
    except ConfigError as e:
        for problem in e.problems:
            write_line(f"{PROG}: ", problem)
        return 2
    except UsageError as e:
        write_line(f"{PROG}: ", without_urls(str(e)))
        return 2

