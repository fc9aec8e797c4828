"""Sending within Telegram's limits: about 30 messages a second overall, one
a second to a chat, 20 a minute to a group.

Each send reserves a slot: the first moment at which all three limits allow
it; the overall one is kept as an even spacing rather than bursts, so a
server counting over any one-second window sees no more than the rate. An
answer to a command is urgent: while one waits, queued alerts take no new
slot, so the bot stays responsive during a large fan-out. A 429's
``retry_after`` pauses every send until it has passed.
"""

from __future__ import annotations

import asyncio
import time
from collections import defaultdict, deque
from collections.abc import Callable

RATE = 30.0  # messages a second, overall
CHAT_GAP = 1.0  # seconds between two messages to one chat
GROUP_PER_MINUTE = 20


class Pacer:
    def __init__(self, rate: float = RATE, scale: float = 1.0, clock: Callable[[], float] = time.monotonic) -> None:
        """``scale`` raises every limit by that factor (a local Bot API
        server, a benchmark's stand-in)."""
        self.gap = 1.0 / rate
        self.chat_gap = CHAT_GAP / scale
        self.group_most = GROUP_PER_MINUTE
        self.group_window = 60.0 / scale
        self._clock = clock
        self._next = 0.0
        self._chat_next: dict[int, float] = {}
        self._group: dict[int, deque[float]] = defaultdict(deque)
        self._paused_until = 0.0
        self.urgent = 0

    def pause(self, seconds: float) -> None:
        self._paused_until = max(self._paused_until, self._clock() + seconds)

    def _slot(self, chat: int, group: bool, now: float) -> float:
        slot = max(now, self._next, self._paused_until, self._chat_next.get(chat, 0.0))
        if group:
            sent = self._group[chat]
            while sent and sent[0] <= now - self.group_window:
                sent.popleft()
            if len(sent) >= self.group_most:
                slot = max(slot, sent[-self.group_most] + self.group_window)
        return slot

    async def acquire(self, chat: int, group: bool, urgent: bool = False) -> None:
        """Waits for the chat's next slot and takes it."""
        if urgent:
            self.urgent += 1
        try:
            while True:
                now = self._clock()
                if not urgent and self.urgent:
                    await asyncio.sleep(self.gap)
                    continue
                slot = self._slot(chat, group, now)
                if slot <= now:
                    break
                await asyncio.sleep(slot - now)
            # The next slot follows this one's schedule, not the moment this
            # task woke: a late wake-up (the loop was busy) is made up for by
            # at most two slots, so the rate holds without bursts.
            self._next = max(self._next, now - 2 * self.gap) + self.gap
            self._chat_next[chat] = now + self.chat_gap
            if group:
                self._group[chat].append(now)
            if len(self._chat_next) > 100_000:  # chats long done need no memory
                self._chat_next = {c: t for c, t in self._chat_next.items() if t > now}
                self._group = defaultdict(deque, {c: d for c, d in self._group.items() if d and d[-1] > now - self.group_window})
        finally:
            if urgent:
                self.urgent -= 1

    def ready(self, chat: int, group: bool) -> bool:
        """Whether the chat could be sent to now (other chats aside)."""
        now = self._clock()
        return self._slot(chat, group, now) <= max(now, self._next, self._paused_until)
