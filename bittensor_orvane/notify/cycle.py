"""Wiring the routes and the outbox into the module's watch cycle, from
outside, by rebinding names in its namespace for a ``with`` block.

- ``diff_burns`` is wrapped to see the previous and the current burn map of a
  cycle (the cycle calls it only when there is a previous map, so the first
  look after a new baseline yields no listing notices); each route's changes
  come from the original ``diff_burns`` with the route's threshold.
- ``save_burn_state`` and ``format_burn_snapshot`` are wrapped to learn the
  cycle's time stamp and the snapshot's text.
- ``send_burn_telegram_messages`` is wrapped so that the parts of a main-chat
  message that were not posted go to the outbox. The module's own sender still
  cuts, numbers and posts; after a failed post the wrapper takes the remaining
  parts instead of posting them (and skips the pauses between them), and then
  gives the module the failed post's result, so its lines and result stay as
  they are.
- ``run_orvane_once`` and ``run_burn_startup_snapshot`` are wrapped, so that
  the poll loop's cycles go through them too: before the module's work, the
  main chat's waiting messages are posted again through the module's own
  ``send_burn_telegram``; after it (so a route never holds up the module's
  own post), the routes' messages are computed and delivered.
"""

from __future__ import annotations

import contextlib
import uuid
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType
from typing import Any

from bittensor_orvane.notify import services, texts
from bittensor_orvane.notify.delivery import Dispatcher
from bittensor_orvane.notify.outbox import MAIN_CHAT, Message, Outbox, now_text
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.shared.hooks import rebound

Log = Callable[[str], None]
Changes = list[tuple[str, str, str]]


class _Pauses:
    """The module's ``time`` during a main-chat send: its pauses between parts
    are skipped once a post failed (the remaining parts go to the outbox)."""

    def __init__(self, time: Any, failed: list[str]) -> None:
        self._time = time
        self._failed = failed

    def sleep(self, seconds: float) -> None:
        if not self._failed:
            self._time.sleep(seconds)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._time, name)


