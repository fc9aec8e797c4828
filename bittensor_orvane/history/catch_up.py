"""The look a killed watcher saved but did not record, recorded at its next start.

Every look is saved into the state file first and recorded into the history
right after. A watcher killed between the two (SIGKILL, a power cut, the
watchdog) leaves a state file whose look the history lacks, and the next cycle
overwrites it. At start, a state file whose time stamp is newer than the
history's last look is therefore recorded, with its own time stamp, once: the
next start finds that look as the last one and records nothing.

Looks are told apart by their burns, not by their second: a look saved in
the same second as the last one recorded, or at an earlier time after the
clock went back, is recorded unless the history already holds it.
"""

from __future__ import annotations

import json
from collections.abc import Iterable
from typing import TextIO

from bittensor_orvane.history.record import FAILED
from bittensor_orvane.history.store import History, storable
from bittensor_orvane.shared.log import write_line

CAUGHT_UP = "[burn] history caught up: "


def saved_look(state_path: str) -> tuple[dict[str, str], str] | None:
    """The burn map and time stamp that the state file holds, as the watcher
    saved them, or None when it holds no such look (missing, unreadable, hand
    made without a time stamp, burns that are not all texts)."""
    try:
        with open(state_path, encoding="utf-8") as f:
            document = json.load(f)
    except (OSError, ValueError):
        return None
    if not isinstance(document, dict):
        return None
    burns, taken_at = document.get("owner_burn_rate"), document.get("updated_at_utc")
    if not isinstance(burns, dict) or not isinstance(taken_at, str) or not taken_at:
        return None
    if not all(isinstance(burn, str) for burn in burns.values()):
        return None
    return burns, taken_at


def catch_up(db_path: str, state_path: str, *, secrets: Iterable[str] = (), busy_timeout: float = 5.0,
             stream: TextIO | None = None) -> bool:
    """Records the state file's look when the history at ``db_path`` lacks it;
    True when it did. One line either way when something was done or failed;
    never raises for a database problem (recording goes on as usual)."""
    look = saved_look(state_path)
    if look is None:
        return False
    burns, taken_at = look
    try:
        with History.writer(db_path, busy_timeout) as history:
            if _holds(history, burns, taken_at):
                return False
            history.record(burns, taken_at)
    except Exception as e:
        write_line(FAILED, f"{type(e).__name__}: {e}", secrets, stream)
        return False
    write_line(CAUGHT_UP, f"the look of {taken_at} ({len(burns)} subnets) recorded from the state file "
               f"{state_path}", secrets, stream)
    return True


def _holds(history: History, burns: dict[str, str], taken_at: str) -> bool:
    """Whether the history already holds the state file's look: a look with
    its time stamp and burns, or a last look as new or newer with its burns
    (recording a look that changed nothing there would add nothing). Time
    stamps sort as texts."""
    last = history.last_look()
    if last is None or last.taken_at < taken_at:
        return False
    burns = dict(storable(burns))  # as the history stores them
    return history.look(last.id) == burns or any(
        history.look(look.id) == burns for look in history.looks(taken_at, taken_at))
