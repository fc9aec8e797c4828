"""What a chat receives: the module's alert text cut to Telegram's limit and
numbered, the listing notice, the late mark, and small pieces the answers share.

An alert is ``format_burn_alert`` of the chat's changes, the text the watcher's
own chat gets for them. A longer one is cut by the module's ``_chunk_text``
and numbered "(i/n)" as the module numbers the parts it posts
(``shared/message_parts.py``).
"""

from __future__ import annotations

import math
from types import ModuleType

from bittensor_orvane.history.store import parse_time
from bittensor_orvane.shared import message_parts

LIMIT = 4096  # characters of one Telegram message
LISTING_TITLE = "Subnet listing changed"
SPARKS = "▁▂▃▄▅▆▇█"

Change = tuple[str, str, str]


def parts(orvane: ModuleType, text: str, limit: int = LIMIT) -> list[str]:
    """``text`` cut into numbered parts that fit a Telegram message with a
    late mark on top, as a route's are cut."""
    return message_parts.parts(orvane, text, limit)


def alert_parts(orvane: ModuleType, changes: list[Change], taken_at: str) -> list[str]:
    return parts(orvane, str(orvane.format_burn_alert(changes, taken_at)))


def listing_notice(orvane: ModuleType, prev: dict[str, str], current: dict[str, str], taken_at: str) -> str | None:
    """Subnets that appeared in or left the listing between two looks, or
    None when none did."""
    lines = [(n, f"New in the listing: SN{n}, burn {orvane.format_owner_burn(current[n])}")
             for n in current if n not in prev]
    new = len(lines)
    lines += [(n, f"Left the listing: SN{n}, last burn {orvane.format_owner_burn(prev[n])}")
              for n in prev if n not in current]
    if not lines:
        return None
    body = [line for _, line in sorted(lines, key=lambda item: netuid_order(item[0]))]
    return "\n".join([LISTING_TITLE, f"{taken_at} UTC", f"{new} new, {len(body) - new} left", "", *body])


def late(text: str, taken_at: str) -> str:
    """``text`` marked as coming late, with the time of its look."""
    when = parse_time(taken_at)
    shown = taken_at if when is None else f"{when:%Y-%m-%d %H:%M} UTC"
    return f"(late: from {shown})\n{text}"


def netuid_order(netuid: str) -> tuple[int, int | str]:
    try:
        return (0, int(netuid))
    except ValueError:
        return (1, netuid)


def burn_value(burn: str | None) -> float | None:
    try:
        value = float(burn) if burn is not None else math.nan
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def sparkline(values: list[float]) -> str:
    """Up to 24 steps as block characters, low to high."""
    if not values:
        return ""
    values = values[-24:]
    low, high = min(values), max(values)
    if high - low < 1e-12:
        return SPARKS[3] * len(values)
    return "".join(SPARKS[min(len(SPARKS) - 1, int((v - low) / (high - low) * len(SPARKS)))] for v in values)


def threshold_text(threshold: float) -> str:
    return f"{threshold:g}"


def subnets_text(netuids: list[str]) -> str:
    return ", ".join("all subnets" if n == "all" else f"SN{n}" for n in netuids)
