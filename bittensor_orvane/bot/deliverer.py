"""Draining the outbox within Telegram's limits.

Each round takes the oldest waiting message of every chat that can be sent
to now (a chat's messages go one at a time, in order), takes a slot from the
pacer for each and sends it; a message leaves the outbox only once Telegram
accepted it. What Telegram says decides the rest:

- 429: its ``retry_after`` pauses every send; the message stays;
- 403 (blocked, kicked, chat deleted): the chat is deactivated and what
  waits for it dropped; its subscriptions stay, ``/start`` brings it back;
- 400 with ``migrate_to_chat_id``: the chat's subscriptions and messages
  move to the new id, and the message goes there;
- another 400: that one message is dropped with a line; the chat's next
  message comes up at once;
- a time-out, a network failure or a 5xx: the message is tried again later,
  waiting longer each time, and dropped after a few attempts.

Lines name a chat by a keyed hash, never by its id, and carry no text.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import re
import time
import warnings
from collections.abc import Awaitable, Callable
from typing import TextIO

from telegram.warnings import PTBDeprecationWarning
from telegram.error import BadRequest, ChatMigrated, Forbidden, NetworkError, RetryAfter, TelegramError, TimedOut

from bittensor_orvane.bot.pacing import Pacer
from bittensor_orvane.bot.store import BotStore, Due
from bittensor_orvane.shared.log import write_line

PREFIX = "[bot] "
ROUND = 200  # messages looked at per round
MOST_ATTEMPTS = 6
CONCURRENCY = 4  # sends waiting for Telegram at once: enough for the rate, few to repeat after a kill
BACKOFF = 5.0  # seconds before a failed send is tried again, doubling with each attempt
SWEEP = 30.0  # seconds between two looks for queued messages past the maximum age  # sends waiting for Telegram's answer at once
_LONG_NUMBER = re.compile(r"-?\d{5,}")

Send = Callable[[int, str], Awaitable[object]]


def chat_tag(key: bytes, chat_id: int) -> str:
    """A chat as a log line may name it: a keyed hash, so the lines cannot
    be matched against a list of ids."""
    return hmac.new(key, str(chat_id).encode(), hashlib.sha256).hexdigest()[:10]


def error_text(error: TelegramError) -> str:
    """Telegram's description without any long number (a chat id can be in it)."""
    text = _LONG_NUMBER.sub("#", error.message)
    kind = type(error).__name__
    return text if text.startswith(kind) else f"{kind}: {text}"


def retry_after(error: RetryAfter) -> float:
    with warnings.catch_warnings():  # an int today, a timedelta in a later version: both are read
        warnings.simplefilter("ignore", PTBDeprecationWarning)
        wait = error.retry_after
    return float(wait) if isinstance(wait, (int, float)) else wait.total_seconds()


def is_group(kind: str) -> bool:
    return kind in ("group", "supergroup")


class Deliverer:
    def __init__(self, store: BotStore, pacer: Pacer, send: Send, key: bytes, max_age: float,
                 stream: TextIO | None = None, backoff: float | None = None, secrets: tuple[str, ...] = ()) -> None:
        self._store = store
        self._secrets = secrets  # an error's text may quote a URL, and the token is in every one
        self._pacer = pacer
        self._send = send
        self._key = key
        self._max_age = max_age
        self._stream = stream
        self._backoff = BACKOFF if backoff is None else backoff
        self._busy: dict[int, asyncio.Task[None]] = {}
        self._slots = asyncio.Semaphore(CONCURRENCY)
        self.wake = asyncio.Event()
        self.rounds = 0

    def _line(self, text: str) -> None:
        write_line(PREFIX, text, self._secrets, stream=self._stream)

    async def run(self, stop: asyncio.Event) -> None:
        swept = 0.0
        while not stop.is_set():
            self.rounds += 1
            if time.monotonic() - swept > SWEEP:
                swept = time.monotonic()
                old = self._store.drop_older(time.time() - self._max_age)
                if old:
                    self._line(f"{old} queued message(s) older than the maximum age dropped")
            batch = self._store.due(time.time(), ROUND, skip=list(self._busy))
            started = 0
            for due in batch:
                if stop.is_set():
                    break
                group = is_group(due.kind)
                if not self._pacer.ready(due.chat_id, group):
                    continue  # this chat waits for its own limit; others need not
                await self._slots.acquire()
                await self._pacer.acquire(due.chat_id, group)
                task = asyncio.create_task(self._deliver(due))
                self._busy[due.chat_id] = task
                task.add_done_callback(self._done_callback(due.chat_id))
                started += 1
            if not started:
                self.wake.clear()
                try:
                    await asyncio.wait_for(self.wake.wait(), timeout=0.05 if batch or self._busy else 1.0)
                except TimeoutError:
                    pass
        if self._busy:
            await asyncio.wait(list(self._busy.values()), timeout=10)

    def _done_callback(self, chat: int) -> Callable[[asyncio.Task[None]], None]:
        return lambda task: self._done(chat)

    def _done(self, chat: int) -> None:
        self._busy.pop(chat, None)
        self._slots.release()
        self.wake.set()

    async def _deliver(self, due: Due) -> None:
        tag = chat_tag(self._key, due.chat_id)
        try:
            await self._send(due.chat_id, due.text)
        except RetryAfter as e:
            wait = retry_after(e)
            self._pacer.pause(wait)
            self._store.bump("refused")
            self._line(f"Telegram asked to wait {wait:g} s (429); sending resumes then")
        except Forbidden as e:
            self._store.deactivate(due.chat_id)
            self._line(f"chat {tag} deactivated: {error_text(e)}")
        except ChatMigrated as e:
            self._store.migrate(due.chat_id, int(e.new_chat_id))
            self._line(f"chat {tag} moved to {chat_tag(self._key, int(e.new_chat_id))} (became a supergroup)")
        except BadRequest as e:
            self._store.drop(due.id)
            self._line(f"a message to chat {tag} dropped: {error_text(e)}")
        except (TimedOut, NetworkError, TelegramError) as e:
            if due.attempts + 1 >= MOST_ATTEMPTS:
                self._store.drop(due.id)
                self._line(f"a message to chat {tag} dropped after {MOST_ATTEMPTS} attempts: {error_text(e)}")
            else:
                self._store.postpone(due.id, time.time() + self._backoff * 2 ** due.attempts)
                self._line(f"a message to chat {tag} not sent, tried again later: {error_text(e)}")
        else:
            self._store.delivered(due.id)
