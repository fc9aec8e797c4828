"""What each page of the status site answers, read from the history through
the per-look cache; ``app`` puts these answers on the web.

Every answer starts with the last look: the path is looked at, and a
read-only connection that the site keeps tells through SQLite's
``data_version`` whether anything was committed since (microseconds, not
the fraction of a millisecond of opening the database). That look, with the
minute for pages that say "N min ago", keys the cache, so a page is read and
rendered once per look (per minute) however many clients ask, and a new look
shows at once. Pages are made on a connection of their own, opened read-only
and closed again, each in one read transaction. A database that is not there
yet, not a regular file, or cannot be read is a 503 naming the trouble
without the path; neither shows a traceback.

A WAL database needs its ``-shm`` file beside it even to be read. When the
watcher is stopped, SQLite has removed that file and the ``-wal``; a
read-only connection would make both again and leave them behind, and a
server that may not write the directory cannot make them at all: then, and
only while no ``-wal`` file shows that a writer has the database open, the
file is opened as immutable, which needs neither. That is safe only while no writer
exists, so such a connection is never kept: the check runs again at every
open (each answer's look at the last look, each page made), a writer that
starts later is seen at once, and the brief window in between costs at most
one page made from a file that changed under it, which the next look's page
replaces. Between such opens the last look read is kept while the file's
time and size stay as they were and no ``-wal`` appears: without a writer
nothing else changes it.
"""

from __future__ import annotations

import gzip
import hashlib
import os
import sqlite3
import stat
import threading
import time
import weakref
from collections.abc import Callable
from dataclasses import dataclass, replace
from datetime import UTC, datetime, timedelta
from email.utils import format_datetime
from typing import TYPE_CHECKING

from bittensor_orvane.history.store import History, HistoryError, Look, parse_time, special_file_problem
from bittensor_orvane.status.cache import PageCache
from bittensor_orvane.status.data import (Overview, delivery, overview, overview_json, subnet_history,
                                          subnet_json)
from bittensor_orvane.status.pages import Pages, age, json_bytes, static_file

if TYPE_CHECKING:
    from prometheus_client import CollectorRegistry

HTML = "text/html; charset=utf-8"
JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
HEALTHY_INTERVALS = 3
# A last look this far ahead of the clock passes as the two clocks' difference.
CLOCK_SKEW = timedelta(seconds=60)
# Seconds after its last change from which a file's time and size tell
# whether it changed again.
STILL_AFTER = 2.0
# Each answer may be stored by a client and must be checked with the server
# before use: a conditional request answered 304 costs nothing to send.
REVALIDATE = "no-cache"
# Smaller bodies gain too little to be worth a second form.
GZIP_FROM = 256
GZIP_LEVEL = 9  # made once per look, sent many times: the smallest form pays
VARY = ("Vary", "Accept-Encoding")


@dataclass(frozen=True, slots=True)
class Answer:
    status: int
    body: bytes
    content_type: str
    headers: tuple[tuple[str, str], ...] = ()  # ETag and Last-Modified among them, for a made page
    cache: str = REVALIDATE
    gzip: Answer | None = None  # the same answer gzip-compressed, for clients that take it


def with_gzip(answer: Answer, level: int = GZIP_LEVEL) -> Answer:
    """``answer`` with its gzip form beside it (both varying by
    Accept-Encoding; the form's ETag its own), or as it is when compressing
    does not pay. Made with the answer, so a cached page is compressed once
    per look, not once per request."""
    if answer.gzip is not None or len(answer.body) < GZIP_FROM:  # one made already (a page's 404, say)
        return answer
    packed = gzip.compress(answer.body, level, mtime=0)  # no time stamp: the same page, the same bytes
    if len(packed) >= len(answer.body):
        return answer
    headers = tuple((name, f'{value[:-1]}-gzip"' if name == "ETag" else value) for name, value in answer.headers)
    return replace(answer, headers=(*answer.headers, VARY),
                   gzip=replace(answer, body=packed, headers=(*headers, VARY, ("Content-Encoding", "gzip"))))


