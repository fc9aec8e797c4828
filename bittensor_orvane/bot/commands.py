"""What people say to the bot, and its answers.

Every update goes through one handler that applies the rules for everyone
(an allow list, no message over 1,000 characters, at most 20 commands a
minute per user, ``/cmd@otherbot`` ignored) before the command's own
function. Arguments are read by small functions that raise ``Problem`` with
one friendly line and an example; nothing a person types reaches SQL, a
path or a log line. Answers take urgent slots from the pacer, ahead of
queued alerts.
"""

from __future__ import annotations

import asyncio
import math
import re
import sqlite3
import time
from collections.abc import Awaitable, Callable, Sequence
from dataclasses import dataclass
from datetime import timedelta
from types import ModuleType
from typing import TextIO

from telegram import (
    Bot,
    BotCommand,
    Chat,
    InlineKeyboardButton,
    InlineKeyboardMarkup,
    LinkPreviewOptions,
    Message,
    Update,
)
from telegram.constants import ChatMemberStatus
from telegram.error import ChatMigrated, Forbidden, RetryAfter, TelegramError
from telegram.ext import ContextTypes

from bittensor_orvane.bot import rights, texts
from bittensor_orvane.bot.deliverer import chat_tag, error_text, retry_after
from bittensor_orvane.bot.pacing import Pacer
from bittensor_orvane.bot.store import ALL, BotStore
from bittensor_orvane.history.store import History, HistoryError, parse_time, stamp
from bittensor_orvane.shared.log import write_line

PREFIX = "[bot] "
MOST_SUBSCRIPTIONS = 200
MOST_ARGUMENTS = 50
LONGEST_MUTE = timedelta(days=30)
DURATION = re.compile(r"(\d{1,6})([mhd])")
UNITS = {"m": 60, "h": 3600, "d": 86400}
CHART_SPANS = {"7d": 7, "30d": 30}

MENU = [
    ("start", "what this bot does"),
    ("watch", "follow subnets: /watch 5 12, /watch 5 above 0.05, /watch all"),
    ("unwatch", "stop following: /unwatch 5, /unwatch all"),
    ("list", "what this chat follows"),
    ("threshold", "this chat's default threshold: /threshold 0.02"),
    ("burn", "a subnet's burn now: /burn 5"),
    ("chart", "a subnet's chart: /chart 5 30d"),
    ("top", "the largest moves of the last 24 hours"),
    ("mute", "no alerts for a while: /mute 8h"),
    ("unmute", "alerts again"),
    ("forget", "delete everything kept about this chat"),
    ("help", "the commands"),
]
CHANGING = {"watch", "unwatch", "threshold", "mute", "unmute", "forget"}
ABOUT = ("I send an alert when a Bittensor subnet's owner burn rate moves, for the subnets you follow, "
         "at the threshold you choose.")
REFUSED = "Only this group's administrators can change what it follows."
UNKNOWN = "I don't know that one; /help lists what I can do."
FLOODED = f"That is more than {rights.COMMANDS_PER_MINUTE} commands in a minute; I'll answer again in a minute."


class Problem(Exception):
    """An argument that cannot be used; the text is the answer."""


@dataclass(frozen=True, slots=True)
class Answer:
    text: str
    buttons: InlineKeyboardMarkup | None = None
    photo: bytes | None = None


# -- reading arguments


def _shown(word: str) -> str:
    return word if len(word) <= 20 else word[:20] + "…"


def netuid(word: str, listing: dict[str, str] | None, example: str) -> str:
    """A subnet number as the listing knows it ("sn5" and "SN5" too)."""
    digits = word[2:] if word[:2].lower() == "sn" else word
    if not digits.isascii() or not digits.isdigit():
        raise Problem(f"“{_shown(word)}” is no subnet number. Example: {example}")
    number = str(int(digits))
    if listing is not None and number not in listing:
        raise Problem(f"SN{number} is not in the listing. Example: {example}")
    return number


