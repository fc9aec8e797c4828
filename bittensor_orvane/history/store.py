"""The burn history database: every look the watcher took, stored compactly.

A look is one burn map as it went into the state file (netuid text to burn
text) with the time stamp it was saved with. The database keeps a ``look`` row
for every look, and a ``burn`` row for a subnet only when its burn text differs
from the last one stored for that subnet; a subnet that leaves the listing gets
a row whose burn is NULL. The ``subnet`` table holds each netuid text once,
with the last stored burn, so recording compares against it instead of
searching the burn rows. Any past look rebuilds exactly from these rows.

The ``route_status`` table holds what the watcher last reported of each
notification route after a cycle's delivery (one row per destination: its
name, masked URL, waiting messages, last delivery and failure), made to match
each report (only the rows that changed are written). Only the latest status
is kept: Prometheus keeps its course over time, and a row per route and look
would grow the file faster than the burns do, for a course the site never
shows. A database of schema 1 (from before route status) is given the table
by the first writer that opens it; readers of such a file see no routes.

Writers open the database with ``History.writer`` (one per process), readers
with ``History.reader`` (read-only URI mode, safe beside a running writer), or
``History.passing_reader`` for a brief read that leaves no file beside it.
Every look is one ``BEGIN IMMEDIATE`` transaction: two writers on one database
take turns through SQLite's lock, each comparing against what the other stored.

Times are the texts the looks were saved with ("2025-01-02T03:04:05Z"), which
sort as they are; ``since`` and ``until`` bounds are such texts too and are
inclusive. Changes come newest first, in the order the looks were recorded.
"""

from __future__ import annotations

import contextlib
import math
import os
import re
import sqlite3
import stat
import time
from collections.abc import Collection, Iterable, Iterator, Mapping
from dataclasses import dataclass
from datetime import UTC, datetime
from types import TracebackType
from typing import Self
from urllib.parse import quote

SCHEMA_VERSION = 2
ERROR_LIMIT = 500  # characters of a route's last error that are kept
WAL_SIZE_LIMIT = 4 * 1024 * 1024  # bytes
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"

_SCHEMA = """
CREATE TABLE look (
    id INTEGER PRIMARY KEY,
    taken_at TEXT NOT NULL,
    subnets INTEGER NOT NULL
);
CREATE INDEX look_by_time ON look (taken_at);
CREATE TABLE subnet (
    id INTEGER PRIMARY KEY,
    netuid TEXT NOT NULL UNIQUE,
    number INTEGER,
    burn TEXT,
    look_id INTEGER NOT NULL REFERENCES look (id)
);
CREATE INDEX subnet_by_number ON subnet (number);
CREATE TABLE burn (
    subnet_id INTEGER NOT NULL REFERENCES subnet (id),
    look_id INTEGER NOT NULL REFERENCES look (id),
    burn TEXT,
    PRIMARY KEY (subnet_id, look_id)
) WITHOUT ROWID;
CREATE INDEX burn_by_look ON burn (look_id);
"""

# Schema 2: the route status. Times are seconds since the epoch (NULL: never).
_ROUTE_SCHEMA = """
CREATE TABLE route_status (
    destination TEXT PRIMARY KEY,
    position INTEGER NOT NULL,
    name TEXT NOT NULL,
    masked_url TEXT NOT NULL,
    waiting INTEGER NOT NULL,
    oldest_at REAL,
    last_delivery REAL,
    last_failure REAL,
    last_error TEXT
) WITHOUT ROWID;
"""
_ROUTE_COLUMNS = "name, masked_url, destination, waiting, oldest_at, last_delivery, last_failure, last_error"

# The burn a subnet had before a given row: its previous row, if any.
_OLD_BURN = """(SELECT p.burn FROM burn p WHERE p.subnet_id = b.subnet_id AND p.look_id < b.look_id
                ORDER BY p.look_id DESC LIMIT 1)"""


class HistoryError(Exception):
    """The file is no history database this code can use; the text says why."""


@dataclass(frozen=True, slots=True)
class Look:
    id: int
    taken_at: str
    subnets: int


