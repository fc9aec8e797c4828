"""``orvane-watch bot``: the Telegram bot over the watcher's history.

Exit status: 0 after SIGTERM (or a check that passed), 130 after Ctrl-C, 1
when Telegram refuses the token or cannot be reached, 2 for unusable
settings (every problem on a line of its own).
"""

from __future__ import annotations

import asyncio
import sqlite3
import sys
from collections.abc import Mapping, Sequence
from typing import TextIO

from bittensor_orvane.bot.settings import PROG, TOKEN, TOKEN_FALLBACK, Settings, UsageError, build_parser, load
from bittensor_orvane.history.store import History, HistoryError
from bittensor_orvane.shared.env_files import FileSettingError, with_files
from bittensor_orvane.shared.log import one_line, write_line


def check(settings: Settings, out: TextIO) -> int:
    """Asks getMe and reads the history's last look; one line each."""
    from telegram.error import TelegramError

    from bittensor_orvane.bot.deliverer import error_text
    from bittensor_orvane.bot.service import build_application

    async def ask() -> str:
        app = build_application(settings)
        async with app.bot as bot:
            return str(bot.username)

    failed = False
    try:
        username = asyncio.run(ask())
        out.write(f"{PROG}: bot: @{username}\n")
    except TelegramError as e:
        out.write(f"{PROG}: bot: {one_line(error_text(e), settings.secrets)}\n")
        failed = True
    try:
        with History.reader(settings.history) as history:
            last = history.last_look()
        out.write(f"{PROG}: history: last look {last.taken_at if last else 'none yet'} ({last.subnets if last else 0} "
                  "subnets)\n")
    except (HistoryError, sqlite3.Error) as e:
        out.write(f"{PROG}: history: {one_line(str(e))}\n")
        failed = True
    return 1 if failed else 0


def main(argv: Sequence[str], env: Mapping[str, str]) -> int:
    parser = build_parser(env)
    try:
        args = parser.parse_args(list(argv))
        if args.demo:
            from bittensor_orvane.bot.demo import run_demo

            return int(run_demo(sys.stdout))
        # The token may come from a file (a systemd credential, a container's secret).
        env = with_files(env, (TOKEN, TOKEN_FALLBACK))
        settings = load(args, env)
    except (UsageError, FileSettingError) as e:
        for problem in e.problems:
            write_line(f"{PROG}: ", problem)
        return 2
    if args.check:
        return check(settings, sys.stdout)
    from bittensor_orvane import orvane
    from bittensor_orvane.bot.service import run
    from bittensor_orvane.bot.store import StoreError

    try:
        return run(orvane, settings, sys.stdout, env)
    except (StoreError, sqlite3.Error) as e:
        write_line(f"{PROG}: ", f"the bot database {settings.db}: {e}", settings.secrets)
        return 2
    except KeyboardInterrupt:
        return 130