def _size(answer: Answer) -> int:
    return len(answer.body) + (len(answer.gzip.body) if answer.gzip is not None else 0)


class Unavailable(Exception):
    """The database cannot be read now; the text says why, without its path."""


def etag_of(body: bytes) -> str:
    return hashlib.blake2b(body, digest_size=12).hexdigest()


def validators(body: bytes, last_modified: datetime | None = None) -> tuple[tuple[str, str], ...]:
    """The ETag of a body, and its Last-Modified time when it has one."""
    etag = (("ETag", f'"{etag_of(body)}"'),)
    if last_modified is None:
        return etag
    return (*etag, ("Last-Modified", format_datetime(last_modified.astimezone(UTC), usegmt=True)))


def made(status: int, body: bytes, content_type: str, last_modified: datetime | None = None) -> Answer:
    """An answer that clients may store and revalidate (ETag, Last-Modified)."""
    return Answer(status, body, content_type, validators(body, last_modified))


def open_history(path: str) -> tuple[History, bool]:
    """The database opened read-only, and whether it was opened as immutable
    (see the module's text)."""
    try:
        return History.passing_reader(path)
    except sqlite3.OperationalError as e:
        # SQLite says "readonly" (the directory) or "cannot open" (the -shm file).
        if e.sqlite_errorcode & 0xFF not in (sqlite3.SQLITE_READONLY, sqlite3.SQLITE_CANTOPEN) \
                or os.path.exists(path + "-wal"):
            raise
    return History.reader(path, immutable=True), True


def _writer_beside(path: str) -> bool:
    """Whether a ``-wal`` or ``-shm`` file lies beside the database: a writer
    has it open (or had, and was killed)."""
    return os.path.exists(path + "-wal") or os.path.exists(path + "-shm")