@dataclass(frozen=True, slots=True)
class Change:
    """One subnet's burn text moving between two recorded looks. ``old`` is
    None when the subnet was not in the listing before, ``new`` when it left."""

    look_id: int
    taken_at: str
    netuid: str
    old: str | None
    new: str | None


# One stored burn row as (look id, time, netuid, burn): the subnet's burn from
# that look on (None: it left the listing). A plain tuple, since a page reads
# tens of thousands at once.
Step = tuple[int, str, str, str | None]


@dataclass(frozen=True, slots=True)
class SubnetNow:
    """A subnet's last stored burn (None: not in the last look that had it)
    and the time of the look that stored it."""

    netuid: str
    number: int | None
    burn: str | None
    since: str


@dataclass(frozen=True, slots=True)
class SubnetTally:
    """A subnet's last stored burn (None: not in the listing) and the time of
    its last change (None: none since the first look)."""

    netuid: str
    burn: str | None
    last_change: str | None


@dataclass(frozen=True, slots=True)
class RouteStatus:
    """A notification route as the watcher last reported it: ``destination``
    is its stable id (never the URL), ``masked_url`` the URL with its secrets
    masked; ``oldest_at`` is when its oldest waiting message was made. Times
    are seconds since the epoch, None for never (or nothing waiting)."""

    name: str
    masked_url: str
    destination: str
    waiting: int
    oldest_at: float | None
    last_delivery: float | None
    last_failure: float | None
    last_error: str | None


def _storable_route(route: RouteStatus) -> tuple[str, str, str, int, float | None, float | None, float | None,
                                                 str | None]:
    """A route status as a row: texts made storable as burns are, times that
    are no finite number dropped, the error cut to a bounded length."""
    def text(value: str) -> str:
        if type(value) is not str:
            raise TypeError(f"a route status holds texts, not {type(value).__name__}")
        return value if value.isascii() else _SURROGATE.sub("\ufffd", value)

    def moment(value: float | None) -> float | None:
        return float(value) if value is not None and math.isfinite(value) else None

    if type(route.waiting) is not int or route.waiting < 0:
        raise ValueError(f"a route's waiting count is a whole number from 0, not {route.waiting!r}")
    error = None if route.last_error is None else text(route.last_error)[:ERROR_LIMIT]
    return (text(route.name), text(route.masked_url), text(route.destination), route.waiting,
            moment(route.oldest_at), moment(route.last_delivery), moment(route.last_failure), error)


def stamp(moment: datetime) -> str:
    """The stored form of a time (converted to UTC; naive means UTC)."""
    if moment.tzinfo is not None:
        moment = moment.astimezone(UTC)
    return moment.strftime(TIME_FORMAT)


def parse_time(text: str) -> datetime | None:
    """A stored time text as an aware UTC time; None when it is no time."""
    try:
        moment = datetime.fromisoformat(text)
    except ValueError:
        return None
    return moment.replace(tzinfo=UTC) if moment.tzinfo is None else moment.astimezone(UTC)


def subnet_number(netuid: str) -> int | None:
    """The integer a netuid text stands for, as the module's diff sorts it
    (None when it stands for none that fits an SQLite integer)."""
    try:
        number = int(netuid)
    except ValueError:
        return None
    return number if -2**63 <= number < 2**63 else None


def _check_burn_map(burns: Mapping[str, str]) -> None:
    for netuid, burn in burns.items():
        if type(netuid) is not str or type(burn) is not str:
            raise TypeError(f"a burn map holds texts only, not {type(netuid).__name__}: {type(burn).__name__}")


_SURROGATE = re.compile("[\ud800-\udfff]")


def storable(burns: Mapping[str, str]) -> Mapping[str, str]:
    """The burn map as SQLite can hold it: a lone surrogate (which a JSON reply
    can carry as "\\ud800") has no UTF-8 form, so it is stored as U+FFFD, as
    the alerts post it; every other text is stored exactly."""
    if all(netuid.isascii() and burn.isascii() for netuid, burn in burns.items()):
        return burns
    return {_SURROGATE.sub("\ufffd", netuid): _SURROGATE.sub("\ufffd", burn) for netuid, burn in burns.items()}


