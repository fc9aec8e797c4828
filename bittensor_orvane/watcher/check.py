"""orvane-watch --check: verifies the key, the bot token and the chat id
without waiting for a real alert, and changes nothing.

One line per check, ``ok`` or what failed and what to do; the exit status is 0
when every check passed. The taostats check is one listing request made by
the module's own code, with its retries cut to a single attempt; the Telegram
checks ask the Bot API who the bot is (getMe) and whether it can see the chat
(getChat). With ``--send-test`` one short message is posted through the
module's sender. The state file is neither read nor written.
"""

from __future__ import annotations

import functools
import json
import os
import socket
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime, timezone
from types import ModuleType
from typing import Any, TextIO

from bittensor_orvane.history.store import History, HistoryError
from bittensor_orvane.notify import check as route_check
from bittensor_orvane.notify.outbox import write_problem
from bittensor_orvane.shared import hooks
from bittensor_orvane.shared.log import write_line
from bittensor_orvane.watcher.settings import Settings, history_directory_problem

TELEGRAM_API = "https://api.telegram.org"
TELEGRAM_TIMEOUT = 30.0  # as the module's own Telegram requests

TAOSTATS_HINTS = {
    401: "check TAOSTATS_API_KEY",
    403: "check TAOSTATS_API_KEY",
    404: "check TAOSTATS_API_BASE",
    429: "rate limited; try again in a minute",
}
BOT_HINT = "check TELEGRAM_BOT_TOKEN"
CHAT_HINT = "check TELEGRAM_CHAT_ID, and that the bot is a member of the chat"
NETWORK_HINT = "check the network"


class CheckFailed(Exception):
    """A check did not pass; the text says why and what to do. ``status`` is
    the HTTP status of a refusal, if that was it."""

    def __init__(self, text: str, status: int | None = None) -> None:
        super().__init__(text)
        self.status = status


# The Bot API's answers to a token it does not know (401) or cannot even parse
# (404), whatever the method: the token is at fault, not the chat id.
TOKEN_REFUSED = (401, 404)


def _failure(e: Exception, hint: str) -> str:
    return f"{type(e).__name__}: {e}; {hint}"


def _short(text: str, limit: int = 300) -> str:
    return text if len(text) <= limit else f"{text[:limit]}\u2026"


def check_taostats(orvane: ModuleType, settings: Settings) -> str:
    origin = orvane.api_base()
    one_attempt = functools.partial(orvane.with_retries, max_retries=1)
    try:
        with hooks.rebound(orvane, with_retries=one_attempt):
            result = orvane.fetch_all_subnets_latest(settings.api_key)
    except Exception as e:
        raise CheckFailed(_failure(e, f"{NETWORK_HINT} and TAOSTATS_API_BASE ({origin})")) from None
    if isinstance(result, list):
        return f"{len(result)} subnets from {origin}"
    response = result.get("response")
    fields = response if isinstance(response, dict) else {}
    if "parse_error" in fields:
        hint = f"the reply is not JSON; check TAOSTATS_API_BASE ({origin})"
    elif "http_status" in fields:
        hint = TAOSTATS_HINTS.get(fields["http_status"], f"check TAOSTATS_API_BASE ({origin})")
    else:
        hint = "the reply held no subnet rows"
    raise CheckFailed(f"{_short(json.dumps(response))}; {hint}")


def bot_api(token: str, method: str, fields: dict[str, str] | None = None) -> dict[str, Any]:
    """The "result" of one Bot API call, or CheckFailed with Telegram's reason.
    Posted as a form, as the module posts its messages; the token goes into the
    URL path quoted, so no character of it can change the request."""
    url = f"{TELEGRAM_API}/bot{urllib.parse.quote(token, safe=':')}/{method}"
    request = urllib.request.Request(
        url, data=urllib.parse.urlencode(fields or {}).encode("ascii"),
        headers={"Content-Type": "application/x-www-form-urlencoded"})
    try:
        with urllib.request.urlopen(request, timeout=TELEGRAM_TIMEOUT) as response:
            reply = json.loads(response.read().decode("utf-8"))
    except urllib.error.HTTPError as e:
        with e:
            text = e.read().decode("utf-8", "replace")
        try:
            reason = json.loads(text).get("description") or text
        except (ValueError, AttributeError):
            reason = text or e.reason
        raise CheckFailed(f"{_short(str(reason))} (HTTP {e.code})", e.code) from None
    result = reply.get("result") if isinstance(reply, dict) and reply.get("ok") else None
    if not isinstance(result, dict):
        raise CheckFailed(f"unexpected reply {_short(json.dumps(reply))}")
    return result


