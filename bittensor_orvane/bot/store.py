"""The bot's own database: chats, their subscriptions, the outbox and a few counts.

SQLite in WAL mode, its schema version in ``user_version``, every change one
short ``BEGIN IMMEDIATE`` transaction. One connection serves the process (the
event loop and the follower's thread take turns through a lock).

What is due to a chat goes into ``outbox`` before it is sent and leaves it
once Telegram accepted it, so a restart (or a SIGKILL) resumes where the
last one stopped: at most the one message in flight is sent twice. The
follower writes a look's messages and moves its cursor past that look in the
same transaction: a look is turned into messages exactly once.

Chat ids are Telegram's integers; they stay in this file (never in a line).
A subscription's netuid is the subnet's number as text, or ``all``.
"""

from __future__ import annotations

import contextlib
import secrets
import sqlite3
import threading
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Self

SCHEMA_VERSION = 1
APPLICATION_ID = 0x4F524254  # "ORBT": this file is the bot's, not a history (whose schema is also version 1)
ALL = "all"
DEFAULT_THRESHOLD = 0.01

_SCHEMA = """
CREATE TABLE chat (
    id INTEGER PRIMARY KEY,
    kind TEXT NOT NULL,
    active INTEGER NOT NULL DEFAULT 1,
    threshold REAL,
    muted_until REAL NOT NULL DEFAULT 0,
    muted_dropped INTEGER NOT NULL DEFAULT 0,
    greeted INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE sub (
    chat_id INTEGER NOT NULL REFERENCES chat (id),
    netuid TEXT NOT NULL,
    threshold REAL,
    PRIMARY KEY (chat_id, netuid)
) WITHOUT ROWID;
CREATE TABLE outbox (
    id INTEGER PRIMARY KEY,
    chat_id INTEGER NOT NULL,
    text TEXT NOT NULL,
    made_at REAL NOT NULL,
    next_try REAL NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX outbox_by_chat ON outbox (chat_id, id);
CREATE TABLE state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
) WITHOUT ROWID;
CREATE TABLE tally (
    name TEXT PRIMARY KEY,
    count INTEGER NOT NULL
) WITHOUT ROWID;
"""

COUNTS = ("sent", "dropped", "refused", "blocked", "migrated", "late", "too_old")


class StoreError(Exception):
    """The file is no bot database this code can use; the text says why."""


@dataclass(frozen=True, slots=True)
class Chat:
    id: int
    kind: str
    active: bool
    threshold: float | None
    muted_until: float
    muted_dropped: int
    greeted: bool


@dataclass(frozen=True, slots=True)
class Due:
    """One message waiting in the outbox."""

    id: int
    chat_id: int
    text: str
    made_at: float
    attempts: int
    kind: str  # the chat's kind ("private", "group", "supergroup", "channel"), "" when unknown


@dataclass(frozen=True, slots=True)
class Cursor:
    """The last look of the history that was turned into messages."""

    look_id: int
    taken_at: str


@dataclass(frozen=True, slots=True)
class Stats:
    chats: int
    active: int
    subscriptions: int
    queued: int
    oldest: float | None  # made_at of the oldest queued message
    counts: dict[str, int]


