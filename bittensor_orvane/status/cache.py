"""The status site's cache: each page made once per look (and per minute,
for pages that say "N min ago"), then served from memory.

A page's key names what it depends on (the page, the last look's id and
time, the minute); a new look gives new keys, and the old entries age out of
a least-recently-used store bounded in bytes and in entries, so memory stays
bounded whatever the number of clients. Clients asking for a page that is
being made wait for that one making instead of each starting their own
(the first request after a look costs one read of the history, not one per
client), or, while a new version of a page is made, get its last version at
once. A failure is kept briefly too, so that a database that cannot be
read is not read again by every waiting client.
"""

from __future__ import annotations

import threading
import time
from collections import OrderedDict
from collections.abc import Callable, Hashable
from dataclasses import dataclass, field
from typing import Any, cast

MAX_BYTES = 48 * 1024 * 1024
MAX_ENTRIES = 2048
FAILURE_SECONDS = 1.0


@dataclass(slots=True)
class _Entry:
    value: object
    size: int
    error: BaseException | None = None
    expires: float | None = None  # failures only


@dataclass(slots=True)
class _Making:
    done: threading.Event = field(default_factory=threading.Event)
    entry: _Entry | None = None


class PageCache:
    """A bounded store of made pages (or any values) by key."""

    def __init__(self, max_bytes: int = MAX_BYTES, max_entries: int = MAX_ENTRIES,
                 failure_seconds: float = FAILURE_SECONDS, clock: Callable[[], float] = time.monotonic) -> None:
        self.max_bytes = max_bytes
        self.max_entries = max_entries
        self.failure_seconds = failure_seconds
        self._clock = clock
        self._lock = threading.Lock()
        self._entries: OrderedDict[Hashable, _Entry] = OrderedDict()
        self._making: dict[Hashable, _Making] = {}
        self._latest: dict[Hashable, Hashable] = {}  # family: the key of its last version made
        self._bytes = 0
        self.made = 0  # how many times ``make`` ran: what the tests and benchmarks watch

    def get[T](self, key: Hashable, make: Callable[[], T], size: Callable[[T], int] = lambda value: 0,
               family: Hashable | None = None) -> T:
        """The value under ``key``, made by ``make`` when it is not there (by
        one caller at a time; the others wait for its result). An exception
        from ``make`` is raised to every caller for ``failure_seconds``.

        Keys of one ``family`` are versions of one page (its look, its
        minute): while one caller makes the new version, the others get the
        last version made, if there is one, rather than wait for it."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is not None and (entry.expires is None or entry.expires > self._clock()):
                self._entries.move_to_end(key)
                return cast(T, self._unpack(entry))
            making = self._making.get(key)
            leader = making is None
            if making is None:
                making = self._making[key] = _Making()
                self.made += 1
            elif family is not None:
                last = self._entries.get(self._latest.get(family))
                if last is not None and last.error is None:
                    return cast(T, last.value)
        if not leader:
            making.done.wait()
            assert making.entry is not None
            return cast(T, self._unpack(making.entry))
        try:
            value = make()
        except Exception as e:
            making.entry = _Entry(None, 0, e, self._clock() + self.failure_seconds)
            raise
        else:
            making.entry = _Entry(value, max(0, size(value)) + 200)  # the key and the entry cost a little too
            return value
        finally:
            with self._lock:
                del self._making[key]
                if making.entry is not None:
                    self._store(key, making.entry)
                    if family is not None and making.entry.error is None:
                        if len(self._latest) >= self.max_entries:
                            self._latest.clear()  # names of families gone from the store, mostly
                        self._latest[family] = key
            making.done.set()

    def clear(self) -> None:
        with self._lock:
            self._entries.clear()
            self._latest.clear()
            self._bytes = 0

    @property
    def size(self) -> tuple[int, int]:
        """Entries and bytes held now."""
        with self._lock:
            return len(self._entries), self._bytes

    def _store(self, key: Hashable, entry: _Entry) -> None:
        old = self._entries.pop(key, None)
        if old is not None:
            self._bytes -= old.size
        if entry.size > self.max_bytes:
            return  # larger than the whole store: served, not kept
        self._entries[key] = entry
        self._bytes += entry.size
        while self._bytes > self.max_bytes or len(self._entries) > self.max_entries:
            _, evicted = self._entries.popitem(last=False)
            self._bytes -= evicted.size

    @staticmethod
    def _unpack(entry: _Entry) -> Any:
        if entry.error is not None:
            raise entry.error
        return entry.value