def duration(seconds: float) -> str:
    """A span of time in its two largest units: "8 h 21 min", "45 s"."""
    whole = round(abs(seconds))
    days, rest = divmod(whole, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    units = [(days, "d"), (hours, "h"), (minutes, "min"), (secs, "s")]
    first = next((i for i, (count, _) in enumerate(units) if count), len(units) - 1)
    return " ".join(f"{count} {unit}" for count, unit in units[first:first + 2] if count) or "0 s"


def _moment(taken_at: str) -> datetime | None:
    """A look's time for a Last-Modified header; None when it cannot be one."""
    moment = parse_time(taken_at)
    return moment if moment is not None and 1970 <= moment.year <= 9999 else None


@dataclass(frozen=True, slots=True)
class LookData:
    """What one look's pages are made from: the overview and its netuids."""

    overview: Overview
    netuids: frozenset[str]


class _Kept:
    """A kept connection, closed when it is dropped (a file replaced, a site
    that goes). A finalizer, not ``__del__``: the collector runs it before it
    finalizes the connection itself, whatever cycle the site was part of."""

    def __init__(self, history: History) -> None:
        self.history = history
        weakref.finalize(self, history.close)


class _Checker:
    """The site's one kept connection for the per-answer check: the file it
    reads (device, inode), the data_version it last saw and the last look it
    read then. One thread at a time uses it (``lock``): readers on separate
    connections would contend for SQLite's few WAL read-lock slots, whose
    back-off sleeps cost far more than this brief wait."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.kept: _Kept | None = None
        self.identity: tuple[int, int] | None = None
        self.version = -1
        self.look: Look | None = None
        # Without a writer the file is read as immutable, and no connection
        # is kept: its time and size when it was read stand in for the
        # data_version, as nothing changes it until a writer's -wal appears.
        self.still: tuple[int, int] | None = None

    def drop(self) -> None:
        self.kept, self.identity, self.version, self.look, self.still = None, None, -1, None, None


class StatusSite:
    """The pages over one history database, the watcher's interval and a clock."""

    def __init__(self, history_path: str, interval_minutes: float = 10.0,
                 clock: Callable[[], datetime] | None = None, pages: Pages | None = None,
                 cache: PageCache | None = None) -> None:
        self.history_path = history_path
        self.interval_minutes = interval_minutes
        self.clock = clock or (lambda: datetime.now(UTC))
        self.pages = pages or Pages()
        self.cache = cache or PageCache()
        self._checker = _Checker()
        self._registry: CollectorRegistry | None = None
        self._registry_lock = threading.Lock()

    # -- reading

    def _open(self) -> tuple[History, bool]:
        try:
            return open_history(self.history_path)
        except HistoryError as e:
            if special_file_problem(self.history_path):
                raise Unavailable("The history path is not a regular file (a FIFO, a directory, ...).") from e
            if not os.path.exists(self.history_path):
                raise Unavailable("No history has been recorded yet: the watcher has not created the database.") from e
            raise Unavailable("The history database is not ready yet, or not one this version can read.") from e
        except sqlite3.Error as e:
            raise Unavailable(f"The history database cannot be read now ({type(e).__name__}).") from e

    def read[T](self, reader: Callable[[History], T]) -> T:
        """``reader`` over the database opened afresh, read-only."""
        history, _ = self._open()
        with history:
            try:
                return reader(history)
            except sqlite3.DatabaseError as e:  # locked, unreadable, a damaged page
                raise Unavailable(f"The history database cannot be read now ({type(e).__name__}).") from e

    def last_look(self) -> Look | None:
        """The last look recorded (None before the first); Unavailable when
        the database cannot be read. Checked for every answer: the path is
        looked at (a file replaced, gone, or no regular file any more shows at
        once), and a kept read-only connection's ``data_version`` tells
        whether anything was committed since."""
        try:
            status = os.stat(self.history_path)
        except (OSError, ValueError):
            status = None
        identity = (status.st_dev, status.st_ino) if status is not None and stat.S_ISREG(status.st_mode) else None
        checker = self._checker
        with checker.lock:
            if identity is None or checker.identity != identity:
                checker.drop()
                if identity is None:  # missing or a special file: read() says which
                    return self.read(lambda history: history.last_look())
            try:
                if checker.kept is None:
                    assert status is not None  # a regular file: it has an identity
                    still = (status.st_mtime_ns, status.st_size)
                    if checker.still == still and not _writer_beside(self.history_path):
                        return checker.look
                    history, immutable = self._open()
                    if immutable:  # it would never see a change: read once, keep nothing
                        with history:
                            checker.look = history.last_look()
                        # A file changed in the last moments might change again
                        # within the same tick of a coarse file system clock.
                        settled = time.time() - status.st_mtime > STILL_AFTER
                        checker.identity, checker.still = identity, still if settled else None
                        return checker.look
                    checker.kept, checker.identity, checker.still = _Kept(history), identity, None
                reader = checker.kept.history
                version = reader.data_version()
                if version != checker.version:
                    checker.look, checker.version = reader.last_look(), version
                return checker.look
            except Unavailable:
                checker.drop()
                raise
            except sqlite3.DatabaseError as e:
                checker.drop()
                raise Unavailable(f"The history database cannot be read now ({type(e).__name__}).") from e

    def look_data(self, look: Look) -> LookData:
        """The overview of ``look``, read once per look: its query is the one
        that finds a damaged database, for the pages and for the health check."""
        def make() -> LookData:
            data = self.read(overview)
            if data is None:
                raise Unavailable("The history database changed while it was read.")
            return LookData(data, frozenset(row.netuid for row in data.rows))

        return self.cache.get(("data", look.id, look.taken_at), make,
                              lambda data: sum(len(row.spark) + 300 for row in data.overview.rows))

    def intact(self, look: Look) -> None:
        """Unavailable when SQLite's ``quick_check`` finds the database
        damaged: run once per look, as it reads every page, and it finds
        damage that the pages' own queries have not met yet."""
        verdict = self.cache.get(("quick_check", look.id, look.taken_at),
                                 lambda: self.read(lambda history: history.quick_check()), len)
        if verdict != "ok":
            raise Unavailable(f"The history database is damaged (quick_check: {verdict[:300]}).")

    def _minute(self) -> datetime:
        return self.clock().replace(second=0, microsecond=0)

    def _page_time(self, look: Look, minute: datetime) -> datetime:
        """When a page that shows ages last changed: its minute, or its look if later."""
        moment = _moment(look.taken_at)
        return minute if moment is None or moment < minute else moment

    def cached(self, key: tuple[object, ...], make: Callable[[], Answer], versions: int = 0) -> Answer:
        """The answer under ``key``; the last ``versions`` parts of the key
        (look, minute) name a version of one page, whose last version is
        served to other clients while the new one is made."""
        family = key[:-versions] if versions else None
        return self.cache.get(key, lambda: with_gzip(make()), _size, family)

    # -- pages

    def overview_page(self) -> Answer:
        try:
            look = self.last_look()
            if look is None:
                return self.message(200, "No history to show", "The database holds no look yet.")
            minute = self._minute()
            # The routes' status is read with each page made: the watcher
            # reports it after recording the look, so it is a minute old at most.
            return self.cached(("overview", look.id, look.taken_at, minute), lambda: made(
                200, self.pages.render("overview.html", minute, data=self.look_data(look).overview,
                                       routes=self.read(delivery)), HTML,
                self._page_time(look, minute)), versions=3)
        except Unavailable as e:
            return self.message(503, "No history to show", str(e))

    def subnet_page(self, netuid: str) -> Answer:
        try:
            look = self.last_look()
            if look is None or netuid not in self.look_data(look).netuids:
                return self.not_found()
            minute = self._minute()

            def make() -> Answer:
                data = self.read(lambda history: subnet_history(history, netuid))
                if data is None:
                    return self.not_found()
                return made(200, self.pages.render("subnet.html", minute, data=data), HTML,
                            self._page_time(look, minute))

            return self.cached(("subnet", netuid, look.id, look.taken_at, minute), make, versions=3)
        except Unavailable as e:
            return self.message(503, "No history to show", str(e))

    def burns_json(self) -> Answer:
        try:
            look = self.last_look()
            if look is None:
                return made(200, json_bytes(overview_json(None)), JSON)
            return self.cached(("burns.json", look.id, look.taken_at), lambda: made(
                200, json_bytes(overview_json(self.look_data(look).overview)), JSON, _moment(look.taken_at)),
                versions=2)
        except Unavailable as e:
            return Answer(503, json_bytes({"error": str(e)}), JSON)

    def subnet_json(self, netuid: str) -> Answer:
        missing = Answer(404, json_bytes({"error": "no such subnet in the history"}), JSON)
        try:
            look = self.last_look()
            if look is None or netuid not in self.look_data(look).netuids:
                return missing

            def make() -> Answer:
                data = self.read(lambda history: subnet_history(history, netuid))
                if data is None:
                    return missing
                return made(200, json_bytes(subnet_json(data)), JSON, _moment(look.taken_at))

            return self.cached(("subnet.json", netuid, look.id, look.taken_at), make, versions=2)
        except Unavailable as e:
            return Answer(503, json_bytes({"error": str(e)}), JSON)

    def site_feed(self, base_url: str) -> Answer:
        """The Atom feed of the newest looks that changed anything, made once per look."""
        from bittensor_orvane.status import feeds

        def make() -> Answer:
            def read(history: History) -> bytes:
                with history.snapshot():
                    return feeds.site_feed(history, base_url)

            return made(200, self.read(read), feeds.CONTENT_TYPE,
                        _moment(look.taken_at) if look else None)

        try:
            look = self.last_look()
            if look is None:
                return make()
            self.intact(look)
            return self.cached(("feed.atom", base_url, look.id, look.taken_at), make, versions=2)
        except Unavailable as e:
            return Answer(503, f"{e}\n".encode(), TEXT)

    def subnet_feed(self, netuid: str, base_url: str) -> Answer:
        """One subnet's Atom feed, made once per look; 404 for a netuid never recorded."""
        from bittensor_orvane.status import feeds

        try:
            look = self.last_look()
            if look is None or netuid not in self.look_data(look).netuids:
                return self.not_found()
            self.intact(look)

            def make() -> Answer:
                def read(history: History) -> bytes | None:
                    with history.snapshot():
                        return feeds.subnet_feed(history, netuid, base_url)

                body = self.read(read)
                if body is None:
                    return self.not_found()
                return made(200, body, feeds.CONTENT_TYPE, _moment(look.taken_at))

            return self.cached(("subnet feed.atom", netuid, base_url, look.id, look.taken_at), make, versions=2)
        except Unavailable as e:
            return Answer(503, f"{e}\n".encode(), TEXT)

    def metrics(self) -> Answer:
        """A Prometheus scrape: read at each request, never cached (the
        registry keeps only the change counts between scrapes)."""
        from bittensor_orvane.status import metrics

        # One scrape at a time: the registry carries counts from one to the next.
        with self._registry_lock:
            if self._registry is None:
                self._registry = metrics.make_registry(self.history_path, lambda: self.clock().timestamp())
            text = metrics.render(self._registry)
        return Answer(200, text, metrics.CONTENT_TYPE, cache="no-store")

    def health(self) -> Answer:
        """200 while the last look is younger than three intervals, the
        overview's own query reads and SQLite's quick check passes; else 503
        saying why."""
        limit = HEALTHY_INTERVALS * self.interval_minutes * 60
        try:
            look = self.last_look()
            if look is None:
                return Answer(503, b"unhealthy: no look recorded yet\n", TEXT, cache="no-store")
            self.look_data(look)
            self.intact(look)
        except Unavailable as e:
            return Answer(503, f"unhealthy: {e}\n".encode(), TEXT, cache="no-store")
        seconds = age(look.taken_at, self.clock())
        if seconds is None:
            problem = f"unhealthy: last look {look.taken_at}, at a time that cannot be read"
        elif seconds < -CLOCK_SKEW.total_seconds():
            problem = (f"unhealthy: last look {look.taken_at} lies {duration(seconds)} ({-seconds:.0f} s) "
                       "ahead of this machine's clock")
        elif seconds >= limit:
            problem = f"unhealthy: last look {look.taken_at}, {_ago(seconds)}; the limit is {limit:.0f} s"
        else:
            return Answer(200, f"ok: last look {look.taken_at}, {_ago(seconds)}\n".encode(), TEXT, cache="no-store")
        return Answer(503, f"{problem}\n".encode(), TEXT, cache="no-store")

    def static(self, name: str) -> Answer:
        found = static_file(name)
        if found is None:
            return self.not_found()
        return self.cached(("static", name), lambda: Answer(200, found[0], found[1], validators(found[0]),
                                                            cache="max-age=3600"))

    def not_found(self) -> Answer:
        return self.message(404, "Not found", "There is no such page here.")

    def message(self, status: int, heading: str, text: str) -> Answer:
        return self.cached(("message", status, heading, text), lambda: Answer(
            status, self.pages.render("message.html", heading=heading, text=text), HTML))


def _ago(seconds: float) -> str:
    """ "29 min ago (1740 s)"; a clock a little behind the watcher's counts as now."""
    seconds = max(0.0, seconds)
    if seconds < 60:
        return f"{seconds:.0f} s ago"
    return f"{duration(seconds)} ago ({seconds:.0f} s)"