class Notifier:
    """Routes and outbox for one run. ``outbox`` None is a dry run: each
    route's messages go to ``show`` (route name, text) and nothing is kept."""

    def __init__(self, orvane: ModuleType, routes: Sequence[Route], *, threshold: float, token: str, chat_id: str,
                 outbox: Outbox | None, timeout: float, log: Log,
                 show: Callable[[str, str], None] | None = None,
                 send: Callable[[str, str, float], tuple[bool, str]] | None = None) -> None:
        self.orvane = orvane
        self.routes = list(routes)
        self.threshold = threshold
        self.token = token
        self.chat_id = chat_id
        self.outbox = outbox
        self.log = log
        self.show = show
        self.dispatcher = (Dispatcher(self.routes, outbox, send or services.send, timeout=timeout, log=log)
                           if outbox is not None else None)
        self._limits: dict[str, int] = {}
        self._reset()

    def _reset(self) -> None:
        self.prev: dict[str, str] | None = None
        self.current: dict[str, str] | None = None
        self.updated_at: str | None = None
        self.snapshot_text: str | None = None
        self._kept = 0
        self._cycle = ""
        self._diff: Callable[..., Changes] | None = None

    @contextlib.contextmanager
    def hooks(self) -> Iterator[Notifier]:
        o = self.orvane
        wrappers: dict[str, Any] = dict(
            diff_burns=self._wrap_diff(o.diff_burns),
            save_burn_state=self._wrap_save(o.save_burn_state),
            format_burn_snapshot=self._wrap_snapshot_text(o.format_burn_snapshot),
            run_orvane_once=self._wrap_run(o.run_orvane_once, self._after_cycle),
            run_burn_startup_snapshot=self._wrap_run(o.run_burn_startup_snapshot, self._after_snapshot),
        )
        if self.outbox is not None:
            wrappers["send_burn_telegram_messages"] = self._wrap_main_send(o.send_burn_telegram_messages)
        with rebound(o, **wrappers):
            try:
                yield self
            finally:
                if self.dispatcher is not None:  # let a last delivery finish, within its time-out
                    self.dispatcher.wait(self.dispatcher.timeout)

    # -- the rebindings

    def _wrap_diff(self, diff: Callable[..., Changes]) -> Callable[..., Changes]:
        def diff_burns(prev: dict[str, str], current: dict[str, str], threshold: float) -> Changes:
            self.prev, self.current, self._diff = dict(prev), dict(current), diff
            return diff(prev, current, threshold)
        return diff_burns

    def _wrap_save(self, save: Callable[[str, dict[str, str], str], None]) -> Callable[[str, dict[str, str], str], None]:
        def save_burn_state(path: str, burns: dict[str, str], updated_at: str) -> None:
            save(path, burns, updated_at)
            self.updated_at = updated_at
        return save_burn_state

    def _wrap_snapshot_text(self, render: Callable[..., str]) -> Callable[..., str]:
        def format_burn_snapshot(rows: list[dict[str, Any]], updated_at: str) -> str:
            self.snapshot_text = render(rows, updated_at)
            return self.snapshot_text
        return format_burn_snapshot

    def _wrap_main_send(self, send_all: Callable[[str, str, str], tuple[bool, str]]) -> Callable[..., tuple[bool, str]]:
        o = self.orvane

        def send_burn_telegram_messages(text: str, token: str, chat_id: str) -> tuple[bool, str]:
            post = o.send_burn_telegram
            failed: list[str] = []
            kept: list[str] = []

            def send_burn_telegram(body: str, token: str, chat_id: str) -> tuple[bool, str]:
                if failed:
                    kept.append(body)
                    return True, ""
                ok, err = post(body, token, chat_id)
                if not ok:
                    failed.append(err)
                    kept.append(body)
                    return True, ""
                return ok, err

            with rebound(o, send_burn_telegram=send_burn_telegram, time=_Pauses(o.time, failed)):
                result = send_all(text, token, chat_id)
            if not failed:
                return result
            assert self.outbox is not None
            made = now_text()
            try:
                self.outbox.add([Message(MAIN_CHAT, body, made) for body in kept])
                self._kept += len(kept)  # said after the module's own line on the failure
            except Exception as e:  # the module's result and lines stay as they would be
                self.log(f"the main chat: {len(kept)} message(s) could not be kept in the outbox: "
                         f"{type(e).__name__}: {e}")
            return False, failed[0]
        return send_burn_telegram_messages

    def _wrap_run(self, run: Callable[..., int], after: Callable[[str], None]) -> Callable[..., int]:
        """A cycle or the startup snapshot: the chat's waiting messages are
        posted again before the module's work, ``after`` delivers the routes'."""
        def wrapped(**kwargs: Any) -> int:
            started = self._before()
            result = run(**kwargs)
            self._guarded(after, started)
            self._reset()
            return result
        return wrapped

    # -- around each cycle

    def _guarded(self, step: Callable[[str], None], cycle: str) -> None:
        try:
            step(cycle)
        except Exception as e:
            self.log(f"error: {type(e).__name__}: {e}")
        finally:
            if self._kept:
                self.log(f"the main chat: {self._kept} message(s) kept in the outbox for the next cycle")
                self._kept = 0

    def _before(self) -> str:
        self._reset()
        started = self._cycle = uuid.uuid4().hex  # this cycle, in its messages
        if self.outbox is not None:
            self._guarded(self._retry_main_chat, started)
        return started

    def _retry_main_chat(self, started: str) -> None:
        assert self.outbox is not None
        self.outbox.expire({MAIN_CHAT, *(route.name for route in self.routes)})
        waiting = self.outbox.waiting(MAIN_CHAT)
        sent = 0
        for message in waiting:
            ok, err = self.orvane.send_burn_telegram(texts.late(message.text, message.made), self.token, self.chat_id)
            if not ok:
                self.outbox.failed(message)
                self.log(f"the main chat: not delivered ({err}); {len(waiting) - sent} message(s) kept in the "
                         "outbox for the next cycle")
                break
            self.outbox.delivered(message)
            sent += 1
        if sent:
            self.log(f"the main chat: sent {sent} delayed message(s)")

    def _after_cycle(self, started: str) -> None:
        messages: list[Message] = []
        prev, current, diff, updated_at = self.prev, self.current, self._diff, self.updated_at
        if prev is not None and current is not None and diff is not None and updated_at is not None:
            changes_by_threshold: dict[float, Changes] = {}
            for route in self.routes:
                threshold = route.threshold_or(self.threshold)
                if threshold not in changes_by_threshold:
                    changes_by_threshold[threshold] = list(diff(prev, current, threshold))
                mine = [c for c in changes_by_threshold[threshold] if route.wants(c[0])]
                if mine:
                    messages += self._messages(route, texts.route_alert(self.orvane, mine, updated_at), updated_at)
            listing = texts.listing_lines(self.orvane, prev, current)
            if listing:
                self._notice_main_chat(texts.listing_notice([line for _, line in listing], updated_at))
                for route in self.routes:
                    mine_lines = [line for netuid, line in listing if route.wants(netuid)]
                    if route.listing and mine_lines:
                        messages += self._messages(route, texts.listing_notice(mine_lines, updated_at), updated_at)
        self._deliver(messages, started)

    def _after_snapshot(self, started: str) -> None:
        messages: list[Message] = []
        if self.snapshot_text is not None:
            made = self.updated_at or now_text()
            for route in self.routes:
                if route.snapshot:
                    messages += self._messages(route, self.snapshot_text, made)
        self._deliver(messages, started)

    def _notice_main_chat(self, notice: str) -> None:
        ok, err = self.orvane.send_burn_telegram_messages(notice, self.token, self.chat_id)
        if ok:
            self.log("listing notice sent to the main chat")
        else:
            self.log(f"listing notice not delivered to the main chat: {err}")

    def _limit(self, route: Route) -> int:
        if route.name not in self._limits:
            self._limits[route.name] = services.body_limit(route.url)
        return self._limits[route.name]

    def _messages(self, route: Route, text: str, made: str) -> list[Message]:
        parts = texts.parts(self.orvane, text, self._limit(route))
        return [Message(route.name, part, made, cycle=self._cycle) for part in parts]

    def _deliver(self, messages: list[Message], started: str) -> None:
        if self.outbox is None:
            for message in messages:
                if self.show is not None:
                    self.show(message.to, message.text)
            return
        self.outbox.add(messages)
        if self.dispatcher is not None:
            self.dispatcher.deliver(started)
