"""``orvane-watch serve``: the status page over the burn history, read-only.

Serves the history database that ``--history`` names (``ORVANE_HISTORY``) on
``--bind`` (127.0.0.1:8787 unless asked otherwise) with Waitress and
``--threads`` worker threads until Ctrl-C or SIGTERM; under systemd
(``NOTIFY_SOCKET``) it says READY=1 once it listens and STOPPING=1 as it stops. It opens the
database read-only for every request, never touches the state file, the key
or the token, and may run beside the watcher recording into the same file.
``--interval`` is the watcher's interval (``ORVANE_INTERVAL_MINUTES``), which
``/healthz`` needs. ``--demo`` serves three days of the offline demo's
listing instead, from a temporary database.
"""

from __future__ import annotations

import argparse
import contextlib
import ipaddress
import math
import os
import signal
import socket
import sqlite3
import sys
import tempfile
import threading
from collections.abc import Iterator, Mapping, Sequence
from typing import TextIO

# The history command's usage errors and parser that raises them: one kind of
# usage error for every subcommand over the history.
from bittensor_orvane.history.cli import ENV_PATH, UsageError, UsageParser, add_config_argument, settings_from
from bittensor_orvane.history.store import History, HistoryError, special_file_problem
from bittensor_orvane.shared import config_file
from bittensor_orvane.shared.log import one_line, write_line
from bittensor_orvane.shared.sd_notify import notify

PROG = "orvane-watch serve"
ENV_INTERVAL = "ORVANE_INTERVAL_MINUTES"
ENV_BOT_USERNAME = "ORVANE_BOT_USERNAME"
DEFAULT_BIND = "127.0.0.1:8787"
DEFAULT_INTERVAL = "10"
DEFAULT_THREADS = 8
MAX_THREADS = 256
SWITCH_INTERVAL = 0.001  # seconds; see serve()


def add_arguments(parser: argparse.ArgumentParser, env: Mapping[str, str]) -> None:
    """The ``serve`` flags, for a parser of its own or a subcommand's."""
    parser.add_argument("--history", default=env.get(ENV_PATH, ""), metavar="PATH",
                        help=f"the history database to show, opened read-only (env {ENV_PATH}, or the --config "
                             "file's history)")
    parser.add_argument("--bind", default=DEFAULT_BIND, metavar="HOST:PORT",
                        help="the address to serve on (default %(default)s: this machine only)")
    parser.add_argument("--interval", default=env.get(ENV_INTERVAL, DEFAULT_INTERVAL), metavar="MINUTES",
                        help="the watcher's interval: /healthz fails when the last look is older than three "
                             f"(env {ENV_INTERVAL}, or the --config file's interval; default {DEFAULT_INTERVAL})")
    add_config_argument(parser)
    parser.add_argument("--threads", default=str(DEFAULT_THREADS), metavar="N",
                        help="worker threads answering requests (default %(default)s; pages come from a cache, "
                             "so a few serve many clients)")
    parser.add_argument("--demo", action="store_true",
                        help="serve three days of the offline demo's listing from a temporary database")
    parser.add_argument("--bot-username", default=env.get(ENV_BOT_USERNAME, ""), metavar="NAME",
                        help="the Telegram bot of `orvane-watch bot`: subnet pages link to it, \"Follow in Telegram\" "
                             f"(env {ENV_BOT_USERNAME}; default: no link)")


def build_parser(env: Mapping[str, str]) -> argparse.ArgumentParser:
    parser = UsageParser(prog=PROG, description="Serve a status page of every subnet's burn from the history database.")
    add_arguments(parser, env)
    return parser


def parse_bind(text: str) -> tuple[str, int]:
    """HOST:PORT (an IPv6 host in brackets) as a host and a port."""
    host, colon, port = text.rpartition(":")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    if not colon or not host or not port.isdigit() or int(port) > 65535:
        raise UsageError(f"--bind must be HOST:PORT, such as {DEFAULT_BIND}, not {text!r}")
    return host, int(port)


def resolve(host: str, port: int) -> tuple[int, tuple[str, int]]:
    """The address family and socket address to bind for a host name or address."""
    try:
        family, _, _, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    except (socket.gaierror, UnicodeError) as e:
        raise UsageError(f"--bind: cannot use host {host!r} ({e})") from None
    return family, (str(address[0]), int(address[1]))


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address.split("%")[0]).is_loopback
    except ValueError:
        return False


def parse_interval(text: str) -> float:
    try:
        minutes = float(text)
    except ValueError:
        minutes = math.nan
    if not math.isfinite(minutes) or minutes <= 0:
        raise UsageError(f"--interval (or {ENV_INTERVAL}) must be a number of minutes above 0, not {text!r}")
    return minutes


