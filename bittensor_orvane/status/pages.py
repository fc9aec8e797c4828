"""The status page's HTML and JSON, rendered from ``status.data``.

HTML comes from Jinja2 templates with autoescaping on for every template (the
``web`` extra), shipped beside this module in ``templates/``, with the
stylesheet and the sorting script in ``static/``. Burns are shown through the module's own
``format_owner_burn``, as the alerts show them. JSON carries the full texts and
escapes ``<``, ``>`` and ``&`` (and everything beyond ASCII), so it stays inert
even where it is pasted into a page.
"""

from __future__ import annotations

import json
import re
import secrets
from collections.abc import Callable
from datetime import UTC, datetime
from decimal import Decimal
from pathlib import Path
from typing import TYPE_CHECKING, Any
from urllib.parse import quote

from bittensor_orvane.history.cli import show_burn
from bittensor_orvane.history.store import parse_time
from bittensor_orvane.shared.log import escaped
from bittensor_orvane.status.data import Movement
from bittensor_orvane.status.svg import SPARK_VIEW_BOX, burn_value

if TYPE_CHECKING:
    import jinja2

TEMPLATES = Path(__file__).with_name("templates")
STATIC_FILES = Path(__file__).with_name("static")
STATIC = {"status.css": "text/css; charset=utf-8", "status.js": "text/javascript; charset=utf-8"}
INSTALL = "pip install 'bittensor-orvane[web]'"


def show_movement(movement: Movement) -> str:
    """A burn's move over a window: signed, rounded as burns are shown."""
    if movement.before == movement.now:
        return "0" if movement.changes else ""  # a move there and back still counts
    if movement.before is None:
        return "new"
    if movement.now is None:
        return "left"
    moved = movement.delta
    if moved is None:
        return "changed"
    text = show_burn(repr(moved))
    return f"+{text}" if moved > 0 and not text.startswith("-") else text


def movement_key(movement: Movement) -> str:
    """The sort key of a move: its size; unchanged is 0; a move that is no
    number sorts last."""
    moved = movement.delta
    if moved is not None:
        return repr(moved)
    return "0" if movement.before == movement.now else ""


def burn_key(burn: str | None) -> str:
    """The sort key of a burn: its number; a burn that is no finite number sorts last."""
    value = burn_value(burn)
    return "" if value is None else repr(value)


def show_time(taken_at: str) -> str:
    moment = parse_time(taken_at)
    return taken_at if moment is None else moment.strftime("%Y-%m-%d %H:%M")


def age(taken_at: str, now: datetime) -> float | None:
    """Seconds from a stored time to ``now``; None when the text is no time."""
    moment = parse_time(taken_at)
    return None if moment is None else (now - moment).total_seconds()


# Pages are made once a minute, their ages counted from the minute's start:
# a look taken later in that minute is up to a minute "ahead" of it.
PAGE_MINUTE = 60.0


def show_age(seconds: float | None) -> str:
    if seconds is None:
        return "at an unknown time"
    if seconds <= -PAGE_MINUTE:
        return "ahead of this machine's clock"
    if seconds < 0:
        return "under a minute ago"
    if seconds < 90:
        return f"{seconds:.0f} s ago"
    if seconds < 90 * 60:
        return f"{seconds / 60:.0f} min ago"
    if seconds < 36 * 3600:
        return f"{seconds / 3600:.0f} h ago"
    return f"{seconds / 86400:.0f} days ago"


# Longer links than this are cut by common proxies and browsers' limits.
MAX_LINK = 2000


def _linkable(netuid: str) -> str:
    """A netuid's path segment, every byte but digits and letters encoded; ""
    for a netuid no page can be found at: empty, holding "/" (servers decode
    "%2F" before the app sees the path, so such a segment is no netuid), or
    too long for a link."""
    segment = quote(netuid, safe="")
    return segment if netuid and "/" not in netuid and len(segment) <= MAX_LINK else ""


def subnet_url(netuid: str) -> str:
    """A subnet's page, or "" when it has none to link to (see ``_linkable``)."""
    segment = _linkable(netuid)
    return f"/subnet/{segment}" if segment else ""


