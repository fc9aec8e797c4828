"""Messages shown in a terminal as the Telegram chat would show them: the
demo's stand-in chat and the dry run print them this way."""

from __future__ import annotations

from bittensor_orvane.shared.log import escaped

WIDTH = 64


def trimmed(text: str, keep: int) -> str:
    """A report with its subnet lines after the first ``keep`` summed up in one
    line; the header (everything up to the first empty line) stays whole."""
    lines = text.split("\n")
    start = lines.index("") + 1 if "" in lines else 0
    body = lines[start:]
    if len(body) <= keep + 1:  # a summary line would hide no more than one line
        return text
    return "\n".join([*lines[:start], *body[:keep], f"\u2026 {len(body) - keep} more subnets"])


def chat_box(title: str, text: str) -> str:
    """``text`` framed, one framed line per line of the message, under
    ``title``. The message comes from outside (burn texts): within its lines,
    control characters are escaped, so it cannot drive the terminal."""
    heading = f" {escaped(title)} "
    lines = [f"\u250c\u2500{heading}{'\u2500' * max(0, WIDTH - len(heading) - 2)}"]
    lines += [f"\u2502 {escaped(line)}" for line in text.split("\n")]
    lines.append("\u2514" + "\u2500" * (WIDTH - 1))
    return "\n".join(lines) + "\n"
