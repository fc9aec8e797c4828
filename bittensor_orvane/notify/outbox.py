"""The outbox: every message that is not yet delivered, on disk beside the
state file, so that neither an outage nor a restart nor a kill loses one.

A cycle's messages, for the main chat and for every route, go in before the
module's save makes the cycle's burns the baseline, marked ``pending``; once
the save has returned they are the cycle's for good. A pending message whose
save never happened (the watcher was killed between the two) is dropped at
the next start: the state did not move on, so the next cycle finds the same
changes again. Messages come out once delivered, so a kill during a delivery
sends at most the message in flight twice.

Messages are kept per destination: a route's is a hash of its URL
(``Route.destination``), so renaming, reordering or adding routes never
redirects a waiting message, and the file never holds a URL. The main chat's
is ``MAIN_CHAT``. Beside the messages the file keeps, per destination, the
last delivery and failure, the last error and the back-off, which survive a
restart.

The file is a JSON object, rewritten whole: a temporary file beside it,
written and flushed to disk, renamed over it, and the directory flushed after,
so a kill at any moment leaves either the old outbox or the new one; once
empty, it is removed. Its mode is 0600: it holds message texts. A file that
cannot be read or understood is moved aside (``<path>.corrupt-<time>``) and
never overwritten; a malformed entry is skipped with a line. When the file
cannot be written the messages stay in memory and are delivered all the same;
one line says so, and one more when writing works again.

Messages leave the outbox delivered, too old (``max_age``), refused for good
(kept a week in the dead-letter file ``<path>.dead.json``), given up by an
operator, or pushed out by newer ones when a destination holds ``cap`` of
them; each costs one ``[notify]`` line.
"""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import hashlib
import json
import math
import os
import stat
import threading
import time
import uuid
from collections.abc import Callable, Iterable, Iterator, Mapping
from datetime import datetime, timezone
from typing import Any

MAIN_CHAT = ""  # the destination of the main Telegram chat
CAP = 200  # messages kept per destination
STALE_TEMP = 600.0  # seconds after which a temporary file a killed writer left is removed
MAX_BYTES = 64 * 1024 * 1024  # a larger file is no outbox of ours: moved aside unread
MAX_TRIES_REFUSED = 3  # a message the peer refuses is dropped after this many tries
DEAD_KEEP = 7 * 24 * 3600.0  # seconds a dropped message stays in the dead-letter file
FORMAT = 2  # 1 (no "version"): destinations named by route name
MAX_SKIP_LINES = 20  # malformed entries named one by one; beyond, one line counts the rest

_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


@dataclasses.dataclass
class Message:
    to: str  # a route's destination id, or MAIN_CHAT
    text: str
    made: str  # UTC, "%Y-%m-%dT%H:%M:%SZ"
    id: str = dataclasses.field(default_factory=lambda: uuid.uuid4().hex)
    tries: int = 0
    cycle: str = ""  # the cycle that made it: sent in a later one, it is late
    route: str = ""  # the route's name when it was made, for lines once the route is gone
    pending: str = ""  # written before its cycle's save, which had not returned: what that save holds
    error: str = ""  # why the last try failed
    refusals: int = 0  # tries the peer refused the message itself (a 4xx)


@dataclasses.dataclass
class Destination:
    """What the outbox remembers of a destination between messages."""

    name: str = ""  # the route's name, as last configured
    masked: str = ""  # its URL masked, as last configured (the main chat: its chat_fingerprint)
    last_delivery: float | None = None  # epoch seconds
    last_failure: float | None = None
    last_error: str | None = None
    failures: int = 0  # passing failures in a row
    skip: int = 0  # delivery passes still left out (back-off)
    not_before: float = 0.0  # epoch seconds: a 429's retry_after


@dataclasses.dataclass(frozen=True)
class Waiting:
    """A waiting message as an operator sees it."""

    id: str
    destination: str
    route: str
    masked_url: str
    age: float | None  # seconds
    tries: int
    last_error: str
    first_line: str


STAMP_FORMAT = "%Y-%m-%dT%H:%M:%SZ"  # a message's time, as the state file's


def now_text() -> str:
    return datetime.now(timezone.utc).strftime(STAMP_FORMAT)