class History:
    """One connection to a history database."""

    def __init__(self, connection: sqlite3.Connection) -> None:
        self._db = connection

    @classmethod
    def writer(cls, path: str, busy_timeout: float = 5.0) -> Self:
        """Opens (and creates, on first use) the database at ``path`` for recording."""
        _refuse_special_file(path)
        db = sqlite3.connect(path, timeout=busy_timeout, isolation_level=None, check_same_thread=False)
        try:
            _schema_version(db, path, empty_ok=True)  # before anything changes a file of someone else's
            _use_wal(db, busy_timeout)
            # In WAL mode this keeps the database intact on a crash; only the
            # last looks may be lost on a power cut, and a commit costs no fsync.
            db.execute("PRAGMA synchronous=NORMAL")
            # A WAL that a checkpoint has emptied is cut back to this size.
            db.execute(f"PRAGMA journal_size_limit={WAL_SIZE_LIMIT}")
            history = cls(db)
            with history._transaction():
                version = _schema_version(db, path, empty_ok=True)  # again: another writer may have moved it on
                if version == 0:
                    _execute_all(db, _SCHEMA)
                if version < 2:
                    _execute_all(db, _ROUTE_SCHEMA)
                if version < SCHEMA_VERSION:
                    db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
            return history
        except BaseException:
            db.close()
            raise

    @classmethod
    def reader(cls, path: str, immutable: bool = False) -> Self:
        """Opens an existing database read-only; a missing file is a HistoryError.
        ``immutable`` tells SQLite that no one writes the file meanwhile (it
        then takes no locks and needs no ``-shm`` file): only for a caller
        that knows no writer can exist."""
        _refuse_special_file(path)
        try:
            db = sqlite3.connect(f"file:{quote(path)}?mode=ro{'&immutable=1' if immutable else ''}", uri=True,
                                 isolation_level=None, check_same_thread=False)
        except sqlite3.OperationalError:
            raise HistoryError(f"no history database at {path}") from None
        try:
            _schema_version(db, path, empty_ok=False)
        except BaseException:
            db.close()
            raise
        return cls(db)

    @classmethod
    def passing_reader(cls, path: str) -> tuple[Self, bool]:
        """Opens an existing database read-only for a reader that passes by
        (a command, a page, a scrape), and whether it was opened as immutable.
        With neither a ``-wal`` nor a ``-shm`` file beside it no writer has the
        database open, and a read-only connection would create both and, not
        allowed to check the log back in, leave them behind when it closes:
        then it is opened as immutable, which creates nothing. A writer that
        starts during such a read may check its log into the file meanwhile;
        a brief reader accepts that, a kept one must not."""
        if os.path.exists(path + "-wal") or os.path.exists(path + "-shm"):
            return cls.reader(path), False
        return cls.reader(path, immutable=True), True

    def close(self) -> None:
        self._db.close()

    def data_version(self) -> int:
        """A number that changes when another connection commits to the
        database (SQLite's ``data_version``): a cheap way to tell whether a
        reader kept open has anything new to read."""
        return int(self._db.execute("PRAGMA data_version").fetchone()[0])

    @contextlib.contextmanager
    def snapshot(self) -> Iterator[Self]:
        """Reads inside the block see one state of the database, whatever a
        writer records meanwhile (one read transaction)."""
        self._db.execute("BEGIN")
        try:
            yield self
        finally:
            self._db.execute("COMMIT")

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    # -- recording

    def record(self, burns: Mapping[str, str], taken_at: str) -> int:
        """Stores one look in one transaction and returns its id."""
        _check_burn_map(burns)
        burns = storable(burns)
        db = self._db
        with self._transaction():
            known: dict[str, tuple[int, str | None]] = {
                netuid: (sid, burn) for sid, netuid, burn in db.execute("SELECT id, netuid, burn FROM subnet")}
            look_id = _new_id(db.execute("INSERT INTO look (taken_at, subnets) VALUES (?, ?)", (taken_at, len(burns))))
            rows: list[tuple[int, int, str | None]] = []
            for netuid, burn in burns.items():
                if netuid not in known:
                    sid = _new_id(db.execute("INSERT INTO subnet (netuid, number, burn, look_id) VALUES (?, ?, ?, ?)",
                                             (netuid, subnet_number(netuid), burn, look_id)))
                else:
                    sid, stored = known[netuid]
                    if stored == burn:
                        continue
                rows.append((sid, look_id, burn))
            rows += [(sid, look_id, None) for netuid, (sid, stored) in known.items()
                     if stored is not None and netuid not in burns]
            db.executemany("INSERT INTO burn (subnet_id, look_id, burn) VALUES (?, ?, ?)", rows)
            db.executemany("UPDATE subnet SET burn = ?3, look_id = ?2 WHERE id = ?1", rows)
        return look_id

    def record_routes(self, routes: Iterable[RouteStatus]) -> int:
        """Stores the routes' status as the watcher reports it after a
        delivery, in one transaction: the table then holds exactly these
        routes, in this order (a route gone from the configuration leaves it).
        Only rows that differ are written, so a quiet cycle writes nothing.
        Returns how many rows were written or removed."""
        rows = [(position, *_storable_route(route)) for position, route in enumerate(routes)]
        db = self._db
        with self._transaction():
            stored = {row[3]: row for row in db.execute(
                f"SELECT position, {_ROUTE_COLUMNS} FROM route_status")}
            fresh = {row[3]: row for row in rows}  # a destination reported twice: its last report holds
            changed = [row for destination, row in fresh.items() if stored.get(destination) != row]
            gone = [(destination,) for destination in stored if destination not in fresh]
            db.executemany("DELETE FROM route_status WHERE destination = ?", gone)
            db.executemany(f"INSERT OR REPLACE INTO route_status (position, {_ROUTE_COLUMNS}) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", changed)
        return len(changed) + len(gone)

    def checkpoint(self) -> bool:
        """Copies the write-ahead log into the database and empties it; True
        when it could. It waits (up to the busy time-out) for the readers that
        still use the log: readers that start meanwhile read the database, so
        even readers that are always active cannot make the log grow without
        bound, as they can with SQLite's own passive checkpoints."""
        busy, _, _ = self._db.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        return not busy

    # -- reading

    def last_look(self, until: str | None = None) -> Look | None:
        """The last look recorded (taken at ``until`` or before, if given)."""
        where, params = _time_range("taken_at", None, until)
        row = self._db.execute(f"SELECT id, taken_at, subnets FROM look WHERE {where} ORDER BY id DESC LIMIT 1",
                               params).fetchone()
        return Look(*row) if row else None

    def first_look(self) -> Look | None:
        """The first look recorded: the baseline, whose burns are no changes."""
        row = self._db.execute("SELECT id, taken_at, subnets FROM look ORDER BY id LIMIT 1").fetchone()
        return Look(*row) if row else None

    def looks(self, since: str | None = None, until: str | None = None) -> list[Look]:
        """Every look in the time range, oldest first."""
        where, params = _time_range("taken_at", since, until)
        return [Look(*row) for row in self._db.execute(
            f"SELECT id, taken_at, subnets FROM look WHERE {where} ORDER BY id", params)]

    def look(self, look_id: int) -> dict[str, str]:
        """The burn map of a recorded look, exactly as it was saved (entries in
        subnet order); empty for an unknown id."""
        if self._db.execute("SELECT 1 FROM look WHERE id = ?", (look_id,)).fetchone() is None:
            return {}
        rows = self._db.execute(
            """SELECT netuid, (SELECT b.burn FROM burn b WHERE b.subnet_id = s.id AND b.look_id <= ?
                               ORDER BY b.look_id DESC LIMIT 1)
               FROM subnet s ORDER BY number IS NULL, number, netuid""", (look_id,))
        return {netuid: burn for netuid, burn in rows if burn is not None}

    def burn_at(self, when: str) -> dict[str, str]:
        """The burn map in force at ``when``: that of the last look recorded
        with a time up to ``when`` (empty when there is none)."""
        row = self._db.execute("SELECT max(id) FROM look WHERE taken_at <= ?", (when,)).fetchone()
        return self.look(row[0]) if row[0] is not None else {}

    def latest(self) -> list[SubnetNow]:
        """Every subnet ever seen, in subnet order, with its last stored burn."""
        return [SubnetNow(*row) for row in self._db.execute(
            """SELECT s.netuid, s.number, s.burn, l.taken_at FROM subnet s JOIN look l ON l.id = s.look_id
               ORDER BY s.number IS NULL, s.number, s.netuid""")]

    def netuids(self, numbers: Iterable[int]) -> list[str]:
        """The stored netuid texts that stand for the given subnet numbers."""
        wanted = list(numbers)
        return [row[0] for row in self._db.execute(
            f"SELECT netuid FROM subnet WHERE number IN ({', '.join('?' * len(wanted))}) ORDER BY number, netuid",
            wanted)]

    def changes(self, netuids: Collection[str] | None = None, since: str | None = None,
                until: str | None = None) -> Iterator[Change]:
        """Changes newest first (subnet order within a look). The first look
        recorded is the baseline, not a change; a subnet appearing later or
        leaving the listing is one. ``netuids`` limits them to those texts."""
        where, params = self._looks_between(since, until)
        if netuids is not None:
            ids = [row[0] for row in self._db.execute(
                f"SELECT id FROM subnet WHERE netuid IN ({', '.join('?' * len(netuids))})", list(netuids))]
            where += f" AND b.subnet_id IN ({', '.join('?' * len(ids))})"
            params += ids
        cursor = self._db.execute(
            f"""SELECT b.look_id, l.taken_at, s.netuid, {_OLD_BURN}, b.burn
                FROM burn b JOIN look l ON l.id = b.look_id JOIN subnet s ON s.id = b.subnet_id
                WHERE b.look_id > (SELECT min(id) FROM look) AND {where}
                ORDER BY b.look_id DESC, s.number IS NULL, s.number, s.netuid""", params)
        for row in cursor:
            yield Change(*row)

    def series(self, netuid: str, since: str | None = None, until: str | None = None) -> list[tuple[str, str | None]]:
        """A subnet's burn over time as (time, burn) steps, oldest first: each
        holds until the next; None means not in the listing. With ``since``,
        the first step is the burn of the last look before it (as ``burn_at``
        finds it), stamped ``since``."""
        where, params = self._looks_between(since, until)
        points: list[tuple[str, str | None]] = []
        if since is not None:
            before = self._db.execute(
                """SELECT b.burn FROM burn b JOIN subnet s ON s.id = b.subnet_id
                   WHERE s.netuid = ? AND b.look_id <= (SELECT max(id) FROM look WHERE taken_at < ?)
                   ORDER BY b.look_id DESC LIMIT 1""", (netuid, since)).fetchone()
            if before is not None:
                points.append((since, before[0]))
        points += self._db.execute(
            f"""SELECT l.taken_at, b.burn FROM burn b JOIN look l ON l.id = b.look_id JOIN subnet s ON s.id = b.subnet_id
                WHERE s.netuid = ? AND {where} ORDER BY b.look_id""", [netuid, *params]).fetchall()
        return points

    def steps(self, since: str | None = None, until: str | None = None) -> Iterator[Step]:
        """Every stored burn row of the looks in the time range, the first
        look's included, in the order the looks were recorded (within a look,
        in the order the subnets were first seen). Starting from
        ``burn_at(since)`` and applying these gives every subnet's series at
        once, far cheaper than a ``series`` or ``changes`` call per subnet:
        no row needs the burn before it looked up."""
        # Ids come back as ints, each time and netuid text once: most of the
        # cost of many rows is making their Python objects.
        where, params = _time_range("taken_at", since, until)
        times: dict[int, str] = dict(self._db.execute(f"SELECT id, taken_at FROM look WHERE {where}", params))
        netuids = dict(self._db.execute("SELECT id, netuid FROM subnet"))
        first, last = (min(times), max(times)) if times else (0, -1)
        for look_id, subnet_id, burn in self._db.execute(
                "SELECT look_id, subnet_id, burn FROM burn WHERE look_id BETWEEN ? AND ? ORDER BY look_id, subnet_id",
                (first, last)):
            taken_at = times.get(look_id)
            if taken_at is not None:
                yield look_id, taken_at, netuids[subnet_id], burn

    def tally(self) -> list[SubnetTally]:
        """Every subnet ever seen, in subnet order, with its last stored burn
        and the time of its last change (the first look's burns are the
        baseline, no changes)."""
        first = self._db.execute("SELECT min(id) FROM look").fetchone()[0]
        return [SubnetTally(netuid, burn, taken_at if look_id != first else None)
                for netuid, burn, look_id, taken_at in self._db.execute(
                    """SELECT s.netuid, s.burn, s.look_id, l.taken_at FROM subnet s JOIN look l ON l.id = s.look_id
                       ORDER BY s.number IS NULL, s.number, s.netuid""")]

    def change_counts(self, after: int | None = None) -> dict[str, int]:
        """How many changes each subnet had (subnets without any left out):
        since the first look, or in the looks after the look with id
        ``after``. Without ``after`` this reads every burn row once, with it
        only the rows of the later looks."""
        netuids = dict(self._db.execute("SELECT id, netuid FROM subnet"))
        counts: dict[int, int]
        if after is None:
            first = self._db.execute("SELECT min(id) FROM look").fetchone()[0]
            counts = dict(self._db.execute("SELECT subnet_id, count(*) FROM burn NOT INDEXED GROUP BY subnet_id"))
            for (subnet_id,) in self._db.execute("SELECT subnet_id FROM burn WHERE look_id = ?", (first,)):
                counts[subnet_id] -= 1
        else:
            counts = dict(self._db.execute(
                "SELECT subnet_id, count(*) FROM burn INDEXED BY burn_by_look WHERE look_id > ? GROUP BY subnet_id",
                (after,)))
        return {netuids[subnet_id]: count for subnet_id, count in counts.items() if count}

    def routes(self) -> list[RouteStatus]:
        """The routes as last reported, in the configuration's order; none in
        a database of schema 1, which a reader cannot give the table."""
        if self._db.execute("SELECT 1 FROM sqlite_schema WHERE name = 'route_status'").fetchone() is None:
            return []
        return [RouteStatus(*row) for row in self._db.execute(
            f"SELECT {_ROUTE_COLUMNS} FROM route_status ORDER BY position, name")]

    def quick_check(self) -> str:
        """SQLite's ``quick_check``: "ok", or the first of what it found
        wrong, on one line. It reads every page, so damage that no query has
        met yet shows too."""
        found = [row[0] for row in self._db.execute("PRAGMA quick_check(3)")]
        return " ".join(" ".join(found).split())

    def look_by_id(self, look_id: int) -> Look | None:
        row = self._db.execute("SELECT id, taken_at, subnets FROM look WHERE id = ?", (look_id,)).fetchone()
        return Look(*row) if row else None

    def look_count(self) -> int:
        count: int = self._db.execute("SELECT count(*) FROM look").fetchone()[0]
        return count

    def has_subnet(self, netuid: str) -> bool:
        return self._db.execute("SELECT 1 FROM subnet WHERE netuid = ?", (netuid,)).fetchone() is not None

    def recent_changes(self, looks: int, netuid: str | None = None) -> list[Change]:
        """The changes of the newest ``looks`` looks that changed anything (of
        one subnet, with ``netuid``), as ``changes`` gives them. Reads only
        those looks' rows, however long the history."""
        subnet = "" if netuid is None else " AND b.subnet_id = (SELECT id FROM subnet WHERE netuid = ?)"
        params: list[str | int] = [] if netuid is None else [netuid]
        ids = [row[0] for row in self._db.execute(
            f"""SELECT DISTINCT b.look_id FROM burn b WHERE b.look_id > (SELECT min(id) FROM look){subnet}
                ORDER BY b.look_id DESC LIMIT ?""", [*params, looks])]
        if not ids:
            return []
        cursor = self._db.execute(
            f"""SELECT b.look_id, l.taken_at, s.netuid, {_OLD_BURN}, b.burn
                FROM burn b JOIN look l ON l.id = b.look_id JOIN subnet s ON s.id = b.subnet_id
                WHERE b.look_id BETWEEN ? AND ?{subnet}
                ORDER BY b.look_id DESC, s.number IS NULL, s.number, s.netuid""", [ids[-1], ids[0], *params])
        return [Change(*row) for row in cursor]

    def _looks_between(self, since: str | None, until: str | None) -> tuple[str, list[str | int]]:
        """A condition on burn rows ``b`` of looks ``l`` taken in the time
        range. Looks are recorded in time order unless a clock went back, so the
        ids of the first and last look in the range bound the rows to read; the
        time test keeps the answer exact either way."""
        where, params = _time_range("l.taken_at", since, until)
        if since is None and until is None:
            return where, params
        first, last = self._db.execute(f"SELECT min(id), max(id) FROM look l WHERE {where}", params).fetchone()
        if first is None:
            return "0", []
        return f"b.look_id BETWEEN ? AND ? AND {where}", [first, last, *params]

    def _transaction(self) -> _Transaction:
        return _Transaction(self._db)


