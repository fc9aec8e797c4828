"""Who may do what: a group's subscriptions change only at its administrators'
word; a private bot answers only its chats; nobody may flood it.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Callable

from telegram import Bot, Chat, Message, User
from telegram.constants import ChatMemberStatus
from telegram.error import TelegramError

COMMANDS_PER_MINUTE = 20
LONGEST_MESSAGE = 1000  # characters; longer ones are ignored
ADMINS = (ChatMemberStatus.ADMINISTRATOR, ChatMemberStatus.OWNER)


def is_group(chat: Chat) -> bool:
    return chat.type in (Chat.GROUP, Chat.SUPERGROUP)


async def may_change(bot: Bot, chat: Chat, user: User | None, message: Message | None = None) -> bool:
    """Whether the sender may change the chat's subscriptions: anyone in a
    private chat; in a group its administrators, an anonymous administrator
    writing as the group included. Asked of Telegram each time, so a
    demoted administrator loses the right at once."""
    if not is_group(chat):
        return chat.type == Chat.PRIVATE
    if message is not None and message.sender_chat is not None:
        return message.sender_chat.id == chat.id  # an anonymous administrator writes as the group itself
    if user is None:
        return False
    try:
        member = await bot.get_chat_member(chat.id, user.id)
    except TelegramError:
        return False
    return member.status in ADMINS


class Flood:
    """At most ``most`` commands a minute from one user: the first one beyond
    gets one notice, the rest of that minute silence."""

    def __init__(self, most: int = COMMANDS_PER_MINUTE, window: float = 60.0,
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._most = most
        self._window = window
        self._clock = clock
        self._seen: dict[int, deque[float]] = {}
        self._noticed: dict[int, float] = {}

    def check(self, user: int) -> str:
        """"ok", "notice" (answer with the one notice) or "silent"."""
        now = self._clock()
        if len(self._seen) > 10_000:  # people who went quiet need no memory
            self.forget_idle()
        seen = self._seen.setdefault(user, deque())
        while seen and seen[0] <= now - self._window:
            seen.popleft()
        if len(seen) < self._most:
            seen.append(now)
            return "ok"
        if self._noticed.get(user, -1e18) > seen[0]:
            return "silent"
        self._noticed[user] = now
        return "notice"

    def forget_idle(self) -> None:
        now = self._clock()
        for user in [u for u, seen in self._seen.items() if not seen or seen[-1] <= now - self._window]:
            self._seen.pop(user, None)
            self._noticed.pop(user, None)