def made_at(made: str) -> datetime | None:
    """When a message was made; None for a time that cannot be read."""
    try:
        return datetime.strptime(made, STAMP_FORMAT).replace(tzinfo=timezone.utc)
    except ValueError:
        return None


def _age_seconds(made: str, now: datetime) -> float:
    when = made_at(made)
    return float("inf") if when is None else (now - when).total_seconds()


def write_problem(path: str) -> str | None:
    """Why the outbox at ``path`` cannot be written, or None: its directory
    must take new files (it is replaced through one), as the start and
    --check say before the first cycle."""
    directory = os.path.dirname(os.path.realpath(path))
    if not os.access(directory, os.W_OK | os.X_OK):
        return (f"the outbox {path} cannot be written: its directory takes no new file; undelivered messages "
                "are kept in memory only, and a restart loses them")
    if os.path.exists(path) and not os.access(path, os.R_OK):
        return f"the outbox {path} cannot be read; check its owner and permissions"
    return None


def fingerprint(updated_at: str, burns: Mapping[str, str]) -> str:
    """What a save of ``burns`` at ``updated_at`` leaves in the state file, in
    short: pending messages carry it, and a later start compares it with the
    file to tell whether their save happened."""
    text = json.dumps([updated_at, dict(burns)], sort_keys=True)
    return hashlib.sha256(text.encode("ascii")).hexdigest()[:24]


def special_file_problem(path: str, what: str = "outbox") -> str | None:
    """What is wrong with a path that exists but is no regular file (reading
    a FIFO blocks for ever, a device never ends); None for a regular or a
    missing file."""
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    if stat.S_ISREG(mode):
        return None
    kind = next((name for test, name in _KINDS if test(mode)), "no regular file")
    return f"{what} {path} is {kind}, not a regular file"