class _Transaction:
    """BEGIN IMMEDIATE ... COMMIT, or ROLLBACK when the block raises: the
    write lock is taken at the start, so a busy database fails before any work."""

    def __init__(self, db: sqlite3.Connection) -> None:
        self._db = db

    def __enter__(self) -> None:
        self._db.execute("BEGIN IMMEDIATE")

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        try:
            if kind is None:
                self._db.execute("COMMIT")
        finally:
            # SQLite ends some failed transactions itself (a full disk, say).
            if self._db.in_transaction:
                self._db.execute("ROLLBACK")


_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def special_file_problem(path: str) -> str | None:
    """What is wrong with a history path that exists but is no regular file
    (SQLite would block for ever opening a FIFO); None for a regular or
    missing file."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None  # missing or unreachable: opening it says why
    if stat.S_ISREG(mode):
        return None
    kind = next((name for test, name in _KINDS if test(mode)), "no regular file")
    return f"history database {path} is {kind}, not a regular file"


def _refuse_special_file(path: str) -> None:
    problem = special_file_problem(path)
    if problem:
        raise HistoryError(problem)


def _new_id(cursor: sqlite3.Cursor) -> int:
    row_id = cursor.lastrowid
    assert row_id is not None  # every INSERT sets it
    return row_id


def _execute_all(db: sqlite3.Connection, script: str) -> None:
    for statement in script.split(";"):
        if statement.strip():
            db.execute(statement)


def _use_wal(db: sqlite3.Connection, busy_timeout: float) -> None:
    """Switches a new database to WAL. SQLite answers a writer racing for the
    switch with "locked" at once, without waiting, so wait here."""
    deadline = time.monotonic() + busy_timeout
    while True:
        try:
            mode = db.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        except sqlite3.OperationalError as e:
            if e.sqlite_errorcode != sqlite3.SQLITE_BUSY or time.monotonic() >= deadline:
                raise
            time.sleep(0.01)
        else:
            if mode != "wal":
                raise HistoryError(f"the database cannot use WAL mode here (journal mode {mode})")
            return


def _schema_version(db: sqlite3.Connection, path: str, empty_ok: bool) -> int:
    """The history schema of the database: SCHEMA_VERSION, or 0 for an empty
    file when ``empty_ok``; a HistoryError for anything else."""
    try:
        # One statement, so one snapshot: another writer creating the schema
        # between two reads would make a new file look like someone else's.
        version: int
        version, tables = db.execute(
            "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema)").fetchone()
    except sqlite3.DatabaseError as e:
        if e.sqlite_errorcode not in (sqlite3.SQLITE_NOTADB, sqlite3.SQLITE_CORRUPT):
            raise  # busy, unreadable: not a matter of what the file is
        raise HistoryError(f"{path} is not a history database ({e})") from None
    if version == 0 and (tables or not empty_ok):
        raise HistoryError(f"{path} is not a history database")
    if not 0 <= version <= SCHEMA_VERSION:
        raise HistoryError(f"{path} has history schema {version}; this version reads 1 to {SCHEMA_VERSION}")
    return version


def _time_range(column: str, since: str | None, until: str | None) -> tuple[str, list[str | int]]:
    clauses = ["1"]
    params: list[str | int] = []
    if since is not None:
        clauses.append(f"{column} >= ?")
        params.append(since)
    if until is not None:
        clauses.append(f"{column} <= ?")
        params.append(until)
    return " AND ".join(clauses), params