def threshold(word: str, example: str) -> float:
    try:
        value = float(word)
    except ValueError:
        value = math.nan
    if not math.isfinite(value) or value < 0:
        raise Problem(f"The threshold must be a number of 0 or more, not “{_shown(word)}”. Example: {example}")
    return value


def duration(word: str) -> timedelta:
    found = DURATION.fullmatch(word.lower())
    if not found:
        raise Problem(f"“{_shown(word)}” is no duration I can read. Example: /mute 8h (m, h or d)")
    span = timedelta(seconds=int(found[1]) * UNITS[found[2]])
    if not timedelta(0) < span <= LONGEST_MUTE:
        raise Problem("A mute lasts from a minute to 30 days. Example: /mute 8h")
    return span


def watch_arguments(words: Sequence[str], listing: dict[str, str] | None) -> tuple[list[str], float | None]:
    """``/watch`` words: subnets (or ``all``), then ``above X`` optionally."""
    example = "/watch 5 12 or /watch 5 above 0.05"
    words = list(words)
    own: float | None = None
    if len(words) > MOST_ARGUMENTS:
        raise Problem(f"Too many arguments: at most {MOST_ARGUMENTS} subnets at once. Example: {example}")
    lowered = [w.lower() for w in words]
    if "above" in lowered:
        at = lowered.index("above")
        rest = words[at + 1:]
        if len(rest) != 1:
            raise Problem(f"“above” takes one number. Example: {example}")
        own = threshold(rest[0], "/watch 5 above 0.05")
        words = words[:at]
    if not words:
        raise Problem(f"Say which subnets to follow. Example: {example}")
    if any(w.lower() == ALL for w in words):
        if len(words) > 1:
            raise Problem("“all” goes alone. Example: /watch all")
        return [ALL], own
    return list(dict.fromkeys(netuid(w, listing, example) for w in words)), own


def unwatch_arguments(words: Sequence[str]) -> list[str] | None:
    if not words:
        raise Problem("Say which subnets to stop following. Example: /unwatch 5 or /unwatch all")
    if len(words) > MOST_ARGUMENTS:
        raise Problem(f"Too many arguments: at most {MOST_ARGUMENTS}. Example: /unwatch 5 12")
    if [w.lower() for w in words] == [ALL]:
        return None
    return [ALL if w.lower() == ALL else netuid(w, None, "/unwatch 5") for w in words]


def one_subnet(words: Sequence[str], listing: dict[str, str] | None, example: str, most: int = 1) -> str:
    if not words:
        raise Problem(f"Say which subnet. Example: {example}")
    if len(words) > most:
        raise Problem(f"Too many arguments. Example: {example}")
    return netuid(words[0], listing, example)


def split_command(text: str) -> tuple[str, str | None, list[str]]:
    """"/cmd@bot a b" as ("cmd", "bot", ["a", "b"])."""
    head, *words = text.split()
    name, _, target = head[1:].partition("@")
    return name.lower(), target or None, words


# -- what the history says


def _listing(history: History) -> dict[str, str]:
    last = history.last_look()
    return {} if last is None else history.look(last.id)


def burn_answer(orvane: ModuleType, history: History, number: str, site_url: str) -> str:
    last = history.last_look()
    if last is None:
        return "Nothing recorded yet."
    now = parse_time(last.taken_at)
    assert now is not None
    week = history.series(number, since=stamp(now - timedelta(days=7)))
    current = week[-1][1] if week else None
    since = next((t for t, b in reversed(week) if b != current), None)
    latest = {s.netuid: s for s in history.latest()}
    first_seen = latest[number].since if number in latest else last.taken_at
    lines = [f"SN{number} owner burn: {orvane.format_owner_burn(current) if current is not None else 'not listed'}",
             f"since {_when(first_seen if since is None else _after(week, since))}"]
    moves = []
    for label, days in (("24h", 1), ("7d", 7)):
        then = _at(week, stamp(now - timedelta(days=days)))
        old, new = texts.burn_value(then), texts.burn_value(current)
        moves.append(f"{label}: {new - old:+.4f}" if old is not None and new is not None else f"{label}: –")
    lines.append(" · ".join(moves))
    values = [v for v in (texts.burn_value(_at(week, stamp(now - timedelta(hours=7 * 24 * (23 - i) / 23))))
                          for i in range(24)) if v is not None]
    if values:
        lines.append(texts.sparkline(values) + " (7 days)")
    if site_url:
        lines.append(f"{site_url}/subnet/{number}")
    return "\n".join(lines)


