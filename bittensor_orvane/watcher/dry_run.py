"""--dry-run: real watch cycles against taostats and the state file as it is,
with every message that would be posted printed instead, and nothing saved.

Only the Telegram post and the save are replaced, in the module's namespace,
so the module still cuts and numbers long reports as it would for the chat.
Not saving matters: a dry run that rewrote the state file would make the next
real cycle compare against burns no one was alerted about, and swallow that
alert.
"""

from __future__ import annotations

import contextlib
from types import ModuleType
from collections.abc import Callable
from typing import Any, TextIO

from bittensor_orvane.shared import hooks
from bittensor_orvane.watcher import chat_view


def rebinding(orvane: ModuleType, out: TextIO) -> contextlib.AbstractContextManager[dict[str, Any]]:
    """The module's send and save replaced for a ``with`` block."""

    def show(text: str, token: str, chat_id: str) -> tuple[bool, str]:
        title = f"dry run \u00b7 would post to chat {chat_id}" if chat_id else "dry run \u00b7 would post"
        out.write(chat_view.chat_box(title, text))
        out.flush()
        return True, ""

    def keep_state(path: str, burns: dict[str, str], updated_at: str) -> None:
        pass

    return hooks.rebound(orvane, send_burn_telegram=show, save_burn_state=keep_state)


def route_printer(out: TextIO) -> Callable[[str, str], None]:
    """Prints a route's message under the route's name."""

    def show(route: str, text: str) -> None:
        out.write(chat_view.chat_box(f"dry run \u00b7 would post to route {route}", text))
        out.flush()

    return show
