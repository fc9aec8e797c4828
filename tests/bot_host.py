"""The bot running in this process, on a thread of its own, against the
stand-in Bot API and a history recorded with the history's own writer.

Use::

    from bot_api_server import bot_api  # noqa: F401
    from bot_host import bot  # noqa: F401

    def test_it(bot):
        bot.converse(7, "/watch 5")  # the answer text
        bot.look({"5": "0.5"})      # a new look in the history
"""

from __future__ import annotations

import asyncio
import contextlib
import io
import threading
from datetime import UTC, datetime, timedelta

import pytest

from bittensor_orvane import orvane
from bittensor_orvane.bot import service
from bittensor_orvane.bot.settings import Settings
from bittensor_orvane.history.store import History, stamp

from bot_api_server import BotApiServer

BASELINE = {"5": "0.1", "7": "0.1", "9": "0.1", "12": "0.1", "22": "0.5"}


class BotHost:
    def __init__(self, api: BotApiServer, history_path: str, db: str, **overrides: object) -> None:
        self.api = api
        self.history_path = history_path
        values: dict[str, object] = dict(
            token=api.token, api_base=api.origin, history=history_path, db=db, threshold=0.01,
            max_age=24 * 3600.0, allow=frozenset(), admin=frozenset(), site_url="", metrics_bind=None,
            rate=30.0 * api.factor, poll=0.1)
        values.update(overrides)
        self.settings = Settings(**values)  # type: ignore[arg-type]
        self.running = service.Running()
        self.out = io.StringIO()
        self.result: int | None = None
        self._thread: threading.Thread | None = None
        self.clock = datetime(2026, 12, 15, 8, 0, tzinfo=UTC)

    def record(self, burns: dict[str, str], at: datetime | None = None) -> int:
        if at is None:
            self.clock = max(self.clock + timedelta(minutes=10), datetime.now(UTC) - timedelta(minutes=1))
            at = self.clock
        with History.writer(self.history_path) as history:
            return history.record(burns, stamp(at))

    def start(self) -> BotHost:
        def main() -> None:
            self.result = asyncio.run(service.serve(orvane, self.settings, self.out, {}, self.running,
                                                    poll_timeout=1))

        self._thread = threading.Thread(target=main, name="bot-under-test", daemon=True)
        self._thread.start()
        if not self.running.ready.wait(15):
            raise AssertionError(f"the bot did not start: {self.out.getvalue()}")
        return self

    def stop(self) -> None:
        if self._thread is not None:
            self.running.request_stop()
            self._thread.join(20)
            assert not self._thread.is_alive(), "the bot did not stop"
            self._thread = None

    def converse(self, chat_id: int, text: str, **kwargs: object) -> str:
        """Says ``text`` in the chat and returns the bot's answer."""
        update = self.api.say(chat_id, text, **kwargs)  # type: ignore[arg-type]
        return self.api.answer_to(chat_id, update)

    def look(self, burns: dict[str, str]) -> None:
        """Records a look and waits until the bot has turned it into messages."""
        look_id = self.record(burns)
        self.api.wait_for(lambda: (c := self.running.store.cursor()) is not None and c.look_id >= look_id,  # type: ignore[union-attr]
                          what="the follower")

    def idle(self) -> None:
        """Waits until the outbox is empty."""
        self.api.wait_for(lambda: self.running.store.stats().queued == 0, what="an empty outbox")  # type: ignore[union-attr]


@contextlib.contextmanager
def running_bot(directory, **settings: object):
    api = BotApiServer(factor=10).start()  # every limit ten times higher, the bot's pacing to match: shorter tests
    try:
        host = BotHost(api, str(directory / "history.sqlite"), str(directory / "bot.sqlite"), **settings)
        host.record(BASELINE)
        host.start()
        try:
            yield host
        finally:
            host.stop()
    finally:
        api.stop()


@pytest.fixture
def bot(tmp_path):
    with running_bot(tmp_path) as host:
        yield host


@pytest.fixture(scope="module")
def shared_bot(tmp_path_factory):
    """One bot for a table of cases that each leave it as they found it."""
    with running_bot(tmp_path_factory.mktemp("bot")) as host:
        yield host