def _at(steps: list[tuple[str, str | None]], when: str) -> str | None:
    found = None
    for taken_at, burn in steps:
        if taken_at > when:
            break
        found = burn
    return found if found is not None or not steps else (steps[0][1] if when < steps[0][0] else None)


def _after(steps: list[tuple[str, str | None]], before: str) -> str:
    """The time of the step after the one at ``before``."""
    times = [t for t, _ in steps]
    i = len(times) - 1 - times[::-1].index(before)
    return times[i + 1] if i + 1 < len(times) else times[i]


def _when(taken_at: str) -> str:
    moment = parse_time(taken_at)
    return taken_at if moment is None else f"{moment:%Y-%m-%d %H:%M} UTC"


def top_answer(orvane: ModuleType, history: History, most: int = 10) -> str:
    last = history.last_look()
    if last is None:
        return "Nothing recorded yet."
    now = parse_time(last.taken_at)
    assert now is not None
    before = history.burn_at(stamp(now - timedelta(days=1)))
    first = history.first_look()
    if not before and first is not None:  # a day that began before the first look begins with it
        before = history.look(first.id)
    current = history.look(last.id)
    moves = []
    for n, burn in current.items():
        old, new = texts.burn_value(before.get(n)), texts.burn_value(burn)
        if old is not None and new is not None and abs(new - old) > 0:
            moves.append((abs(new - old), n, before[n], burn, new - old))
    if not moves:
        return "No subnet's burn moved in the last 24 hours."
    moves.sort(key=lambda m: (-m[0], texts.netuid_order(m[1])))
    lines = ["Largest moves, last 24 hours:"]
    lines += [f"SN{n}: {orvane.format_owner_burn(old)} → {orvane.format_owner_burn(new)} ({d:+.4f})"
              for _, n, old, new, d in moves[:most]]
    return "\n".join(lines)


def follow_buttons(number: str, following: bool) -> InlineKeyboardMarkup:
    if following:
        return InlineKeyboardMarkup([[InlineKeyboardButton(f"Unfollow SN{number}", callback_data=f"u:{number}")]])
    return InlineKeyboardMarkup([[InlineKeyboardButton(f"Follow SN{number}", callback_data=f"w:{number}")]])


# -- the front end


