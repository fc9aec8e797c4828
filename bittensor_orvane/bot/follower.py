"""Each new look of the history turned into the messages it owes each chat.

For every chat and every subnet it follows, the module's
``owner_burn_changed`` between the look before and this one, at the
threshold in force for that chat and subnet, decides (as the watcher's own
alert decides). The question is asked once per moved subnet and distinct
threshold, not per chat: chats are indexed by subnet, and ten thousand chats
cost a dictionary walk. A chat's changes (in subnet order) become the
module's alert text, cut and numbered; chats that follow ``all`` also get
the subnets that appeared in or left the listing.

A bot started for the first time begins at the history's last look: it
never replays the past. Looks recorded while it was down are turned into
messages when it comes back, oldest first, marked late; those older than the
maximum age are skipped, with one line for all of them.
"""

from __future__ import annotations

import sqlite3
import time
from collections import defaultdict
from collections.abc import Iterable
from dataclasses import dataclass, field
from types import ModuleType
from typing import TextIO

from bittensor_orvane.bot import texts
from bittensor_orvane.bot.store import ALL, BotStore, Cursor
from bittensor_orvane.history.store import History, HistoryError, Look, parse_time
from bittensor_orvane.shared.log import write_line

PREFIX = "[bot] "
BATCH = 50  # looks turned into messages per poll, so a long absence is caught up in steps


@dataclass(slots=True)
class Index:
    """Who follows what, as the decision reads it."""

    by_netuid: dict[str, list[tuple[int, float]]] = field(default_factory=lambda: defaultdict(list))
    everything: list[tuple[int, float]] = field(default_factory=list)  # chats that follow all
    specific: dict[str, set[int]] = field(default_factory=lambda: defaultdict(set))
    muted: set[int] = field(default_factory=set)

    @classmethod
    def build(cls, rows: Iterable[tuple[int, str, float]], muted: Iterable[int] = ()) -> Index:
        index = cls()
        for chat, netuid, threshold in rows:
            if netuid == ALL:
                index.everything.append((chat, threshold))
            else:
                index.by_netuid[netuid].append((chat, threshold))
                index.specific[netuid].add(chat)
        index.muted = set(muted)
        return index

    @classmethod
    def load(cls, store: BotStore, now: float, allow: frozenset[int] = frozenset()) -> Index:
        """Every active chat's subscriptions; with ``allow`` (a private bot),
        those of the chats in it only: a chat taken off the list gets nothing more."""
        rows, muted = store.followers(now)
        if allow:
            rows = [row for row in rows if row[0] in allow]
        return cls.build(rows, muted)


def decide(orvane: ModuleType, index: Index, prev: dict[str, str], current: dict[str, str]) -> dict[int, list[texts.Change]]:
    """Each chat's changes between two looks, in subnet order (chats without
    any left out)."""
    moved = sorted((n for n, burn in current.items() if n in prev and prev[n] != burn), key=texts.netuid_order)
    changed = orvane.owner_burn_changed
    found: dict[int, list[texts.Change]] = defaultdict(list)
    for netuid in moved:
        old, new = prev[netuid], current[netuid]
        verdicts: dict[float, bool] = {}
        change = (netuid, old, new)
        own = index.specific.get(netuid, ())
        for chats in (index.by_netuid.get(netuid, ()), index.everything):
            for chat, threshold in chats:
                if chats is index.everything and chat in own:
                    continue  # the chat's own threshold for this subnet wins over its "all"
                verdict = verdicts.get(threshold)
                if verdict is None:
                    verdict = verdicts[threshold] = bool(changed(old, new, threshold))
                if verdict:
                    found[chat].append(change)
    return found


def messages(orvane: ModuleType, index: Index, prev: dict[str, str], current: dict[str, str],
             taken_at: str, late: bool = False) -> tuple[list[tuple[int, str]], dict[int, int]]:
    """The messages one look owes (chat, text), in chat order, and how many
    each muted chat did not get."""
    decided = decide(orvane, index, prev, current)
    made: dict[tuple[texts.Change, ...], list[str]] = {}  # many chats share one list of changes
    out: list[tuple[int, str]] = []
    muted: dict[int, int] = defaultdict(int)
    notice = texts.listing_notice(orvane, prev, current, taken_at) if prev else None
    notice_parts = texts.parts(orvane, notice) if notice else []
    everything = {chat for chat, _ in index.everything}
    for chat in sorted(set(decided) | (everything if notice_parts else set())):
        key = tuple(decided.get(chat, ()))
        chat_parts = made.get(key)
        if chat_parts is None:
            chat_parts = made[key] = texts.alert_parts(orvane, list(key), taken_at) if key else []
        if chat in everything:
            chat_parts = chat_parts + notice_parts
        if chat in index.muted:
            muted[chat] += len(chat_parts)
            continue
        out += [(chat, texts.late(part, taken_at) if late else part) for part in chat_parts]
    return out, dict(muted)


class Follower:
    """Follows the history at ``path`` (read-only) for the bot's store."""

    def __init__(self, orvane: ModuleType, store: BotStore, path: str, max_age: float,
                 stream: TextIO | None = None, allow: frozenset[int] = frozenset()) -> None:
        self._orvane = orvane
        self._store = store
        self._path = path
        self._max_age = max_age  # seconds
        self._stream = stream
        self._allow = allow
        self.last_look: Look | None = None
        self.looks = 0  # turned into messages by this process

    def _line(self, text: str) -> None:
        write_line(PREFIX, text, stream=self._stream)

    def poll(self) -> int:
        """Turns the looks recorded since the last poll into messages; returns
        how many messages were queued. A missing or busy history waits for the
        next poll."""
        try:
            history = History.reader(self._path)
        except (HistoryError, sqlite3.Error):
            return 0
        try:
            return self._poll(history)
        except sqlite3.OperationalError as e:
            self._line(f"history not read this time: {e}")
            return 0
        finally:
            history.close()

    def _poll(self, history: History) -> int:
        last = history.last_look()
        self.last_look = last
        if last is None:
            return 0
        cursor = self._store.cursor()
        known = None if cursor is None else history.look_by_id(cursor.look_id)
        if cursor is None or known is None or known.taken_at != cursor.taken_at:
            if cursor is not None:
                self._line("the history is not the one followed before; starting at its last look")
            self._store.enqueue((), Cursor(last.id, last.taken_at), time.time())
            return 0
        if cursor.look_id == last.id:
            return 0
        # By id, not by time: a clock that went back must not hide a look.
        pending = [look for look in map(history.look_by_id, range(cursor.look_id + 1, min(last.id, cursor.look_id + BATCH) + 1))
                   if look is not None]
        now = time.time()
        queued = skipped = 0
        prev = history.look(cursor.look_id)
        for look in pending:
            current = history.look(look.id)
            when = parse_time(look.taken_at)
            too_old = when is not None and now - when.timestamp() > self._max_age
            if too_old:
                skipped += 1
                self._store.enqueue((), Cursor(look.id, look.taken_at), now, counts={"too_old": 1})
            else:
                index = Index.load(self._store, now, self._allow)
                late = look.id != last.id
                out, muted = messages(self._orvane, index, prev, current, look.taken_at, late)
                queued += self._store.enqueue(out, Cursor(look.id, look.taken_at), now, muted,
                                              {"late": len(out)} if late else None)
                self.looks += 1
            prev = current
        if skipped:
            self._line(f"{skipped} look(s) older than the maximum age skipped ({self._max_age / 3600:g} h)")
        return queued
