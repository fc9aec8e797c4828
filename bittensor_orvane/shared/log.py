"""Log lines that stay one line each, whatever the outside world put into them.

The host writes a few `[burn] ` lines of its own beside the module's (a failed
startup, a failed history record). The part of such a line that comes from
outside (an exception's text, a peer's reply) is made safe the same way the
module makes its own lines safe:

- every occurrence of a secret in use (the taostats API key, the bot token) is
  written as ``***``; secrets shorter than six characters are not searched for,
  so that short test values do not mangle lines;
- line breaks and other control characters are escaped (``\\n``, ``\\r``,
  ``\\t``; any other as ``\\xHH`` or ``\\uHHHH``), so a peer cannot forge a
  second line;
- the result is cut to 2,000 characters, followed by a marker that says how
  much was left out.
"""

from __future__ import annotations

import re
import sys
from collections.abc import Iterable
from typing import TextIO

MAX_OUTSIDE = 2000
MIN_SECRET = 6
REDACTED = "***"


def _escape_table() -> dict[int, str]:
    named = {"\n": "\\n", "\r": "\\r", "\t": "\\t"}
    table: dict[int, str] = {}
    # C0, DEL, C1, and the two separators that str.splitlines() breaks on too.
    for code in [*range(0x20), 0x7F, *range(0x80, 0xA0), 0x2028, 0x2029]:
        char = chr(code)
        table[code] = named.get(char) or (f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}")
    return table


_ESCAPES = _escape_table()


def escaped(text: str) -> str:
    """``text`` with line breaks and other control characters escaped, as in
    a log line, but neither redacted nor cut: for outside text shown in a
    terminal (a table cell, a line of a message)."""
    return text.translate(_ESCAPES)


# Anything shaped like a URL: a route URL typed after a mistyped flag carries its secrets.
_URL = re.compile(r"\b([A-Za-z][A-Za-z0-9+.-]*)://[^\s'\"]*")


def without_urls(text: str) -> str:
    """``text`` with every URL cut to its scheme (``json://***``), for lines
    about what was typed, where no list of secrets is known yet."""
    return _URL.sub(lambda m: f"{m.group(1)}://***", text)


class Secrets(tuple[str, ...]):
    """Secrets gathered once for many lines, indexed by their first
    characters: a line is scanned once, at a cost that does not grow with the
    number of secrets, so a line costs the same with ten thousand routes'
    secrets as with two."""

    def __new__(cls, secrets: Iterable[str]) -> Secrets:
        return super().__new__(cls, secrets)

    def __init__(self, secrets: Iterable[str]) -> None:
        # First characters: the lengths of the secrets starting so, longest first, each with its texts (a
        # thousand URLs share "json:/"; their lengths are few).
        by_start: dict[str, dict[int, set[str]]] = {}
        for secret in {s for s in self if len(s) >= MIN_SECRET}:
            by_start.setdefault(secret[:MIN_SECRET], {}).setdefault(len(secret), set()).add(secret)
        self._starts = {start: [(n, frozenset(texts)) for n, texts in sorted(lengths.items(), reverse=True)]
                        for start, lengths in by_start.items()}

    def redact(self, text: str) -> str:
        if not self._starts:
            return text
        pieces: list[str] = []
        i = done = 0
        while i <= len(text) - MIN_SECRET:
            # Longest first: where two secrets start at the same place, the longer one is hidden whole.
            found = next((n for n, texts in self._starts.get(text[i:i + MIN_SECRET], ()) if text[i:i + n] in texts), 0)
            if not found:
                i += 1
                continue
            pieces += [text[done:i], REDACTED]
            i = done = i + found
        return "".join(pieces) + text[done:] if pieces else text


def one_line(text: str, secrets: Iterable[str] = ()) -> str:
    """``text`` with secrets redacted, control characters escaped and its
    length bounded."""
    if isinstance(secrets, Secrets):
        text = secrets.redact(text)
    else:
        for secret in secrets:
            if len(secret) >= MIN_SECRET:
                text = text.replace(secret, REDACTED)
    text = escaped(text)
    if len(text) > MAX_OUTSIDE:
        text = f"{text[:MAX_OUTSIDE]}\u2026 ({len(text) - MAX_OUTSIDE:,} more characters)"
    return text


def write_line(prefix: str, outside: str, secrets: Iterable[str] = (), stream: TextIO | None = None) -> None:
    """Writes ``prefix`` and the made-safe ``outside`` text as one line, in
    one write, as the module writes its own lines."""
    (stream or sys.stderr).write(prefix + one_line(outside, secrets) + "\n")
