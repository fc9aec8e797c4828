"""Recording every look into the history database while the watcher runs.

The module saves each look (a startup snapshot's or a watch cycle's burn map
and its time stamp) through ``save_burn_state``, looked up in its namespace at
the moment of the call. ``recording`` binds a wrapper there for the length of
a ``with`` block: the wrapper calls the save it replaced and, once that has
returned, stores the same burn map and time stamp as a look. A look that
cannot be stored costs one ``[burn] history failed: ...`` line and nothing
else: the state file is already written and the cycle goes on; the next look
tries again on a fresh connection, against what the database really holds.

The routes' status after a cycle's delivery goes through the same recorder
(``record_routes``): the same connection, its own short transaction, the same
one line on failure.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3
from collections.abc import Callable, Iterable, Iterator, Sequence
from types import ModuleType
from typing import TextIO

from bittensor_orvane.history.store import History, RouteStatus
from bittensor_orvane.shared.hooks import rebound
from bittensor_orvane.shared.log import write_line

FAILED = "[burn] history failed: "
REOPENED = "[burn] history reopened: "


def _identity(path: str) -> tuple[int, int] | None:
    """The device and inode of the file at ``path`` (None: no file there)."""
    try:
        st = os.stat(path)
    except OSError:
        return None
    return st.st_dev, st.st_ino


class Recorder:
    """Stores looks into the database at ``path``, opening it on first use."""

    def __init__(self, path: str, secrets: Iterable[str] = (), busy_timeout: float = 5.0,
                 stream: TextIO | None = None) -> None:
        self.path = path
        self.busy_timeout = busy_timeout
        self.recorded = 0
        self.failed = 0
        self._secrets = tuple(secrets)
        self._stream = stream
        self._history: History | None = None
        self._identity: tuple[int, int] | None = None  # device and inode of the open database

    def record(self, burns: dict[str, str], taken_at: str) -> None:
        """Stores one look; a failure is written as one line, never raised.
        After the look the log is checkpointed (a failed checkpoint is tried
        again after the next look)."""
        history = self._store(lambda history: history.record(burns, taken_at), "")
        if history is not None:
            self.recorded += 1
            with contextlib.suppress(sqlite3.Error):
                history.checkpoint()

    def record_routes(self, routes: Sequence[RouteStatus]) -> None:
        """Stores the routes' status as reported after a delivery; a failure
        is one line, never raised. The next look's checkpoint takes its pages."""
        self._store(lambda history: history.record_routes(routes), "route status: ")

    def _store(self, write: Callable[[History], object], what: str) -> History | None:
        """``write`` on the open database (opened first if need be); None
        after a failure, which is written as one line."""
        try:
            self._follow_path()
            if self._history is None:
                self._history = History.writer(self.path, self.busy_timeout)
                self._identity = _identity(self.path)
            write(self._history)
        except Exception as e:
            self.close()
            self.fail(f"{what}{type(e).__name__}: {e}")
            return None
        return self._history

    def fail(self, text: str) -> None:
        """Counts a failure and writes its one line."""
        self.failed += 1
        write_line(FAILED, text, self._secrets, self._stream)

    def _follow_path(self) -> None:
        """Closes the open database when the file at the path is no longer it
        (moved, deleted or replaced), so this look goes into the file that is
        there now, as every reader sees it, instead of an unlinked one."""
        if self._history is None:
            return
        now = _identity(self.path)
        if now == self._identity:
            return
        what = "was deleted or moved away; a new database is made there" if now is None else (
            "was replaced; recording goes on into the file now there")
        self.close()
        write_line(REOPENED, f"{self.path} {what}", self._secrets, self._stream)

    def wrap(self, save: Callable[[str, dict[str, str], str], None]) -> Callable[[str, dict[str, str], str], None]:
        """A ``save_burn_state`` that saves with ``save`` and then records."""
        def save_burn_state(path: str, burns: dict[str, str], updated_at: str) -> None:
            save(path, burns, updated_at)
            self.record(burns, updated_at)

        return save_burn_state

    def close(self) -> None:
        history, self._history = self._history, None
        if history is not None:
            with contextlib.suppress(Exception):
                history.close()

    @contextlib.contextmanager
    def bound(self, module: ModuleType) -> Iterator[Recorder]:
        """Records every look that ``module`` saves inside the block; the
        database is closed at its end."""
        try:
            with rebound(module, save_burn_state=self.wrap(module.save_burn_state)):
                yield self
        finally:
            self.close()


def recording(module: ModuleType, db_path: str, *, secrets: Iterable[str] = (), busy_timeout: float = 5.0,
              stream: TextIO | None = None) -> contextlib.AbstractContextManager[Recorder]:
    """Records every look that ``module`` saves inside the block into the
    database at ``db_path``; failure lines go to ``stream`` (default: standard
    error), with ``secrets`` redacted."""
    return Recorder(db_path, secrets, busy_timeout, stream).bound(module)