def parse_threads(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= MAX_THREADS:
        raise UsageError(f"--threads must be a whole number from 1 to {MAX_THREADS}, not {text!r}")
    return int(text)


def parse_bot_username(text: str) -> str:
    """A bot's username as Telegram allows it (an "@" in front is dropped)."""
    from bittensor_orvane.status.pages import BOT_USERNAME

    name = text.removeprefix("@")
    if name and not BOT_USERNAME.fullmatch(name):
        raise UsageError(f"--bot-username must be a Telegram bot's username (5 to 32 letters, digits or _), "
                         f"not {text!r}")
    return name


def shown(host: str, port: int) -> str:
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def serve(history_path: str, family: int, address: tuple[str, int], interval: float, out: TextIO,
          threads: int = DEFAULT_THREADS, bot_username: str = "") -> int:
    from bittensor_orvane.status.app import create_app
    from bittensor_orvane.status.serving import StatusServer

    app = create_app(history_path, interval_minutes=interval, access_log=sys.stderr, bot_username=bot_username)
    # Waitress's one I/O thread shares the interpreter's lock with the workers;
    # at the default switch interval (5 ms) it waits that long behind them at
    # every hand-over, and with many connections throughput fell to a third.
    sys.setswitchinterval(SWITCH_INTERVAL)
    try:
        server = StatusServer(app, address[0], address[1], threads=threads)
    except OSError as e:
        write_line(f"{PROG}: ", f"cannot serve on {shown(*address)}: {e.strerror or e}")
        return 1
    # SIGTERM is taken over before the address is announced: whoever reads
    # the announcement may stop the server at once.
    interrupted = False
    with _stopped_by_signals() as received:
        try:
            where = shown(address[0], server.port)
            if not is_loopback(address[0]):
                print(f"{PROG}: note: {where} is beyond this machine's loopback: anyone who can reach "
                      "it can read the page (it shows burns and times only)", file=sys.stderr)
            out.write(f"{PROG}: http://{where}/ (history {one_line(history_path)}, read-only, {threads} threads); "
                      "Ctrl-C stops\n")
            out.flush()
            notify("READY=1")  # systemd (Type=notify): listening now
            server.run()  # returns once a signal's _Stop has ended its loop
        except _Stop:
            pass
        except KeyboardInterrupt:
            interrupted = True
        finally:
            notify("STOPPING=1")
            server.close()
    return 130 if interrupted or signal.SIGINT in received[:1] else 0


class _Stop(SystemExit):
    """Raised by the signal handlers: a SystemExit, since Waitress's loop
    passes only that (and KeyboardInterrupt) on, and swallows any other
    exception raised while it handles a socket."""


@contextlib.contextmanager
def _stopped_by_signals() -> Iterator[list[int]]:
    """SIGTERM (systemctl stop, kill) and Ctrl-C end serving; the list
    yielded gets the signal that did, so that the exit status can tell them
    apart (0 for SIGTERM, as a service manager expects, 130 for Ctrl-C), and
    a demo's temporary database is removed rather than left behind. A SIGINT
    that this process was started ignoring (a background job) stays ignored."""
    received: list[int] = []
    if threading.current_thread() is not threading.main_thread():
        yield received
        return

    def stop(signum: int, frame: object) -> None:
        received.append(signum)
        if len(received) == 1:  # a second signal does not cut the clean-up short
            raise _Stop

    previous_term = signal.signal(signal.SIGTERM, stop)
    previous_int = signal.getsignal(signal.SIGINT)
    if previous_int is signal.default_int_handler:
        signal.signal(signal.SIGINT, stop)
    try:
        yield received
    finally:
        signal.signal(signal.SIGTERM, previous_term)
        if previous_int is signal.default_int_handler:
            signal.signal(signal.SIGINT, previous_int)


def run(args: argparse.Namespace, out: TextIO | None = None) -> int:
    """Carries out parsed ``serve`` flags; raises UsageError for unusable ones."""
    from bittensor_orvane.status import pages

    out = out or sys.stdout
    if args.demo and getattr(args, "history_given", False):  # ORVANE_HISTORY, meant for the real one, does not count
        raise UsageError("--demo serves a history of its own, without --history")
    family, address = resolve(*parse_bind(args.bind))
    interval = parse_interval(args.interval)
    threads = parse_threads(args.threads)
    bot_username = parse_bot_username(args.bot_username)
    if not pages.web_available():
        raise UsageError(f"the status page needs Flask, Jinja2 and Waitress: {pages.INSTALL}")
    if args.demo:
        from bittensor_orvane.status.demo import DAYS, build_demo_history

        with tempfile.TemporaryDirectory(prefix="orvane-serve-demo-") as workdir:
            path = os.path.join(workdir, "history.db")
            looks = build_demo_history(path)
            out.write(f"{PROG}: demo history: {looks} looks over {DAYS} days of the offline demo's listing\n")
            return serve(path, family, address, interval, out, threads, bot_username)
    if not args.history:
        raise UsageError(f"no history database given: use --history PATH or set {ENV_PATH}")
    problem = special_file_problem(args.history)
    if problem:
        raise UsageError(problem)
    if not os.path.exists(args.history):
        out.write(f"{PROG}: no database at {one_line(args.history)} yet; the pages answer 503 until the watcher records\n")
    else:
        refuse_no_history(args.history)
    return serve(args.history, family, address, interval, out, threads, bot_username)


def refuse_no_history(path: str) -> None:
    """A file that is no history database (another program's, a newer
    schema) is refused at start, as ``history`` refuses it; one that cannot
    be read now (locked, its permissions) is served, its pages saying why."""
    try:
        history, _ = History.passing_reader(path)
    except HistoryError as e:
        raise UsageError(f"{e}; choose another --history path") from None
    except sqlite3.Error:
        return
    history.close()


def parse(argv: Sequence[str], env: Mapping[str, str]) -> argparse.Namespace:
    """The flags of ``argv`` over the environment and the config file;
    ``history_given`` tells whether --history was among them, not only in
    the environment or the file."""
    env = settings_from(argv, env, {"history": (ENV_PATH, config_file.TEXT),
                                    "interval": (ENV_INTERVAL, config_file.NUMBER)})
    parser = build_parser(env)
    args = parser.parse_args(argv)
    args.history_given = parser.parse_args(argv, argparse.Namespace(history=None)).history is not None
    return args


def main(argv: Sequence[str], env: Mapping[str, str]) -> int:
    """``orvane-watch serve ARGS``: 130 after Ctrl-C, 1 when the address
    cannot be bound, 2 for a usage problem (one line on standard error)."""
    try:
        return run(parse(argv, env))
    except UsageError as e:
        for line in str(e).split("\n"):
            write_line(f"{PROG}: ", line)
        return 2
