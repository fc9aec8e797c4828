"""What a route receives: the module's own texts, cut to the service's limit;
the listing notices; the mark of a late message.

A route's alert is ``format_burn_alert`` of the route's changes, the text the
main chat would get for them: same lines, same order, same four places. A
text longer than the service takes is cut by the module's ``_chunk_text``
with the service's limit, less room for a part number and a late mark, and
numbered as the module numbers the parts it posts. ``_chunk_text`` repeats a
three-line header and drops the fourth line; the alert's header is two lines
and its fourth line is its first change, so the alert is handed to it with an
empty third header line, taken out of each part again: nothing is dropped. A
single line too long for any part (a burn text can be any length) is broken
into pieces that fit.
"""

from __future__ import annotations

from collections.abc import Iterable
from types import ModuleType

from bittensor_orvane.notify.outbox import made_at

# Room kept in every part for "(delayed: from 2026-12-15 08:30 UTC)\n" and
# for a part number up to "(9999/9999)\n".
LATE_ROOM = 40
NUMBER_ROOM = 12
LISTING_TITLE = "Subnet listing changed"


def parts(orvane: ModuleType, text: str, limit: int) -> list[str]:
    """``text`` cut into numbered parts that each fit ``limit`` with a late
    mark on top; every line of ``text`` is in exactly one part."""
    budget = max(1, limit - LATE_ROOM - NUMBER_ROOM)
    if len(text) <= budget:
        return [text]
    lines = text.split("\n")
    two_line_header = len(lines) > 3 and lines[2] == "" and lines[3] != ""
    lines = _fitting(lines, 2 if two_line_header else 3, budget)
    if two_line_header:
        chunks = orvane._chunk_text("\n".join([*lines[:2], "", *lines[2:]]), budget + 1)
        chunks = ["\n".join(c.split("\n")[:2] + c.split("\n")[3:]) for c in chunks]
    else:
        chunks = orvane._chunk_text("\n".join(lines), budget)
    total = len(chunks)
    return chunks if total == 1 else [f"({i}/{total})\n{chunk}" for i, chunk in enumerate(chunks, 1)]


def _fitting(lines: list[str], header: int, budget: int) -> list[str]:
    """``lines`` with any body line too long for a part (a burn text from
    taostats can be any length) broken into pieces that fit, so that no part
    goes over the limit; no character is dropped."""
    room = max(1, budget - sum(len(line) + 1 for line in lines[:header]) - 1)
    fitting = lines[:header + 1]
    for line in lines[header + 1:]:
        fitting += [line[i:i + room] for i in range(0, len(line), room)] or [""]
    return fitting


def route_alert(orvane: ModuleType, changes: list[tuple[str, str, str]], updated_at: str) -> str:
    return str(orvane.format_burn_alert(changes, updated_at))


def listing_lines(orvane: ModuleType, prev: dict[str, str], current: dict[str, str]) -> list[tuple[str, str]]:
    """(netuid, line) for every subnet that appeared in or left the listing
    between two looks, in netuid order."""
    def order(netuid: str) -> tuple[int, int | str]:
        try:
            return (0, int(netuid))
        except ValueError:
            return (1, netuid)

    found = [(n, f"New in the listing: SN{n}, burn {orvane.format_owner_burn(current[n])}")
             for n in current if n not in prev]
    found += [(n, f"Left the listing: SN{n}, last burn {orvane.format_owner_burn(prev[n])}")
              for n in prev if n not in current]
    return sorted(found, key=lambda item: order(item[0]))


def listing_notice(lines: Iterable[str], updated_at: str) -> str:
    """The notice: a header of three lines, as the snapshot has, so that the
    module cuts and numbers a long one for the main chat as it does a
    snapshot."""
    body = list(lines)
    new = sum(line.startswith("New") for line in body)
    summary = f"{new} new, {len(body) - new} left"
    return "\n".join([LISTING_TITLE, f"{updated_at} UTC", summary, "", *body])


def late(text: str, made: str) -> str:
    """``text`` with the late mark as its first line."""
    when = made_at(made)
    shown = made if when is None else f"{when:%Y-%m-%d %H:%M} UTC"
    return f"(delayed: from {shown})\n{text}"
