"""What a route receives: the module's own texts, cut to the service's limit;
the listing notices; the mark of a late message.

A route's alert is ``format_burn_alert`` of the route's changes, the text the
main chat would get for them: same lines, same order, same four places. A
text longer than the service takes is cut into numbered parts with the
service's limit (``shared/message_parts.py``, as the bot cuts its messages).
"""

from __future__ import annotations

from collections.abc import Iterable
from types import ModuleType

from bittensor_orvane.notify.outbox import made_at

LISTING_TITLE = "Subnet listing changed"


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
