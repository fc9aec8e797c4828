"""A text cut into numbered parts for a service with a message limit, by the
module's own ``_chunk_text``, as the module numbers the parts it posts.

``_chunk_text`` repeats a three-line header and drops the fourth line; the
alert's header is two lines and its fourth line is its first change, so the
alert is handed to it with an empty third header line, taken out of each part
again: nothing is dropped. A single line too long for any part (a burn text
can be any length) is broken into pieces that fit. Every part keeps room for a
part number and a late mark on top.
"""

from __future__ import annotations

from types import ModuleType

# Room kept in every part for a late mark such as
# "(delayed: from 2026-12-15 08:30 UTC)\n" and for "(9999/9999)\n".
LATE_ROOM = 40
NUMBER_ROOM = 12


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
    """``lines`` with any body line too long for a part broken into pieces
    that fit, so that no part goes over the limit; no character is dropped."""
    room = max(1, budget - sum(len(line) + 1 for line in lines[:header]) - 1)
    fitting = lines[:header + 1]
    for line in lines[header + 1:]:
        fitting += [line[i:i + room] for i in range(0, len(line), room)] or [""]
    return fitting
