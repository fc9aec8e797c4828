"""What a chat receives: the module's alert text cut to Telegram's limit and
numbered, the listing notice, the late mark, and small pieces the answers share.

An alert is ``format_burn_alert`` of the chat's changes, the text the watcher's
own chat gets for them. A longer one is cut by the module's ``_chunk_text``
and numbered "(i/n)" as the module numbers the parts it posts.
``_chunk_text`` repeats a three-line header and drops the fourth line; the
alert's header is two lines and its fourth line is its first change, so the
text goes in with an empty third header line that is taken out of each part
again: nothing is dropped.
"""

from __future__ import annotations

import math
from datetime import UTC, datetime
from types import ModuleType

LIMIT = 4096  # characters of one Telegram message
# Room in every part for "(late: from 2026-12-15 08:30 UTC)\n" and "(9999/9999)\n".
LATE_ROOM = 40
NUMBER_ROOM = 12
LISTING_TITLE = "Subnet listing changed"
SPARKS = "▁▂▃▄▅▆▇█"

Change = tuple[str, str, str]


def parts(orvane: ModuleType, text: str, limit: int = LIMIT) -> list[str]:
    """``text`` cut into numbered parts that each fit ``limit`` with a late
    mark on top; every line of ``text`` is in exactly one part."""
    budget = max(1, limit - LATE_ROOM - NUMBER_ROOM)
    if len(text) <= budget:
        return [text]
    lines = text.split("\n")
    two_line_header = len(lines) > 3 and lines[2] == "" and lines[3] != ""
    header = 2 if two_line_header else 3
    room = max(1, budget - sum(len(line) + 1 for line in lines[:header]) - 1)
    fitting = lines[:header + 1]
    for line in lines[header + 1:]:  # a burn text can be any length: no part may go over
        fitting += [line[i:i + room] for i in range(0, len(line), room)] or [""]
    if two_line_header:
        chunks = orvane._chunk_text("\n".join([*fitting[:2], "", *fitting[2:]]), budget + 1)
        chunks = ["\n".join(c.split("\n")[:2] + c.split("\n")[3:]) for c in chunks]
    else:
        chunks = orvane._chunk_text("\n".join(fitting), budget)
    total = len(chunks)
    return chunks if total == 1 else [f"({i}/{total})\n{chunk}" for i, chunk in enumerate(chunks, 1)]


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


def parse_time(text: str) -> datetime | None:
    try:
        moment = datetime.fromisoformat(text)
    except ValueError:
        return None
    return moment.replace(tzinfo=UTC) if moment.tzinfo is None else moment.astimezone(UTC)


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