def _telegram(method: str, token: str, fields: dict[str, str] | None, hint: str) -> dict[str, Any]:
    try:
        return bot_api(token, method, fields)
    except CheckFailed as e:
        raise CheckFailed(f"{e}; {BOT_HINT if e.status in TOKEN_REFUSED else hint}") from None
    except Exception as e:
        raise CheckFailed(_failure(e, NETWORK_HINT)) from None


def check_bot(orvane: ModuleType, settings: Settings) -> str:
    bot = _telegram("getMe", settings.bot_token, None, BOT_HINT)
    return f"@{bot['username']}" if bot.get("username") else str(bot.get("first_name", "a bot without a name"))


def check_chat(orvane: ModuleType, settings: Settings) -> str:
    chat = _telegram("getChat", settings.bot_token, {"chat_id": settings.chat_id}, CHAT_HINT)
    kind = chat.get("type", "unknown")
    return f'"{chat["title"]}" ({kind})' if chat.get("title") else f"a {kind} chat"


def check_send(orvane: ModuleType, settings: Settings) -> str:
    now = datetime.now(timezone.utc)
    text = (f"orvane-watch --check on {socket.gethostname()}, {now:%Y-%m-%d %H:%M} UTC: "
            "burn alerts will arrive in this chat.")
    ok, err = orvane.send_burn_telegram_messages(text, settings.bot_token, settings.chat_id)
    if not ok:
        raise CheckFailed(f"the test message was not posted: {err}")
    return "test message posted"


def check_history(orvane: ModuleType, settings: Settings) -> str:
    """Reads the history database without writing to it; a missing one is
    made by the watcher's first look, so only its directory must be there."""
    path = settings.history_path
    if not os.path.exists(path):
        problem = history_directory_problem(path)
        if problem:
            raise CheckFailed(problem)
        return f"{os.path.abspath(path)} will be made at the first look"
    try:
        history, _ = History.passing_reader(path)
        with history:
            last = history.last_look()
    except HistoryError as e:
        raise CheckFailed(f"{e}; choose another --history path") from None
    return f"{os.path.abspath(path)}, last look {last.taken_at}" if last else f"{os.path.abspath(path)}, no look yet"


def check_outbox(orvane: ModuleType, settings: Settings) -> str:
    problem = write_problem(settings.outbox_path)
    if problem:
        raise CheckFailed(problem)
    return f"{os.path.abspath(settings.outbox_path)} can be written"


def route_checks(settings: Settings, send_test: bool) -> list[tuple[str, Any]]:
    """One check per route (and one test post each, with ``send_test``)."""
    checks: list[tuple[str, Any]] = []
    for route in settings.routes:
        checks.append((f"route {route.name}", lambda _o, s, r=route: route_check.describe(r, s.threshold)))
        if send_test:
            checks.append((f"route {route.name}",
                           lambda _o, s, r=route: route_check.send_test(r, s.notify_timeout)))
    return checks


def run_checks(orvane: ModuleType, settings: Settings, *, send_test: bool, out: TextIO) -> int:
    checks = [("taostats", check_taostats), ("telegram bot", check_bot), ("telegram chat", check_chat)]
    if settings.history_path:
        checks.append(("history", check_history))
    if send_test:
        checks.append(("telegram send", check_send))
    if write_problem(settings.outbox_path):  # said only when wrong: the outbox is no setting of its own
        checks.append(("outbox", check_outbox))
    checks += route_checks(settings, send_test)
    failed = 0
    for name, check in checks:
        try:
            line = f"{name:<14} ok      {check(orvane, settings)}"
        except Exception as e:
            failed += 1
            known = isinstance(e, (CheckFailed, route_check.RouteFailed))
            reason = str(e) if known else f"{type(e).__name__}: {e}"
            line = f"{name:<14} FAILED  {reason}"
        write_line("", line, settings.secrets, stream=out)
    return 1 if failed else 0