def read_bounded(path: str, limit: int) -> bytes:
    """The bytes of the regular file at ``path``: OSError for a special file
    (opened without blocking, so a FIFO cannot hang the reader) and
    ValueError for one over ``limit`` bytes, before anything is read."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = next((name for test, name in _KINDS if test(st.st_mode)), "no regular file")
            raise IsADirectoryError(0, f"{kind}, not a regular file")
        if st.st_size > limit:
            raise ValueError(f"{st.st_size:,} bytes, more than the {limit:,} allowed")
        chunks = []
        left = limit + 1
        while left > 0:
            chunk = os.read(fd, min(left, 1 << 20))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        data = b"".join(chunks)
        if len(data) > limit:  # it grew while read
            raise ValueError(f"more than the {limit:,} bytes allowed")
        return data
    finally:
        os.close(fd)


def _text(item: Mapping[str, Any], key: str, default: str | None = None) -> str:
    value = item.get(key, default)
    if not isinstance(value, str):
        raise ValueError(f'"{key}" is {"missing" if value is None else type(value).__name__}, not a text')
    return value


def _count(item: Mapping[str, Any], key: str) -> int:
    value = item.get(key, 0)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 0:
        raise ValueError(f'"{key}" is no count')
    return min(int(value), 1_000_000)


def _when(value: object) -> float | None:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(
        value) else None


def _message(item: object, names: Mapping[str, str]) -> Message:
    if not isinstance(item, dict):
        raise ValueError("not an object")
    to, route = _text(item, "to"), _text(item, "route", "")
    if item.get("version_1") and to != MAIN_CHAT:  # a format-1 entry names its route: mapped by that name
        route = to
        to = names.get(to, f"gone:{to}")
    return Message(to=to, text=_text(item, "text"), made=_text(item, "made"), id=_text(item, "id"),
                   tries=_count(item, "tries"), cycle=_text(item, "cycle", ""), route=route,
                   pending=_text(item, "pending", ""), error=_text(item, "error", ""),
                   refusals=_count(item, "refusals"))


def _destination(item: object) -> Destination:
    if not isinstance(item, dict):
        return Destination()
    text = {k: item[k] if isinstance(item.get(k), str) else "" for k in ("name", "masked")}
    return Destination(name=text["name"], masked=text["masked"], last_delivery=_when(item.get("last_delivery")),
                       last_failure=_when(item.get("last_failure")),
                       last_error=item["last_error"] if isinstance(item.get("last_error"), str) else None,
                       failures=_count(item, "failures") if _when(item.get("failures")) is not None else 0,
                       skip=_count(item, "skip") if _when(item.get("skip")) is not None else 0,
                       not_before=_when(item.get("not_before")) or 0.0)


class Outbox:
    """The messages waiting at ``path``. ``add`` and the operator's changes
    are written at once; a delivery pass marks messages and writes once at
    its end (``flush``). ``names`` maps a route name to its destination, for
    a file written before destinations were kept by id."""

    def __init__(self, path: str, *, max_age_hours: float = 24.0, cap: int = CAP,
                 log: Callable[[str], None] = lambda line: None, names: Mapping[str, str] | None = None,
                 unwritable_said: bool = False) -> None:
        self.path = path
        self.max_age = max_age_hours * 3600.0
        self.cap = cap
        self._log = log
        self._lock = threading.RLock()
        self._dirty = False
        self._dead: list[dict[str, Any]] = []  # dropped since the last write, for the dead-letter file
        self.write_problem: str | None = None  # why the file cannot be written, while it cannot
        self._unwritable_said = unwritable_said  # the start said so already: no second line
        self._frozen = False  # a damaged file could not be moved aside: never written over
        self.destinations: dict[str, Destination] = {}
        self.messages: list[Message] = self._read(names or {})

    # -- reading

    def _read(self, names: Mapping[str, str]) -> list[Message]:
        try:
            data = json.loads(read_bounded(self.path, MAX_BYTES).decode("utf-8"))
        except FileNotFoundError:
            return []
        except (OSError, ValueError) as e:  # (UnicodeDecodeError and JSONDecodeError are ValueErrors)
            self._set_aside(f"{type(e).__name__}: {e}")
            return []
        except RecursionError:
            self._set_aside("nested too deeply")
            return []
        messages = data.get("messages") if isinstance(data, dict) else None
        if not isinstance(messages, list):
            shown = "no JSON object" if not isinstance(data, dict) else '"messages" is no array'
            self._set_aside(f"{shown}; it is not an outbox")
            return []
        old = "version" not in data
        found: list[Message] = []
        skipped = 0
        for index, item in enumerate(messages):
            try:
                if old and isinstance(item, dict):
                    item = {**item, "version_1": True}
                found.append(_message(item, names))
            except (ValueError, TypeError, OverflowError) as e:
                skipped += 1
                if skipped <= MAX_SKIP_LINES:
                    self._log(f"the outbox {self.path}: entry {index + 1} skipped, it is malformed ({e})")
        if skipped > MAX_SKIP_LINES:
            self._log(f"the outbox {self.path}: {skipped - MAX_SKIP_LINES} more malformed entries skipped")
        kept = data.get("destinations")
        if isinstance(kept, dict):
            for key, value in kept.items():
                with contextlib.suppress(ValueError, TypeError, OverflowError):
                    self.destinations[str(key)] = _destination(value)
        self._dirty = old or skipped > 0
        return found

    def _set_aside(self, why: str) -> None:
        """Moves a file that is no readable outbox out of the way, so that
        nothing it might hold is written over."""
        aside = f"{self.path}.corrupt-{datetime.now(timezone.utc):%Y%m%dT%H%M%SZ}"
        n = 1
        while os.path.lexists(aside):
            n += 1
            aside = f"{self.path}.corrupt-{datetime.now(timezone.utc):%Y%m%dT%H%M%SZ}-{n}"
        if special_file_problem(self.path) is None:
            try:
                os.rename(self.path, aside)
            except OSError as e:
                self._frozen = True
                self._log(f"the outbox {self.path} cannot be read ({why}) nor moved aside ({e.strerror or e}); "
                          "it is left as it is, and messages are kept in memory until it is dealt with")
                return
            self._log(f"the outbox {self.path} cannot be read ({why}); moved aside to {aside}, a new one is started")
            return
        self._frozen = True
        self._log(f"the outbox {self.path} cannot be read ({why}); messages are kept in memory")

    # -- writing

    def flush(self) -> None:
        """Writes the outbox when something changed; a file that cannot be
        written costs one line, and the messages stay in memory."""
        with self._lock:
            if not self._dirty:
                return
            if self._frozen:
                return
            try:
                wrote = self._save()
                self._save_dead()
            except OSError as e:
                problem = f"{e.strerror or type(e).__name__}"
                if not self._unwritable_said:
                    self._log(f"the outbox {self.path} cannot be written ({problem}); messages are kept in "
                              "memory and delivered all the same, but a restart loses those not delivered")
                self._unwritable_said = True
                self.write_problem = problem
                return
            if self._unwritable_said and wrote:
                self._log(f"the outbox {self.path} is written again")
                self._unwritable_said = False
            self.write_problem = None
            self._dirty = False

    def _document(self) -> dict[str, Any]:
        return {"version": FORMAT, "messages": [dataclasses.asdict(m) for m in self.messages],
                "destinations": {key: dataclasses.asdict(d) for key, d in self.destinations.items()}}

    def _save(self) -> bool:
        """Whether a file was written (an empty outbox is none)."""
        if not self.messages and not any(d.last_delivery or d.last_failure for d in self.destinations.values()):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.path)
            return False
        # ASCII escapes keep a lone surrogate (a JSON reply may carry one into a
        # burn text) as exactly as any other character; UTF-8 cannot hold it.
        write_whole(self.path, json.dumps(self._document(), indent=1))
        return True

    def _save_dead(self) -> None:
        if not self._dead:
            return
        dead_path = self.path + ".dead.json"
        now = time.time()
        try:
            old = json.loads(read_bounded(dead_path, MAX_BYTES)).get("messages", [])
            old = [m for m in old if isinstance(m, dict) and now - (_when(m.get("dropped")) or 0) < DEAD_KEEP]
        except (OSError, ValueError, AttributeError, RecursionError):
            old = []
        write_whole(dead_path, json.dumps({"messages": old + self._dead}, indent=1))
        self._dead = []

    def _changed(self) -> None:
        self._dirty = True

    # -- what the cycle and the deliveries do

    def add(self, messages: list[Message]) -> None:
        """Keeps ``messages`` and writes the outbox; a destination over the
        cap loses its oldest."""
        if not messages:
            return
        with self._lock:
            self.messages.extend(messages)
            for to in dict.fromkeys(m.to for m in messages):
                mine = [m for m in self.messages if m.to == to]
                for dropped in mine[:max(0, len(mine) - self.cap)]:
                    self.messages.remove(dropped)
                    self._log(f"outbox full for {self.describe(to, dropped)} ({self.cap} messages): "
                              f"dropped the oldest, from {dropped.made}")
            self._changed()
            self.flush()

    def waiting(self, to: str) -> list[Message]:
        """The messages for ``to``, oldest first."""
        with self._lock:
            return [m for m in self.messages if m.to == to]

    def by_destination(self) -> dict[str, list[Message]]:
        with self._lock:
            found: dict[str, list[Message]] = {}
            for m in self.messages:
                found.setdefault(m.to, []).append(m)
            return found

    def state(self, to: str) -> Destination:
        with self._lock:
            return self.destinations.setdefault(to, Destination())

    def known_as(self, to: str, name: str, masked: str) -> None:
        """Remembers the name and masked URL of a configured destination."""
        with self._lock:
            state = self.state(to)
            if (state.name, state.masked) != (name, masked):
                state.name, state.masked = name, masked
                self._changed()

    def main_chat_is(self, chat: str) -> int:
        """Remembers which chat the main chat's messages are for (``chat``:
        ``chat_fingerprint`` of its id). Those made for another chat (the chat
        id was changed) are given up with one line, never posted to the new
        one; how many. A file that names no chat yet takes this one."""
        with self._lock:
            state = self.state(MAIN_CHAT)
            if state.masked == chat:
                return 0
            gone = self._give_up(lambda m: m.to != MAIN_CHAT) if state.masked else []
            if gone:
                self._log(f"gave up on {len(gone)} message(s) for the main chat from {gone[0].made} on: "
                          "they were made for another chat (TELEGRAM_CHAT_ID changed)")
            state.masked = chat
            self._changed()
            return len(gone)

    def describe(self, to: str, message: Message | None = None) -> str:
        if to == MAIN_CHAT:
            return "the main chat"
        name = self.destinations[to].name if to in self.destinations and self.destinations[to].name else (
            message.route if message is not None and message.route else "")
        return f'route "{name}"' if name else f"destination {to}"

    def delivered(self, message: Message, now: float | None = None) -> None:
        with self._lock:
            kept = [m for m in self.messages if m.id != message.id]
            state = self.state(message.to)
            state.last_delivery = time.time() if now is None else now
            state.failures = state.skip = 0
            self.messages = kept
            self._changed()

    def failed(self, message: Message, why: str, now: float | None = None) -> None:
        """A try that failed: counted on the message and its destination."""
        with self._lock:
            message.tries += 1
            message.error = why
            state = self.state(message.to)
            state.last_failure = time.time() if now is None else now
            state.last_error = why
            self._changed()

    def back_off(self, to: str, most: int) -> int:
        """After a passing failure: the destination's next ``skip`` passes are
        left out, 0, 1, 3, 7 ... (so tries come 1, 2, 4, 8 ... passes apart),
        at most ``most``; the passes skipped."""
        with self._lock:
            state = self.state(to)
            state.failures += 1
            state.skip = min(max(0, most), (1 << min(state.failures - 1, 30)) - 1)
            self._changed()
            return state.skip

    def wait_until(self, to: str, when: float) -> None:
        with self._lock:
            self.state(to).not_before = when
            self._changed()

    def skips_this_pass(self, to: str, now: float | None = None) -> bool:
        """Whether the destination sits this pass out (its back-off or a
        peer's retry_after); a pass sat out is counted."""
        with self._lock:
            state = self.state(to)
            if state.not_before > (time.time() if now is None else now):
                return True
            if state.skip > 0:
                state.skip -= 1
                self._changed()
                return True
            return False

    def refused(self, message: Message) -> bool:
        """Counts a refusal of the message itself; whether it is refused for
        good (``MAX_TRIES_REFUSED``): then it is moved to the dead-letter file."""
        with self._lock:
            message.refusals += 1
            state = self.state(message.to)
            state.failures = state.skip = 0  # the peer answered: it is up, no back-off
            self._changed()
            if message.refusals < MAX_TRIES_REFUSED:
                return False
            self.dead_letter(message, message.error)
            return True

    def dead_letter(self, message: Message, why: str) -> None:
        """Drops a message the peer refused for good, keeping it a week in the
        dead-letter file."""
        with self._lock:
            self.messages = [m for m in self.messages if m.id != message.id]
            self._dead.append({**dataclasses.asdict(message), "dropped": time.time(), "reason": why})
            self._changed()

    def _give_up(self, keep: Callable[[Message], bool]) -> list[Message]:
        with self._lock:
            gone = [m for m in self.messages if not keep(m)]
            if gone:
                self.messages = [m for m in self.messages if keep(m)]
                self._changed()
            return gone

    def expire(self, known: Iterable[str], now: datetime | None = None) -> None:
        """Gives up on messages older than the maximum age (a line each), and
        on those for a destination that is no longer configured (a line per
        destination)."""
        now = now or datetime.now(timezone.utc)
        configured = set(known)
        with self._lock:
            gone = self._give_up(lambda m: m.to in configured and _age_seconds(m.made, now) <= self.max_age)
            unconfigured: dict[str, list[Message]] = {}
            for m in gone:
                if m.to not in configured:
                    unconfigured.setdefault(m.to, []).append(m)
            for to, mine in unconfigured.items():  # one line per route gone from the configuration
                what = f"a message for {self.describe(to, mine[0])} from {mine[0].made}" if len(mine) == 1 else (
                    f"{len(mine)} messages for {self.describe(to, mine[0])} from {mine[0].made} on")
                self._log(f"gave up on {what}: no such route is configured any more")
            for m in gone:
                if m.to in configured:
                    self._log(f"gave up on a message for {self.describe(m.to, m)} from {m.made}: undelivered for "
                              f"{self.max_age / 3600:g} h ({m.tries} {'try' if m.tries == 1 else 'tries'})")
            for to in [to for to in self.destinations if to not in configured]:
                del self.destinations[to]
                self._changed()

    def settle(self, state: str | None) -> int:
        """Settles the messages written before a save that may not have
        happened: those whose save the state file holds (``state``, its
        ``fingerprint``) are kept, the others dropped: the state did not move
        on, so the next cycle finds their changes again. With ``state`` None
        (the file cannot be read) all are kept. The number dropped."""
        with self._lock:
            gone = self._give_up(lambda m: not m.pending or state is None or m.pending == state)
            for m in self.messages:
                if m.pending:
                    m.pending = ""
                    self._changed()
            return len(gone)

    def saved(self, cycle: str) -> None:
        """The cycle's save returned: its messages are no longer pending."""
        with self._lock:
            for m in self.messages:
                if m.pending and m.cycle == cycle:
                    m.pending = ""
                    self._changed()
            self.flush()

    # -- what an operator does

    def listing(self, now: float | None = None) -> list[Waiting]:
        """Every waiting message, oldest first per destination."""
        moment = datetime.fromtimestamp(time.time() if now is None else now, timezone.utc)
        with self._lock:
            found = []
            for m in self.messages:
                state = self.destinations.get(m.to, Destination())
                age = _age_seconds(m.made, moment)
                found.append(Waiting(
                    id=m.id, destination=m.to, route="main chat" if m.to == MAIN_CHAT else (state.name or m.route),
                    masked_url="telegram" if m.to == MAIN_CHAT else state.masked,
                    age=None if math.isinf(age) else age, tries=m.tries, last_error=m.error,
                    first_line=next((line for line in m.text.split("\n") if line and not line.startswith("(")),
                                    m.text.split("\n", 1)[0])))
            return found

    def drop(self, message_id: str) -> Message | None:
        """Gives up one message by its id (a unique prefix will do), with a
        line; None when no message has it."""
        with self._lock:
            matches = [m for m in self.messages if m.id == message_id] or [
                m for m in self.messages if m.id.startswith(message_id)] if message_id else []
            if len(matches) != 1:
                return None
            [m] = self._give_up(lambda other: other.id != matches[0].id)
            self._log(f"gave up on a message for {self.describe(m.to, m)} from {m.made}: dropped by the operator")
            self.flush()
            return m

    def drop_destination(self, to: str) -> int:
        """Gives up every message for ``to``, with one line; how many."""
        with self._lock:
            gone = self._give_up(lambda m: m.to != to)
            if gone:
                self._log(f"gave up on {len(gone)} message(s) for {self.describe(to, gone[0])}: "
                          "dropped by the operator")
                self.flush()
            return len(gone)


LOCK_SUFFIX = ".lock"


@contextlib.contextmanager
def holding(path: str, *, wait: bool) -> Iterator[bool]:
    """Holds the outbox at ``path`` for this process (a lock on
    ``PATH.lock``): the watcher for its whole run, since it keeps its own copy
    and writes it back; ``orvane-watch outbox`` for a change. Gives False when
    another process holds it and ``wait`` is False. Where no lock file can be
    made, no outbox can be written either: True, and nothing to hold."""
    try:
        fd = os.open(path + LOCK_SUFFIX, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW, 0o600)
    except OSError:
        yield True
        return
    try:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            yield False
            return
        yield True
    finally:
        os.close(fd)  # the lock goes with it


def chat_fingerprint(chat_id: str) -> str:
    """Which Telegram chat the main chat's messages are for, kept in the
    outbox without the chat id itself."""
    return "chat-" + hashlib.sha256(b"orvane-chat\0" + chat_id.strip().encode("utf-8", "surrogatepass")).hexdigest()[:20]


def write_whole(path: str, body: str) -> None:
    """Replaces the file at ``path`` with ``body`` so that a kill at any
    moment leaves the old file or the new one: a temporary file, flushed to
    disk before the rename; the directory flushed after it, so the rename
    itself survives a power cut."""
    directory = os.path.dirname(os.path.abspath(path))
    temp = f"{path}.{uuid.uuid4().hex[:12]}.tmp"
    try:
        fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(body)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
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
    _remove_stale_temps(path, directory)


def _remove_stale_temps(path: str, directory: str) -> None:
    prefix = os.path.basename(path) + "."
    with contextlib.suppress(OSError):
        for name in os.listdir(directory):
            if name.startswith(prefix) and name.endswith(".tmp"):
                full = os.path.join(directory, name)
                with contextlib.suppress(OSError):
                    if time.time() - os.stat(full).st_mtime > STALE_TEMP:
                        os.unlink(full)
