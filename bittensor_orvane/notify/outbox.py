"""The outbox: every message that is not yet delivered, on disk beside the
state file, so that neither an outage nor a restart nor a kill loses one.

A route's messages go in before their first attempt and come out once
delivered (so a watcher killed mid-delivery sends them after its restart); a
main-chat message goes in when the module's post of it failed. The file is a
JSON object, rewritten whole on every change: a temporary file beside it,
written, flushed to disk, then renamed over it, so a kill at any moment leaves
either the old outbox or the new one; once empty, it is removed. Its mode is
0600: it holds message texts. It names destinations by route name, never by
URL.

Messages leave the outbox delivered, too old (``max_age``), or pushed out by
newer ones when a destination holds ``cap`` of them; each of the last two
costs one ``[notify]`` line.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import threading
import time
import uuid
from collections.abc import Callable
from datetime import datetime, timezone

MAIN_CHAT = ""  # the destination name of the main Telegram chat
CAP = 200  # messages kept per destination
STALE_TEMP = 600.0  # seconds after which a temporary file a killed writer left is removed


@dataclasses.dataclass
class Message:
    to: str  # a route's name, or MAIN_CHAT
    text: str
    made: str  # UTC, "%Y-%m-%dT%H:%M:%SZ"
    id: str = dataclasses.field(default_factory=lambda: uuid.uuid4().hex)
    tries: int = 0
    cycle: str = ""  # the cycle that made it: sent in a later one, it is late


STAMP_FORMAT = "%Y-%m-%dT%H:%M:%SZ"  # a message's time, as the state file's


def now_text() -> str:
    return datetime.now(timezone.utc).strftime(STAMP_FORMAT)


def made_at(made: str) -> datetime | None:
    """When a message was made; None for a time that cannot be read."""
    try:
        return datetime.strptime(made, STAMP_FORMAT).replace(tzinfo=timezone.utc)
    except ValueError:
        return None


def destination(to: str) -> str:
    return "the main chat" if to == MAIN_CHAT else f'route "{to}"'


def _age_seconds(made: str, now: datetime) -> float:
    when = made_at(made)
    return float("inf") if when is None else (now - when).total_seconds()


class Outbox:
    """The messages waiting at ``path``; every change is saved at once."""

    def __init__(self, path: str, *, max_age_hours: float = 24.0, cap: int = CAP,
                 log: Callable[[str], None] = lambda line: None) -> None:
        self.path = path
        self.max_age = max_age_hours * 3600.0
        self.cap = cap
        self._log = log
        self._lock = threading.RLock()
        self.messages: list[Message] = self._read()

    def _read(self) -> list[Message]:
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
        except FileNotFoundError:
            return []
        except (OSError, ValueError) as e:
            self._log(f"the outbox {self.path} cannot be read ({type(e).__name__}: {e}); starting an empty one")
            return []
        found = []
        for item in data.get("messages", []) if isinstance(data, dict) else []:
            try:
                found.append(Message(to=str(item["to"]), text=str(item["text"]), made=str(item["made"]),
                                     id=str(item["id"]), tries=int(item.get("tries", 0)),
                                     cycle=str(item.get("cycle", ""))))
            except (KeyError, TypeError, ValueError):
                continue
        return found

    def _save(self) -> None:
        directory = os.path.dirname(os.path.abspath(self.path))
        if not self.messages:  # an empty outbox is no file
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)
            return
        temp = f"{self.path}.{uuid.uuid4().hex[:12]}.tmp"
        # ASCII escapes keep a lone surrogate (a JSON reply may carry one into a
        # burn text) as exactly as any other character; UTF-8 cannot hold it.
        body = json.dumps({"messages": [dataclasses.asdict(m) for m in self.messages]}, indent=1)
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                f.write(body)
                f.flush()
                os.fsync(f.fileno())
            os.replace(temp, self.path)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(temp)
            raise
        with contextlib.suppress(OSError):
            dir_fd = os.open(directory, os.O_RDONLY)
            try:
                os.fsync(dir_fd)
            finally:
                os.close(dir_fd)
        self._remove_stale_temps(directory)

    def _remove_stale_temps(self, directory: str) -> None:
        prefix = os.path.basename(self.path) + "."
        with contextlib.suppress(OSError):
            for name in os.listdir(directory):
                if name.startswith(prefix) and name.endswith(".tmp"):
                    full = os.path.join(directory, name)
                    with contextlib.suppress(OSError):
                        if time.time() - os.stat(full).st_mtime > STALE_TEMP:
                            os.unlink(full)

    def add(self, messages: list[Message]) -> None:
        """Keeps ``messages``; a destination over the cap loses its oldest."""
        if not messages:
            return
        with self._lock:
            self.messages.extend(messages)
            for to in {m.to for m in messages}:
                mine = [m for m in self.messages if m.to == to]
                for dropped in mine[:max(0, len(mine) - self.cap)]:
                    self.messages.remove(dropped)
                    self._log(f"outbox full for {destination(to)} ({self.cap} messages): "
                              f"dropped the oldest, from {dropped.made}")
            self._save()

    def waiting(self, to: str) -> list[Message]:
        """The messages for ``to``, oldest first."""
        with self._lock:
            return [m for m in self.messages if m.to == to]

    def delivered(self, message: Message) -> None:
        with self._lock:
            kept = [m for m in self.messages if m.id != message.id]
            if len(kept) != len(self.messages):
                self.messages = kept
                self._save()

    def failed(self, message: Message) -> None:
        with self._lock:
            message.tries += 1
            self._save()

    def expire(self, known: set[str], now: datetime | None = None) -> None:
        """Gives up on messages older than the maximum age, and on those for a
        route that is no longer configured; one line each."""
        now = now or datetime.now(timezone.utc)
        with self._lock:
            kept = []
            for m in self.messages:
                if m.to not in known:
                    self._log(f"gave up on a message for {destination(m.to)} from {m.made}: "
                              "no such route is configured any more")
                elif _age_seconds(m.made, now) > self.max_age:
                    self._log(f"gave up on a message for {destination(m.to)} from {m.made}: undelivered for "
                              f"{self.max_age / 3600:g} h ({m.tries} {'try' if m.tries == 1 else 'tries'})")
                else:
                    kept.append(m)
            if len(kept) != len(self.messages):
                self.messages = kept
                self._save()
