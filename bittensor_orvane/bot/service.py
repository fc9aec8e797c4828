"""One running bot: python-telegram-bot's application (long polling, the
handlers), the follower on a thread of its own, the deliverer, and what
systemd and Prometheus see.

Under systemd (``NOTIFY_SOCKET``) it says READY=1 once it polls, STATUS=
after every look at the history, WATCHDOG=1 while the follower makes
progress (a follower stuck on the database stops the pings, and systemd
restarts the bot), and STOPPING=1 as it stops. SIGTERM and Ctrl-C stop it
cleanly: a message in flight is finished, the rest waits in the database.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import signal
import threading
import warnings
from collections.abc import Callable, Coroutine, Mapping
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any, TextIO

from telegram import LinkPreviewOptions, Update
from telegram.error import InvalidToken, TelegramError
from telegram.warnings import PTBDeprecationWarning, PTBUserWarning
from telegram.ext import Application, CallbackQueryHandler, ChatMemberHandler, MessageHandler, filters

from bittensor_orvane.bot import commands
from bittensor_orvane.bot.deliverer import Deliverer, error_text
from bittensor_orvane.bot.follower import Follower
from bittensor_orvane.bot.pacing import RATE, Pacer
from bittensor_orvane.bot.settings import Settings
from bittensor_orvane.bot.store import BotStore
from bittensor_orvane.shared import sd_notify
from bittensor_orvane.shared.log import write_line

PREFIX = "[bot] "
UPDATES = [Update.MESSAGE, Update.CALLBACK_QUERY, Update.MY_CHAT_MEMBER]
POLL_TIMEOUT = 10  # seconds of one getUpdates long poll


@dataclass
class Running:
    """What a caller (a test, the demo, the benchmark) can see of a running bot."""

    front: commands.FrontEnd | None = None
    deliverer: Deliverer | None = None
    follower: Follower | None = None
    store: BotStore | None = None
    loop: asyncio.AbstractEventLoop | None = None
    stop: asyncio.Event | None = None
    ready: threading.Event = field(default_factory=threading.Event)

    def request_stop(self) -> None:
        if self.loop is not None and self.stop is not None:
            self.loop.call_soon_threadsafe(self.stop.set)


def build_application(settings: Settings, concurrent: int = 64) -> Application:  # type: ignore[type-arg]
    return (Application.builder().token(settings.token)
            .base_url(settings.api_base + "/bot").base_file_url(settings.api_base + "/file/bot")
            .concurrent_updates(concurrent).connection_pool_size(128).pool_timeout(10.0)
            .build())


async def serve(orvane: ModuleType, settings: Settings, out: TextIO, env: Mapping[str, str],
                running: Running | None = None, poll_timeout: int = POLL_TIMEOUT) -> int:
    running = running or Running()
    running.loop = asyncio.get_running_loop()
    stop = running.stop = asyncio.Event()
    store = running.store = BotStore.open(settings.db, settings.threshold)
    try:
        return await _serve(orvane, settings, store, out, env, running, stop, poll_timeout)
    finally:
        store.close()


async def _serve(orvane: ModuleType, settings: Settings, store: BotStore, out: TextIO, env: Mapping[str, str],
                 running: Running, stop: asyncio.Event, poll_timeout: int) -> int:
    def line(text: str) -> None:
        write_line(PREFIX, text, settings.secrets)

    # httpx names every request's URL, the token in it, at INFO: never let that reach a log.
    logging.getLogger("httpx").setLevel(logging.WARNING)
    key = store.secret()
    pacer = Pacer(rate=settings.rate, scale=settings.rate / RATE)
    app = build_application(settings)
    front = running.front = commands.FrontEnd(orvane, store, pacer, settings.history, key, settings.allow,
                                              settings.admin, settings.site_url, secrets=settings.secrets)
    preview = LinkPreviewOptions(is_disabled=True)

    async def send(chat: int, text: str) -> object:
        # The raw call: an alert needs no Message object made of the reply,
        # and making one costs more than the rest of a send.
        return await app.bot.do_api_request("sendMessage", {"chat_id": chat, "text": text,
                                                            "link_preview_options": preview})

    # The raw sendMessage is chosen on purpose (see send); PTB's hint about it is not for us.
    warnings.filterwarnings("ignore", message=r"Please use 'Bot\.sendMessage'", category=PTBUserWarning)
    # PTB warns about its own RetryAfter as it makes one; deliverer.retry_after reads either kind.
    warnings.filterwarnings("ignore", message=r".*retry_after.*timedelta", category=PTBDeprecationWarning)
    deliverer = running.deliverer = Deliverer(store, pacer, send, key, settings.max_age, secrets=settings.secrets)
    follower = running.follower = Follower(orvane, store, settings.history, settings.max_age, allow=settings.allow)
    app.add_handler(MessageHandler(filters.StatusUpdate.MIGRATE, _migrated(store)))
    app.add_handler(MessageHandler(filters.UpdateType.MESSAGE & filters.TEXT, front.on_message))
    app.add_handler(CallbackQueryHandler(front.on_button))
    app.add_handler(ChatMemberHandler(front.on_membership, ChatMemberHandler.MY_CHAT_MEMBER))
    app.add_error_handler(_error_handler(line))
    try:
        await app.initialize()
    except InvalidToken:
        line("Telegram refused the token; check ORVANE_BOT_TOKEN (BotFather gives it)")
        return 1
    except TelegramError as e:
        line(f"Telegram cannot be reached: {error_text(e)}")
        return 1
    stop_signals = _stop_on_signals(stop)
    metrics = None
    try:
        front.username = app.bot.username
        try:
            await app.bot.set_my_commands(commands.menu())
        except TelegramError as e:
            line(f"the command menu was not set: {error_text(e)}")
        await app.start()
        assert app.updater is not None
        await app.updater.start_polling(timeout=poll_timeout, allowed_updates=UPDATES,
                                        error_callback=lambda e: line(f"polling for updates: {error_text(e)}"))
        if settings.metrics_bind is not None:
            from bittensor_orvane.bot.metrics import MetricsServer

            metrics = MetricsServer(store, settings.metrics_bind)
            metrics.start()
        await asyncio.to_thread(follower.poll)  # a first start settles where it begins before saying it is ready
        tasks = [asyncio.create_task(deliverer.run(stop)),
                 asyncio.create_task(_follow(follower, deliverer, settings, store, env, stop))]
        stats = store.stats()
        out.write(f"{PREFIX}@{front.username} answering; {stats.active} active chat(s), {stats.subscriptions} "
                  f"subscription(s), {stats.queued} queued; history read-only\n")
        out.flush()
        sd_notify.notify("READY=1", env)
        running.ready.set()
        await stop.wait()
        sd_notify.notify("STOPPING=1", env)
        for task in tasks:
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(task, timeout=15)
        await app.updater.stop()
        await app.stop()
    finally:
        stop_signals()
        if metrics is not None:
            metrics.stop()
        await app.shutdown()
    out.write(f"{PREFIX}stopped; {store.stats().queued} message(s) wait in the database\n")
    out.flush()
    return 0


async def _follow(follower: Follower, deliverer: Deliverer, settings: Settings, store: BotStore,
                  env: Mapping[str, str], stop: asyncio.Event) -> None:
    watchdog = sd_notify.watchdog_interval(env)
    while not stop.is_set():
        queued = await asyncio.to_thread(follower.poll)
        if queued:
            deliverer.wake.set()
        if watchdog is not None:
            sd_notify.notify("WATCHDOG=1", env)
        stats = store.stats()
        last = follower.last_look.taken_at if follower.last_look else "none yet"
        sd_notify.notify(f"STATUS=last look {last}; {stats.active} chat(s), {stats.subscriptions} subscription(s), "
                         f"{stats.queued} queued", env)
        gap = settings.poll if watchdog is None else min(settings.poll, watchdog / 2)
        with contextlib.suppress(asyncio.TimeoutError):
            await asyncio.wait_for(stop.wait(), timeout=gap)


def _migrated(store: BotStore) -> Callable[[Update, object], Coroutine[Any, Any, None]]:
    async def handle(update: Update, context: object) -> None:
        message = update.effective_message
        if message is not None and message.migrate_to_chat_id:
            store.migrate(message.chat.id, message.migrate_to_chat_id)
    return handle


def _error_handler(line: Callable[[str], None]) -> Callable[[object, object], Coroutine[Any, Any, None]]:
    async def handle(update: object, context: object) -> None:
        error = getattr(context, "error", None)
        if isinstance(error, TelegramError):
            line(f"an update was not handled: {error_text(error)}")
        else:
            line(f"an update was not handled: {type(error).__name__}")  # no text: it may quote a message
    return handle


def _stop_on_signals(stop: asyncio.Event) -> Callable[[], None]:
    if threading.current_thread() is not threading.main_thread():
        return lambda: None
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    def undo() -> None:
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.remove_signal_handler(sig)
    return undo


def run(orvane: ModuleType, settings: Settings, out: TextIO, env: Mapping[str, str]) -> int:
    return asyncio.run(serve(orvane, settings, out, env))