class BotStore:
    """One connection to the bot's database."""

    def __init__(self, connection: sqlite3.Connection, default_threshold: float = DEFAULT_THRESHOLD) -> None:
        self._db = connection
        self._lock = threading.RLock()
        self.default_threshold = default_threshold

    @classmethod
    def open(cls, path: str, default_threshold: float = DEFAULT_THRESHOLD, busy_timeout: float = 5.0) -> Self:
        db = sqlite3.connect(path, timeout=busy_timeout, isolation_level=None, check_same_thread=False)
        try:
            version = _version(db, path)
            if db.execute("PRAGMA journal_mode=WAL").fetchone()[0] != "wal":
                raise StoreError(f"{path}: the database cannot use WAL mode here")
            db.execute("PRAGMA synchronous=NORMAL")
            db.execute("PRAGMA foreign_keys=ON")
            store = cls(db, default_threshold)
            if version == 0:
                with store._transaction():
                    if _version(db, path) == 0:
                        for statement in _SCHEMA.split(";"):
                            if statement.strip():
                                db.execute(statement)
                        db.execute(f"PRAGMA user_version={SCHEMA_VERSION}")
                        db.execute(f"PRAGMA application_id={APPLICATION_ID}")
            return store
        except BaseException:
            db.close()
            raise

    def close(self) -> None:
        self._db.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()

    @contextlib.contextmanager
    def _transaction(self) -> Iterator[sqlite3.Connection]:
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                yield self._db
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            else:
                self._db.execute("COMMIT")

    def _read(self, sql: str, params: Sequence[object] = ()) -> list[Any]:
        with self._lock:
            return self._db.execute(sql, params).fetchall()

    # -- chats

    def chat(self, chat_id: int) -> Chat | None:
        rows = self._read("SELECT id, kind, active, threshold, muted_until, muted_dropped, greeted FROM chat WHERE id = ?",
                          (chat_id,))
        if not rows:
            return None
        i, kind, active, threshold, muted, dropped, greeted = rows[0]
        return Chat(i, kind, bool(active), threshold, muted, dropped, bool(greeted))

    def touch(self, chat_id: int, kind: str, activate: bool = False) -> bool:
        """Makes sure the chat is known; with ``activate``, active again.
        True when it was inactive and is now active."""
        with self._transaction() as db:
            row = db.execute("SELECT active FROM chat WHERE id = ?", (chat_id,)).fetchone()
            if row is None:
                db.execute("INSERT INTO chat (id, kind) VALUES (?, ?)", (chat_id, kind))
                return False
            db.execute("UPDATE chat SET kind = ? WHERE id = ?", (kind, chat_id))
            if activate and not row[0]:
                db.execute("UPDATE chat SET active = 1 WHERE id = ?", (chat_id,))
                return True
            return False

    def greet_once(self, chat_id: int, kind: str) -> bool:
        """True the first time a group is greeted (and never again)."""
        self.touch(chat_id, kind, activate=True)
        with self._transaction() as db:
            return db.execute("UPDATE chat SET greeted = 1 WHERE id = ? AND greeted = 0", (chat_id,)).rowcount == 1

    def deactivate(self, chat_id: int) -> bool:
        """The chat gets nothing more until it comes back (its subscriptions
        stay); what waits for it is dropped. True when it was active."""
        with self._transaction() as db:
            changed = db.execute("UPDATE chat SET active = 0 WHERE id = ? AND active = 1", (chat_id,)).rowcount
            db.execute("DELETE FROM outbox WHERE chat_id = ?", (chat_id,))
            if changed:
                _bump(db, "blocked", 1)
            return bool(changed)

    def migrate(self, old: int, new: int) -> None:
        """A group became a supergroup with a new id: everything moves to it."""
        with self._transaction() as db:
            row = db.execute("SELECT kind, threshold, muted_until, greeted FROM chat WHERE id = ?", (old,)).fetchone()
            if row is None:
                return
            db.execute("""INSERT INTO chat (id, kind, threshold, muted_until, greeted) VALUES (?, 'supergroup', ?, ?, ?)
                          ON CONFLICT (id) DO UPDATE SET active = 1""", (new, row[1], row[2], row[3]))
            db.execute("INSERT OR IGNORE INTO sub (chat_id, netuid, threshold) SELECT ?, netuid, threshold FROM sub "
                       "WHERE chat_id = ?", (new, old))
            db.execute("DELETE FROM sub WHERE chat_id = ?", (old,))
            db.execute("UPDATE outbox SET chat_id = ? WHERE chat_id = ?", (new, old))
            db.execute("DELETE FROM chat WHERE id = ?", (old,))
            _bump(db, "migrated", 1)

    def forget(self, chat_id: int) -> None:
        with self._transaction() as db:
            db.execute("DELETE FROM sub WHERE chat_id = ?", (chat_id,))
            db.execute("DELETE FROM outbox WHERE chat_id = ?", (chat_id,))
            db.execute("DELETE FROM chat WHERE id = ?", (chat_id,))

    def set_threshold(self, chat_id: int, kind: str, threshold: float) -> None:
        self.touch(chat_id, kind)
        with self._transaction() as db:
            db.execute("UPDATE chat SET threshold = ? WHERE id = ?", (threshold, chat_id))

    def threshold(self, chat_id: int) -> float:
        chat = self.chat(chat_id)
        return self.default_threshold if chat is None or chat.threshold is None else chat.threshold

    def mute(self, chat_id: int, kind: str, until: float) -> None:
        self.touch(chat_id, kind)
        with self._transaction() as db:
            db.execute("UPDATE chat SET muted_until = ? WHERE id = ?", (until, chat_id))

    def unmute(self, chat_id: int) -> int:
        """Ends a mute; returns how many alerts it dropped."""
        with self._transaction() as db:
            row = db.execute("SELECT muted_dropped FROM chat WHERE id = ?", (chat_id,)).fetchone()
            db.execute("UPDATE chat SET muted_until = 0, muted_dropped = 0 WHERE id = ?", (chat_id,))
            return int(row[0]) if row else 0

    # -- subscriptions

    def subscriptions(self, chat_id: int) -> list[tuple[str, float | None]]:
        """(netuid, own threshold or None) in subnet order, ``all`` first."""
        rows = self._read("SELECT netuid, threshold FROM sub WHERE chat_id = ?", (chat_id,))
        subs: list[tuple[str, float | None]] = [(n, t) for n, t in rows]
        return sorted(subs, key=lambda s: (s[0] != ALL, int(s[0]) if s[0].isdigit() else -1))

    def watch(self, chat_id: int, kind: str, netuids: Sequence[str], threshold: float | None,
              most: int) -> list[str]:
        """Follows ``netuids`` (with their own threshold, if given) as far as
        ``most`` subscriptions allow; returns those it could not add."""
        self.touch(chat_id, kind)
        with self._transaction() as db:
            have = {row[0] for row in db.execute("SELECT netuid FROM sub WHERE chat_id = ?", (chat_id,))}
            room = most - len(have)
            left: list[str] = []
            for netuid in netuids:
                if netuid not in have:
                    if room <= 0:
                        left.append(netuid)
                        continue
                    room -= 1
                    have.add(netuid)
                db.execute("INSERT INTO sub (chat_id, netuid, threshold) VALUES (?, ?, ?) "
                           "ON CONFLICT (chat_id, netuid) DO UPDATE SET threshold = excluded.threshold",
                           (chat_id, netuid, threshold))
            return left

    def unwatch(self, chat_id: int, netuids: Iterable[str] | None) -> int:
        """Stops following those subnets (None: every one); how many went."""
        with self._transaction() as db:
            if netuids is None:
                return db.execute("DELETE FROM sub WHERE chat_id = ?", (chat_id,)).rowcount
            return sum(db.execute("DELETE FROM sub WHERE chat_id = ? AND netuid = ?", (chat_id, n)).rowcount
                       for n in netuids)

    def followers(self, now: float) -> tuple[list[tuple[int, str, float]], list[int]]:
        """Every subscription of an active chat as (chat, netuid, the
        threshold in force), and the chats muted at ``now``."""
        with self._lock:
            rows = self._db.execute(
                """SELECT s.chat_id, s.netuid, coalesce(s.threshold, c.threshold, ?)
                   FROM sub s JOIN chat c ON c.id = s.chat_id WHERE c.active = 1""",
                (self.default_threshold,)).fetchall()
            muted = [row[0] for row in self._db.execute(
                "SELECT id FROM chat WHERE active = 1 AND muted_until > ?", (now,))]
        return rows, muted

    def secret(self) -> bytes:
        """A random key of this database's own, for the hashed chat names of
        log lines (a plain hash of an id could be reversed by trying them all)."""
        with self._transaction() as db:
            row = db.execute("SELECT value FROM state WHERE key = 'salt'").fetchone()
            if row is None:
                row = (secrets.token_hex(32),)
                db.execute("INSERT INTO state (key, value) VALUES ('salt', ?)", row)
            return bytes.fromhex(str(row[0]))

    # -- the follower's cursor and the outbox

    def cursor(self) -> Cursor | None:
        rows = self._read("SELECT value FROM state WHERE key = 'cursor'")
        if not rows:
            return None
        look_id, _, taken_at = str(rows[0][0]).partition(" ")  # "12 2026-12-15T08:30:00Z"
        return Cursor(int(look_id), taken_at)

    def enqueue(self, messages: Iterable[tuple[int, str]], cursor: Cursor, made_at: float,
                muted: dict[int, int] | None = None, counts: dict[str, int] | None = None) -> int:
        """Queues the messages of one look and moves the cursor past it, in
        one transaction; ``muted`` counts what muted chats did not get."""
        with self._transaction() as db:
            before = db.total_changes
            db.executemany("INSERT INTO outbox (chat_id, text, made_at) VALUES (?, ?, ?)",
                           ((chat, text, made_at) for chat, text in messages))
            queued = db.total_changes - before
            db.execute("INSERT OR REPLACE INTO state (key, value) VALUES ('cursor', ?)",
                       (f"{cursor.look_id} {cursor.taken_at}",))
            if muted:
                db.executemany("UPDATE chat SET muted_dropped = muted_dropped + ? WHERE id = ?",
                               ((n, chat) for chat, n in muted.items()))
            for name, n in (counts or {}).items():
                _bump(db, name, n)
            return queued

    def due(self, now: float, limit: int, skip: Iterable[int] = ()) -> list[Due]:
        """The oldest waiting message of each chat that may be tried now,
        oldest first, leaving out the chats in ``skip``."""
        skipped = set(skip)
        with self._lock:
            rows = self._db.execute(
                """SELECT o.id, o.chat_id, o.text, o.made_at, o.attempts, coalesce(c.kind, '')
                   FROM outbox o LEFT JOIN chat c ON c.id = o.chat_id
                   WHERE o.id IN (SELECT min(id) FROM outbox GROUP BY chat_id) AND o.next_try <= ?
                   ORDER BY o.id LIMIT ?""", (now, limit + len(skipped))).fetchall()
        found = [Due(*row) for row in rows if row[1] not in skipped]
        return found[:limit]

    def next_try(self) -> float | None:
        rows = self._read("SELECT min(next_try) FROM outbox")
        return None if rows[0][0] is None else float(rows[0][0])

    def delivered(self, message_id: int) -> None:
        with self._transaction() as db:
            db.execute("DELETE FROM outbox WHERE id = ?", (message_id,))
            _bump(db, "sent", 1)

    def drop(self, message_id: int, count: str = "dropped") -> None:
        with self._transaction() as db:
            db.execute("DELETE FROM outbox WHERE id = ?", (message_id,))
            _bump(db, count, 1)

    def drop_older(self, made_before: float) -> int:
        with self._transaction() as db:
            gone = db.execute("DELETE FROM outbox WHERE made_at < ?", (made_before,)).rowcount
            _bump(db, "too_old", gone)
            return gone

    def postpone(self, message_id: int, until: float) -> None:
        with self._transaction() as db:
            db.execute("UPDATE outbox SET next_try = ?, attempts = attempts + 1 WHERE id = ?", (until, message_id))

    def bump(self, name: str, n: int = 1) -> None:
        with self._transaction() as db:
            _bump(db, name, n)

    def stats(self) -> Stats:
        with self._lock:
            chats, active = self._db.execute("SELECT count(*), coalesce(sum(active), 0) FROM chat").fetchone()
            subs = self._db.execute("SELECT count(*) FROM sub").fetchone()[0]
            queued, oldest = self._db.execute("SELECT count(*), min(made_at) FROM outbox").fetchone()
            counts = dict.fromkeys(COUNTS, 0)
            counts.update(self._db.execute("SELECT name, count FROM tally").fetchall())
        return Stats(chats, active, subs, queued, oldest, counts)


def _bump(db: sqlite3.Connection, name: str, n: int) -> None:
    if n:
        db.execute("INSERT INTO tally (name, count) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET count = count + ?",
                   (name, n, n))


def _version(db: sqlite3.Connection, path: str) -> int:
    try:
        # One statement, so one snapshot of a file another process may be creating.
        version: int
        version, tables, application = db.execute(
            "SELECT (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema),"
            " (SELECT application_id FROM pragma_application_id)").fetchone()
    except sqlite3.DatabaseError as e:
        if e.sqlite_errorcode not in (sqlite3.SQLITE_NOTADB, sqlite3.SQLITE_CORRUPT):
            raise
        raise StoreError(f"{path} is not a bot database ({e})") from None
    if (version == 0 and tables) or (tables and application != APPLICATION_ID):
        raise StoreError(f"{path} is not a bot database")
    if version not in (0, SCHEMA_VERSION):
        raise StoreError(f"{path} has bot schema {version}; this version reads {SCHEMA_VERSION}")
    return version

