"""The watcher under a service manager: readiness, status, watchdog, clean stops.

With ``NOTIFY_SOCKET`` set (a ``Type=notify`` unit) the watcher sends
``READY=1`` when its poll loop starts, ``STATUS=`` after every cycle,
``WATCHDOG=1`` while the loop makes progress, and ``STOPPING=1`` when it ends.
Without it nothing is sent; SIGTERM is handled either way.

The watchdog ping is tied to progress of the loop, not to a clock: it is sent
at each step of the module's interval sleep (the module sleeps at most one
second at a time), at each sleep inside a cycle (retry waits, the pause between
message parts) and at each cycle's start and end. A request that hangs sends
nothing, so once it hangs past the unit's ``WatchdogSec=`` systemd kills and
restarts the watcher. A thread pinging on a timer would keep a hung watcher
alive for ever.

SIGTERM ends the watcher at once while it sleeps or while a cycle is still
reading (nothing written yet). Once a cycle has begun to save, the signal waits
for the cycle to end: the save, its history record and its alert belong
together, and a stop between them would lose the record or the alert.

Everything is wired by rebinding names in the module's namespace (its
``time``, ``run_orvane_once``, ``run_burn_startup_snapshot``,
``save_burn_state`` and ``diff_burns``); each wrapper calls what it replaced.
"""

from __future__ import annotations

import contextlib
import signal
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from datetime import datetime, timezone
from types import FrameType, ModuleType
from typing import Any

from bittensor_orvane.shared import sd_notify
from bittensor_orvane.shared.hooks import rebound


# The shortest piece a sleep is cut into for the watchdog's sake: a watchdog
# time under half a second is no setting for a loop that sleeps for minutes.
MIN_PIECE = 0.25


class Terminated(BaseException):
    """SIGTERM asked the watcher to stop. Not an Exception: the poll loop,
    which goes on after any Exception of a cycle, lets it through."""


class _Pinging:
    """Stands in for the module's ``time``: every sleep is progress. A sleep
    longer than ``piece`` is slept in pieces, with progress between them."""

    def __init__(self, real: Any, progress: Callable[[], None], piece: float | None) -> None:
        self._real = real
        self._progress = progress
        self._piece = piece

    def sleep(self, seconds: float) -> None:
        self._progress()
        left = seconds
        while self._piece is not None and left > self._piece:
            self._real.sleep(self._piece)
            left -= self._piece
            self._progress()
        self._real.sleep(left)
        self._progress()

    def __getattr__(self, name: str) -> Any:
        return getattr(self._real, name)


class Supervision:
    """One run of the watcher as a service manager sees it."""

    def __init__(self, env: Mapping[str, str], clock: Callable[[], float] = time.monotonic) -> None:
        self._env = env
        self._clock = clock
        period = sd_notify.watchdog_interval(env)
        # ``period`` is half the unit's watchdog time. Pings go out at most once
        # a second (the module's sleep steps come that often) and at least
        # twice per period, so a late step or two never lets the watchdog fire.
        self._gap = None if period is None else min(1.0, period / 2)
        self._last_ping = -float("inf")
        self.cycles = 0
        self.failures = 0
        self._saved: tuple[str, int] | None = None  # this cycle's time stamp and subnets
        self._changes = 0
        self._stop_asked = False
        self._holding = False  # a cycle has begun to save: SIGTERM waits for its end

    # -- the notify protocol

    def send(self, message: str) -> None:
        sd_notify.notify(message, self._env)

    def progress(self) -> None:
        if self._gap is None:
            return
        now = self._clock()
        if now - self._last_ping >= self._gap:
            self._last_ping = now
            self.send("WATCHDOG=1")

    def ready(self, status: str) -> None:
        """READY=1, and what the watcher does from now on as its first status."""
        self.send("READY=1")
        self.send(f"STATUS={status}")

    def stopping(self) -> None:
        self.send("STOPPING=1")

    def status(self, failed: bool) -> str:
        """The text of ``STATUS=`` after a cycle."""
        self.cycles += 1
        self.failures += failed
        tally = f"{self.failures} of {self.cycles} cycle(s) failed"
        if self._saved is None:  # nothing fetched, or the cycle raised before its save
            now = datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
            return f"last cycle at {now} UTC failed (see the journal); {tally}"
        taken_at, subnets = self._saved
        shown = taken_at.replace("T", " ").rstrip("Z")
        alert = ", alert not posted (see the journal)" if failed else ""
        return f"last cycle at {shown} UTC: {subnets} subnets, {self._changes} change(s){alert}; {tally}"

    # -- SIGTERM

    def _terminate(self, signum: int, frame: FrameType | None) -> None:
        self._stop_asked = True
        if not self._holding:
            raise Terminated

    def _cycle_over(self) -> None:
        self._holding = False
        if self._stop_asked:
            raise Terminated

    @contextlib.contextmanager
    def sigterm_handled(self) -> Iterator[None]:
        """SIGTERM raises Terminated (at once, or at the end of a cycle that
        has begun to save) inside the block; the previous handler afterwards.
        Signals reach the main thread only, so elsewhere nothing changes."""
        if threading.current_thread() is not threading.main_thread():
            yield
            return
        previous = signal.signal(signal.SIGTERM, self._terminate)
        try:
            yield
        finally:
            signal.signal(signal.SIGTERM, previous)

    # -- the rebindings

    def hooks(self, orvane: ModuleType) -> contextlib.AbstractContextManager[dict[str, Any]]:
        """Wrappers around the module's names for a ``with`` block; bind them
        after every other hook, so the save wrapper holds SIGTERM around the
        recorder's save and record together."""
        cycle = orvane.run_orvane_once
        snapshot = orvane.run_burn_startup_snapshot
        save = orvane.save_burn_state
        diff = orvane.diff_burns

        def run_orvane_once(**kwargs: Any) -> Any:
            self._saved, self._changes = None, 0
            self.progress()
            try:
                result = cycle(**kwargs)
            except Exception:
                self.send(f"STATUS={self.status(failed=True)}")
                raise
            else:
                self.send(f"STATUS={self.status(failed=result != 0)}")
                return result
            finally:
                self.progress()
                self._cycle_over()

        def run_burn_startup_snapshot(**kwargs: Any) -> Any:
            try:
                return snapshot(**kwargs)
            finally:
                self._cycle_over()

        def save_burn_state(path: str, burns: dict[str, str], updated_at: str) -> None:
            self._holding = True
            save(path, burns, updated_at)
            self._saved = (updated_at, len(burns))

        def diff_burns(*args: Any, **kwargs: Any) -> Any:
            changes = diff(*args, **kwargs)
            self._changes = len(changes)
            return changes

        return rebound(orvane, time=_Pinging(orvane.time, self.progress, None if self._gap is None else max(self._gap, MIN_PIECE)), run_orvane_once=run_orvane_once,
                       run_burn_startup_snapshot=run_burn_startup_snapshot, save_burn_state=save_burn_state,
                       diff_burns=diff_burns)