def subnet_json_url(netuid: str) -> str:
    segment = _linkable(netuid)
    return f"/api/subnet/{segment}.json" if segment else ""


# A decimal goes through json.dumps as a string holding this mark and its
# digits, then loses the quotes: a number written exactly as computed. The
# mark is new in every process, so no text from outside can carry it.
_NUMBER_MARK = f"number-{secrets.token_hex(8)}:"
_MARKED_NUMBER = re.compile(f'"{re.escape(_NUMBER_MARK)}([-+.0-9Ee]+)"')


def _mark_numbers(data: Any) -> Any:
    if isinstance(data, Decimal):
        return _NUMBER_MARK + str(data) if data.is_finite() else None
    if isinstance(data, dict):
        return {key: _mark_numbers(value) for key, value in data.items()}
    if isinstance(data, (list, tuple)):
        return [_mark_numbers(value) for value in data]
    return data


def json_bytes(data: Any) -> bytes:
    """JSON text: ASCII only, ``<``, ``>`` and ``&`` escaped, decimals
    (``decimal.Decimal``) written as exact numbers."""
    text = json.dumps(_mark_numbers(data), ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    text = _MARKED_NUMBER.sub(r"\1", text)
    return (text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026") + "\n").encode()


_static: dict[str, bytes] = {}


def static_file(name: str) -> tuple[bytes, str] | None:
    """A stylesheet or script of the page and its content type; None for any other name."""
    if name not in STATIC:
        return None
    if name not in _static:
        _static[name] = (STATIC_FILES / name).read_bytes()
    return _static[name], STATIC[name]


def web_available() -> bool:
    """Whether the web extra is installed: Jinja2, Flask and Waitress."""
    try:
        import flask  # noqa: F401
        import jinja2  # noqa: F401
        import waitress  # type: ignore[import-untyped]  # noqa: F401
    except ImportError:
        return False
    return True


def _visible(value: Any) -> Any:
    """Every text a template writes, with control characters written
    visibly (``\\x1b``), as log lines write them: autoescaping leaves them
    as they are, and a netuid or burn from outside could put them into the
    page's text and attributes."""
    return escaped(value) if isinstance(value, str) else value


BOT_USERNAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{3,31}")


def follow_url(bot_username: str, netuid: str) -> str | None:
    """The deep link that opens the bot with "/start sn<netuid>" ready, or
    None (no bot, or a netuid that is no number: a start parameter holds
    letters, digits, "_" and "-" only)."""
    if not bot_username or not netuid.isascii() or not netuid.isdigit():
        return None
    return f"https://t.me/{bot_username}?start=sn{netuid}"


class Pages:
    """The HTML templates, loaded once; ImportError without Jinja2."""

    def __init__(self, bot_username: str = "") -> None:
        """``bot_username``: the Telegram bot (``orvane-watch bot``) whose deep
        link each subnet page offers as "Follow in Telegram"; none when empty."""
        import jinja2

        self._env: jinja2.Environment = jinja2.Environment(
            loader=jinja2.FileSystemLoader(TEMPLATES), autoescape=True, undefined=jinja2.StrictUndefined,
            trim_blocks=True, lstrip_blocks=True, auto_reload=False, finalize=_visible)
        filters: dict[str, Callable[..., Any]] = dict(
            burn=show_burn, movement=show_movement, movement_key=movement_key, burn_key=burn_key,
            when=show_time, subnet_url=subnet_url, subnet_json_url=subnet_json_url)
        self._env.filters.update(filters)
        self._env.globals["follow_url"] = lambda netuid: follow_url(bot_username, netuid)
        self._env.globals.update(spark_view_box=SPARK_VIEW_BOX)

    def render(self, template: str, now: datetime | None = None, **context: Any) -> bytes:
        now = now or datetime.now(UTC)
        return self._env.get_template(template).render(
            now=now, ago=lambda taken_at: show_age(age(taken_at, now)), **context).encode()