class FrontEnd:
    """The command handlers of one running bot."""

    def __init__(self, orvane: ModuleType, store: BotStore, pacer: Pacer, history_path: str, key: bytes,
                 allow: frozenset[int] = frozenset(), admins: frozenset[int] = frozenset(), site_url: str = "",
                 stream: TextIO | None = None, flood: rights.Flood | None = None,
                 secrets: tuple[str, ...] = ()) -> None:
        self.orvane = orvane
        self.secrets = secrets
        self.store = store
        self.pacer = pacer
        self.history_path = history_path
        self.key = key
        self.allow = allow
        self.admins = admins
        self.site_url = site_url
        self.stream = stream
        self.flood = flood or rights.Flood()
        self.username = ""
        self.answered = 0

    def _line(self, text: str) -> None:
        write_line(PREFIX, text, self.secrets, stream=self.stream)

    def _history(self) -> History | None:
        try:
            return History.reader(self.history_path)
        except (HistoryError, sqlite3.Error):
            return None

    async def answer(self, bot: Bot, chat: Chat, answer: Answer) -> None:
        """Sends an answer ahead of queued alerts; a 429 is waited out (twice at most)."""
        for attempt in range(3):
            await self.pacer.acquire(chat.id, rights.is_group(chat), urgent=True)
            try:
                if answer.photo is not None:
                    await bot.send_photo(chat.id, answer.photo, caption=answer.text, reply_markup=answer.buttons)
                else:
                    await bot.send_message(chat.id, answer.text, reply_markup=answer.buttons,
                                           link_preview_options=LinkPreviewOptions(is_disabled=True))
            except RetryAfter as e:
                self.pacer.pause(retry_after(e))
                self.store.bump("refused")
                if attempt < 2:
                    continue
                self._line(f"an answer to chat {chat_tag(self.key, chat.id)} not sent: {error_text(e)}")
            except Forbidden as e:
                self.store.deactivate(chat.id)
                self._line(f"chat {chat_tag(self.key, chat.id)} deactivated: {error_text(e)}")
            except ChatMigrated as e:
                self.store.migrate(chat.id, int(e.new_chat_id))
            except TelegramError as e:
                self._line(f"an answer to chat {chat_tag(self.key, chat.id)} not sent: {error_text(e)}")
            else:
                self.answered += 1
            return

    def _allowed(self, chat: Chat) -> bool:
        return not self.allow or chat.id in self.allow

    async def on_message(self, update: Update, context: ContextTypes.DEFAULT_TYPE) -> None:
        message = update.effective_message
        chat = update.effective_chat
        if message is None or chat is None or message.text is None or not self._allowed(chat):
            return
        if len(message.text) > rights.LONGEST_MESSAGE:
            return
        text = message.text.strip()
        if not text.startswith("/"):
            if chat.type == Chat.PRIVATE:
                await self._limited(context.bot, chat, message, lambda: self._help_pointer())
            return
        name, target, words = split_command(text)
        if target is not None and target.lower() != self.username.lower():
            return  # addressed to another bot
        await self._limited(context.bot, chat, message,
                            lambda: self.command(context.bot, chat, message, name, words, addressed=target is not None))

    async def _help_pointer(self) -> Answer | None:
        return Answer("Send /help to see what I can do.")

    async def _limited(self, bot: Bot, chat: Chat, message: Message,
                       work: Callable[[], Awaitable[Answer | None]]) -> None:
        sender = message.from_user.id if message.from_user else chat.id
        verdict = self.flood.check(sender)
        if verdict == "silent":
            return
        if verdict == "notice":
            await self.answer(bot, chat, Answer(FLOODED))
            return
        answer = await work()
        if answer is not None:
            await self.answer(bot, chat, answer)

    async def command(self, bot: Bot, chat: Chat, message: Message, name: str, words: list[str],
                      addressed: bool) -> Answer | None:
        kind = chat.type
        if name in CHANGING and not await rights.may_change(bot, chat, message.from_user, message):
            return Answer(REFUSED)
        handler = getattr(self, f"cmd_{name}", None)
        if name == "stats" and chat.id not in self.admins:
            handler = None
        if handler is None:
            return Answer(UNKNOWN) if chat.type == Chat.PRIVATE or addressed else None
        try:
            result: Answer = await handler(chat.id, kind, words)
        except Problem as e:
            return Answer(str(e))
        return result

    # each command: (chat id, chat kind, words) -> answer

    async def cmd_start(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        self.store.touch(chat_id, kind, activate=True)
        if words:
            history = self._history()
            listing = None
            if history is not None:
                with history:
                    listing = _listing(history)
            try:
                number = netuid(words[0], listing, "/start sn5")
            except Problem:
                number = None
            if number is not None:
                return Answer(f"{ABOUT}\n\nFollow SN{number}?", follow_buttons(number, False))
        subs = self.store.subscriptions(chat_id)
        mine = (f"This chat follows {texts.subnets_text([n for n, _ in subs])}." if subs
                else "This chat follows no subnet yet.")
        return Answer(f"{ABOUT}\n\n{mine}\nBegin with /watch 5 12 (or /watch all); /help lists the rest.")

    async def cmd_help(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        lines = [ABOUT, ""] + [f"/{name} — {what}" for name, what in MENU]
        if chat_id in self.admins:
            lines.append("/stats — the bot's counts (operators)")
        lines.append("In groups, only administrators change what the group follows.")
        return Answer("\n".join(lines))

    async def cmd_watch(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        history = self._history()
        if history is None:
            return Answer("The burn history is not available yet; try again in a few minutes.")
        with history:
            listing = _listing(history)
        netuids, own = watch_arguments(words, listing)
        left = self.store.watch(chat_id, kind, netuids, own, MOST_SUBSCRIPTIONS)
        added = [n for n in netuids if n not in left]
        above = own if own is not None else self.store.threshold(chat_id)
        lines = []
        if added:
            lines.append(f"Following {texts.subnets_text(added)} above {texts.threshold_text(above)}")
        if left:
            lines.append(f"Not added, at most {MOST_SUBSCRIPTIONS} subscriptions a chat: {texts.subnets_text(left)}")
        return Answer("\n".join(lines))

    async def cmd_unwatch(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        netuids = unwatch_arguments(words)
        gone = self.store.unwatch(chat_id, netuids)
        if netuids is None:
            return Answer("No longer following any subnet." if gone else "This chat followed no subnet.")
        if not gone:
            return Answer(f"This chat did not follow {texts.subnets_text(netuids)}.")
        return Answer(f"No longer following {texts.subnets_text(netuids)}.")

    async def cmd_list(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        subs = self.store.subscriptions(chat_id)
        default = self.store.threshold(chat_id)
        if not subs:
            return Answer("This chat follows no subnet yet. Example: /watch 5 12 or /watch all")
        lines = ["This chat follows:"]
        lines += [f"{texts.subnets_text([n])} above {texts.threshold_text(default if t is None else t)}"
                  + ("" if t is not None else " (the chat's default)") for n, t in subs]
        chat = self.store.chat(chat_id)
        if chat is not None and chat.muted_until > time.time():
            lines.append(f"Muted until {_when(stamp_of(chat.muted_until))}.")
        return Answer("\n".join(lines))

    async def cmd_threshold(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        if not words:
            return Answer(f"This chat's default threshold is {texts.threshold_text(self.store.threshold(chat_id))}. "
                          "Example: /threshold 0.02")
        if len(words) > 1:
            raise Problem("Too many arguments. Example: /threshold 0.02")
        value = threshold(words[0], "/threshold 0.02")
        self.store.set_threshold(chat_id, kind, value)
        return Answer(f"Default threshold now {texts.threshold_text(value)}: alerts for moves larger than that "
                      "(subnets with their own threshold keep it).")

    async def cmd_burn(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        history = self._history()
        if history is None:
            return Answer("The burn history is not available yet; try again in a few minutes.")
        with history:
            number = one_subnet(words, _listing(history), "/burn 5")
            text = burn_answer(self.orvane, history, number, self.site_url)
        following = any(n == number for n, _ in self.store.subscriptions(chat_id))
        return Answer(text, follow_buttons(number, following))

    async def cmd_chart(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        from bittensor_orvane.history import chart

        span = "7d"
        if len(words) == 2:
            span = words[1].lower()
            if span not in CHART_SPANS:
                raise Problem(f"“{_shown(words[1])}” is no span I draw; 7d or 30d. Example: /chart 5 30d")
        history = self._history()
        if history is None:
            return Answer("The burn history is not available yet; try again in a few minutes.")
        with history:
            number = one_subnet(words, _listing(history), "/chart 5 30d", most=2)
            if not chart.available():
                return Answer(f"Charts need matplotlib on the bot's machine ({chart.INSTALL}); /burn {number} "
                              "shows the numbers.")
            last = history.last_look()
            assert last is not None
            moment = parse_time(last.taken_at)
            assert moment is not None
            since = stamp(moment - timedelta(days=CHART_SPANS[span]))
        picture = await asyncio.to_thread(_draw, self.history_path, number, since)
        if picture is None:
            return Answer(f"Nothing recorded for SN{number} in the last {CHART_SPANS[span]} days.")
        return Answer(f"SN{number} owner burn, last {CHART_SPANS[span]} days", photo=picture)

    async def cmd_top(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        if words:
            raise Problem("/top takes no arguments. Example: /top")
        history = self._history()
        if history is None:
            return Answer("The burn history is not available yet; try again in a few minutes.")
        with history:
            return Answer(top_answer(self.orvane, history))

    async def cmd_mute(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        if len(words) != 1:
            raise Problem("Say for how long. Example: /mute 8h (m, h or d)")
        span = duration(words[0])
        until = time.time() + span.total_seconds()
        self.store.mute(chat_id, kind, until)
        return Answer(f"Muted until {_when(stamp_of(until))}: alerts meanwhile are dropped. /unmute ends it early.")

    async def cmd_unmute(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        dropped = self.store.unmute(chat_id)
        return Answer(f"Alerts are on again; {dropped} alert message(s) were dropped while muted.")

    async def cmd_forget(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        self.store.forget(chat_id)
        return Answer("Everything this bot kept about this chat is deleted.")

    async def cmd_stats(self, chat_id: int, kind: str, words: list[str]) -> Answer:
        s = self.store.stats()
        age = "" if s.oldest is None else f", oldest {time.time() - s.oldest:.0f} s"
        c = s.counts
        return Answer(f"Chats: {s.chats} ({s.active} active)\nSubscriptions: {s.subscriptions}\n"
                      f"Queue: {s.queued}{age}\nSent: {c['sent']}\nDropped: {c['dropped'] + c['too_old']}\n"
                      f"Blocked: {c['blocked']}\nRefused (429): {c['refused']}")

    # -- buttons and membership

    async def on_button(self, update: Update, context: ContextTypes.DEFAULT_TYPE) -> None:
        query = update.callback_query
        chat = update.effective_chat
        if query is None or chat is None or query.data is None or not self._allowed(chat):
            return
        action, _, number = query.data.partition(":")
        if action not in ("w", "u") or not number.isdigit() or len(number) > 6:
            await query.answer()
            return
        if self.flood.check(query.from_user.id) != "ok":
            await query.answer()
            return
        if not await rights.may_change(context.bot, chat, query.from_user):
            await query.answer(REFUSED, show_alert=True)
            return
        if action == "w":
            left = self.store.watch(chat.id, chat.type, [number], None, MOST_SUBSCRIPTIONS)
            said = (f"Following SN{number} above {texts.threshold_text(self.store.threshold(chat.id))}" if not left
                    else f"Not added: at most {MOST_SUBSCRIPTIONS} subscriptions a chat")
        else:
            self.store.unwatch(chat.id, [number])
            said = f"No longer following SN{number}"
        await query.answer(said)
        try:
            await query.edit_message_reply_markup(follow_buttons(number, action == "w" and not left))
        except TelegramError:
            pass  # the button stays as it was; the subscription changed all the same

    async def on_membership(self, update: Update, context: ContextTypes.DEFAULT_TYPE) -> None:
        change = update.my_chat_member
        if change is None:
            return
        chat = change.chat
        status = change.new_chat_member.status
        if status in (ChatMemberStatus.LEFT, ChatMemberStatus.BANNED):
            if self.store.deactivate(chat.id):
                self._line(f"chat {chat_tag(self.key, chat.id)} deactivated: the bot was removed or blocked")
            return
        if not self._allowed(chat) or not rights.is_group(chat):
            if chat.type == Chat.PRIVATE:
                self.store.touch(chat.id, chat.type, activate=True)
            return
        if self.store.greet_once(chat.id, chat.type):
            await self.answer(context.bot, chat, Answer(
                f"Hello! {ABOUT}\nAn administrator can say /watch 5 12 (or /watch all); anyone can ask /burn 5 or /top."))


def stamp_of(seconds: float) -> str:
    from datetime import UTC, datetime

    return stamp(datetime.fromtimestamp(seconds, UTC))


def _draw(path: str, number: str, since: str) -> bytes | None:
    import os
    import tempfile

    from bittensor_orvane.history import chart

    with History.reader(path) as history, tempfile.TemporaryDirectory(prefix="orvane-bot-chart-") as workdir:
        target = os.path.join(workdir, "chart.png")
        if not chart.draw(history, target, [number], since, None):
            return None
        with open(target, "rb") as f:
            return f.read()


def menu() -> list[BotCommand]:
    return [BotCommand(name, what[:256]) for name, what in MENU]

