"""Wiring the routes and the outbox into the module's watch cycle, from
outside, by rebinding names in its namespace for a ``with`` block.

- ``diff_burns`` is wrapped to see the previous and the current burn map of a
  cycle and the main chat's changes (the cycle calls it only when there is a
  previous map, so the first look after a new baseline yields no listing
  notices); each route's changes come from the original ``diff_burns`` with
  the route's threshold.
- ``save_burn_state`` is wrapped so that the cycle's messages for every
  destination (the main chat's alert and listing notice, each route's alert
  and notice) are in the outbox before the module's save makes the new burns
  the baseline: a kill at any moment loses none of them. They are written
  ``pending``, and settled once the save has returned (or, after a kill, at
  the next start, against the time stamp the state file holds).
- ``format_burn_snapshot`` is wrapped to learn the snapshot's rows and text.
- ``send_burn_telegram_messages`` is wrapped so that each part of a main-chat
  message the module posts leaves the outbox once posted, and the parts not
  posted stay. The module's own sender still cuts, numbers and posts; after a
  failed post the wrapper takes the remaining parts instead of posting them
  (and skips the pauses between them), and then gives the module the failed
  post's result, so its lines and result stay as they are.
- ``run_orvane_once`` and ``run_burn_startup_snapshot`` are wrapped, so that
  the poll loop's cycles go through them too: after the module's work (so its
  fresh alert goes first, never refused behind its own backlog) the main
  chat's waiting messages are posted through the module's own
  ``send_burn_telegram``, paced, and the routes' messages are delivered.
"""

from __future__ import annotations

import contextlib
import json
import math
import time
import uuid
from collections.abc import Callable, Iterator, Sequence
from types import ModuleType
from typing import Any

from bittensor_orvane.notify import delivery, services, status, texts
from bittensor_orvane.notify.delivery import Dispatcher
from bittensor_orvane.notify.outbox import (
    MAIN_CHAT,
    MAX_BYTES,
    Message,
    Outbox,
    chat_fingerprint,
    fingerprint,
    now_text,
    read_bounded,
)
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.notify.services import PERMANENT, RATE_LIMITED, Outcome
from bittensor_orvane.shared import message_parts
from bittensor_orvane.shared.hooks import rebound

Log = Callable[[str], None]
Changes = list[tuple[str, str, str]]
MAIN_CHAT_BATCH = 20  # late chat messages posted per cycle at most: a group takes about 20 a minute
PART_PAUSE = 0.4  # between the parts of one chat message, as the module's own sender pauses


class _Pauses:
    """The module's ``time`` during a main-chat send: its pauses between parts
    are skipped once a post failed (the remaining parts stay in the outbox)."""

    def __init__(self, time: Any, failed: list[str]) -> None:
        self._time = time
        self._failed = failed

    def sleep(self, seconds: float) -> None:
        if not self._failed:
            self._time.sleep(seconds)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._time, name)


def state_fingerprint(path: str) -> str | None:
    """The ``fingerprint`` of the last save in the state file at ``path``
    ("" with no file); None when it cannot be told (then nothing pending is
    dropped)."""
    try:
        data = json.loads(read_bounded(path, MAX_BYTES))
        stamp, burns = data.get("updated_at_utc"), data.get("owner_burn_rate")
    except FileNotFoundError:
        return ""
    except (OSError, ValueError, AttributeError, RecursionError):
        return None
    if not isinstance(stamp, str) or not isinstance(burns, dict):
        return None
    try:
        return fingerprint(stamp, burns)
    except (TypeError, ValueError):
        return None


class Notifier:
    """Routes and outbox for one run. ``outbox`` None is a dry run: each
    route's messages go to ``show`` (route name, text) and nothing is kept."""

    def __init__(self, orvane: ModuleType, routes: Sequence[Route], *, threshold: float, token: str, chat_id: str,
                 outbox: Outbox | None, timeout: float, log: Log,
                 show: Callable[[str, str], None] | None = None,
                 send: Callable[[str, str, float], Outcome] | None = None,
                 interval_minutes: float = 10.0, pace: float | None = None) -> None:
        self.orvane = orvane
        self.routes = list(routes)
        self.threshold = threshold
        self.token = token
        self.chat_id = chat_id
        self.outbox = outbox
        self.log = log
        self.show = show
        self.pace = delivery.PACE if pace is None else pace
        # Back-off up to the maximum age: a wait longer than that would outlive the message.
        self.most_skip = (max(0, int(outbox.max_age / 60.0 / max(interval_minutes, 1.0)) - 1)
                          if outbox is not None and math.isfinite(outbox.max_age) else 1 << 30)
        self.dispatcher = (Dispatcher(self.routes, outbox, send or services.send, timeout=timeout, log=log,
                                      most_skip=self.most_skip, pace=pace)
                           if outbox is not None else None)
        self._limits: dict[str, int] = {}
        self._known = False
        self._render_snapshot: Callable[..., str] = orvane.format_burn_snapshot
        self._reset()

    def _reset(self) -> None:
        self.prev: dict[str, str] | None = None
        self.current: dict[str, str] | None = None
        self.updated_at: str | None = None
        self.snapshot_text: str | None = None
        self.snapshot_rows: list[dict[str, Any]] | None = None
        self._main_changes: Changes = []
        self._kept = 0
        self._posted_main = False  # a chat post got through this cycle
        self._main_down = False  # a chat post failed this cycle for a passing reason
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
            status.watching(self.routes, self.outbox)
        with rebound(o, **wrappers):
            try:
                yield self
            finally:
                if self.dispatcher is not None:  # let a last delivery finish, within its time-out
                    self.dispatcher.wait(self.dispatcher.timeout)
                    self.dispatcher.close()
                if self.outbox is not None:
                    status.watching((), None)

    # -- the rebindings

    def _wrap_diff(self, diff: Callable[..., Changes]) -> Callable[..., Changes]:
        def diff_burns(prev: dict[str, str], current: dict[str, str], threshold: float) -> Changes:
            self.prev, self.current, self._diff = dict(prev), dict(current), diff
            changes = diff(prev, current, threshold)
            self._main_changes = list(changes)
            return changes
        return diff_burns

    def _wrap_save(self, save: Callable[[str, dict[str, str], str], None]) -> Callable[[str, dict[str, str], str], None]:
        def save_burn_state(path: str, burns: dict[str, str], updated_at: str) -> None:
            self.updated_at = updated_at
            written = False
            if self.outbox is not None:
                try:  # whatever goes wrong here, the module's save still happens
                    self.outbox.add(self._cycle_messages(updated_at, fingerprint(updated_at, burns)))
                    written = True
                except Exception as e:
                    self.log(f"error: {type(e).__name__}: {e}")
            save(path, burns, updated_at)
            if written and self.outbox is not None:
                self.outbox.saved(self._cycle)
        return save_burn_state

    def _wrap_snapshot_text(self, render: Callable[..., str]) -> Callable[..., str]:
        def format_burn_snapshot(rows: list[dict[str, Any]], updated_at: str) -> str:
            self.snapshot_text = render(rows, updated_at)
            self.snapshot_rows = list(rows) if isinstance(rows, list) else None
            self._render_snapshot = render
            return self.snapshot_text
        return format_burn_snapshot

    def _wrap_main_send(self, send_all: Callable[[str, str, str], tuple[bool, str]]) -> Callable[..., tuple[bool, str]]:
        o = self.orvane

        def send_burn_telegram_messages(text: str, token: str, chat_id: str) -> tuple[bool, str]:
            post = o.send_burn_telegram
            failed: list[str] = []
            kept: list[str] = []
            outbox = self.outbox
            assert outbox is not None
            written = {m.text: m for m in outbox.waiting(MAIN_CHAT) if m.cycle and m.cycle == self._cycle
                       and m.tries == 0}
            not_posted = 0

            def send_burn_telegram(body: str, token: str, chat_id: str) -> tuple[bool, str]:
                nonlocal not_posted
                mine = written.pop(body, None)
                if failed:
                    not_posted += 1
                    if mine is None:
                        kept.append(body)
                    return True, ""
                ok, err = post(body, token, chat_id)
                if ok:
                    self._posted_main = True
                    if mine is not None:
                        outbox.delivered(mine)
                    return ok, err
                failed.append(err)
                not_posted += 1
                outcome = services.telegram_outcome(False, err)
                if mine is None:
                    kept.append(body)
                else:
                    self._main_failed(mine, outcome)
                if outcome.kind != PERMANENT:
                    self._main_down = True
                return True, ""

            with rebound(o, send_burn_telegram=send_burn_telegram, time=_Pauses(o.time, failed)):
                try:
                    result = send_all(text, token, chat_id)
                finally:
                    self._keep(kept)
            if not failed:
                return result
            self._kept += not_posted  # said after the module's own line on the failure
            return False, failed[0]
        return send_burn_telegram_messages

    def _keep(self, kept: list[str]) -> None:
        """Parts of a chat message the outbox did not hold yet (the startup
        snapshot's, say) that were not posted; the outbox is written."""
        assert self.outbox is not None
        try:
            if kept:
                self.outbox.add([Message(MAIN_CHAT, body, now_text(), cycle=self._cycle, tries=1) for body in kept])
            self.outbox.flush()
        except Exception as e:  # the module's result and lines stay as they would be
            self.log(f"the main chat: {len(kept)} message(s) could not be kept in the outbox: "
                     f"{type(e).__name__}: {e}")

    def _wrap_run(self, run: Callable[..., int], after: Callable[[str], None]) -> Callable[..., int]:
        """A cycle or the startup snapshot: pending messages are settled
        before the module's work, ``after`` delivers what waits."""
        def wrapped(**kwargs: Any) -> int:
            started = self._before(str(kwargs.get("state_path", "")))
            try:
                result = run(**kwargs)
            finally:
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

    def _before(self, state_path: str) -> str:
        self._reset()
        started = self._cycle = uuid.uuid4().hex  # this cycle, in its messages
        if self.outbox is not None:
            self._guarded(lambda _: self._settle(state_path), started)
        return started

    def _settle(self, state_path: str) -> None:
        """Drops what a killed cycle wrote before a save that never happened,
        and gives up what is too old or for a route no longer configured."""
        assert self.outbox is not None
        if not self._known:
            self._known = True
            for route in self.routes:
                self.outbox.known_as(route.destination, route.name, status.masked_url(route))
            self.outbox.main_chat_is(chat_fingerprint(self.chat_id))
        dropped = self.outbox.settle(state_fingerprint(state_path) if state_path else None)
        if dropped:
            self.log(f"dropped {dropped} message(s) of a cycle that was stopped before its save; the next cycle "
                     "finds its changes again")
        self.outbox.expire({MAIN_CHAT, *(route.destination for route in self.routes)})
        self.outbox.flush()

    def _main_failed(self, message: Message, outcome: Outcome) -> None:
        """A main-chat message not posted: set aside when refused (dropped
        after three tries), else the chat backs off or waits as Telegram said."""
        assert self.outbox is not None
        self.outbox.failed(message, outcome.why)
        if outcome.kind == PERMANENT:
            if self.outbox.refused(message):
                self.log(f"the main chat: message from {message.made} refused ({outcome.why}) {message.refusals} "
                         f"times; dropped, kept a week in {self.outbox.path}.dead.json")
            return
        if outcome.kind == RATE_LIMITED and outcome.retry_after is not None:
            self.outbox.wait_until(MAIN_CHAT, time.time() + outcome.retry_after)
        else:
            self.outbox.back_off(MAIN_CHAT, self.most_skip)

    def _main_chat_pass(self, started: str) -> None:
        """This cycle's chat messages not yet tried (a listing notice), then
        earlier cycles' (late, paced, at most ``MAIN_CHAT_BATCH``)."""
        assert self.outbox is not None
        waiting = [m for m in self.outbox.waiting(MAIN_CHAT) if not m.pending]  # (see Dispatcher.deliver)
        fresh = [m for m in waiting if m.cycle == started and m.tries == 0]
        late = [m for m in waiting if m.cycle != started][:MAIN_CHAT_BATCH]
        if self._posted_main:  # the chat answered this cycle: no back-off holds its backlog
            state = self.outbox.state(MAIN_CHAT)
            state.skip = state.failures = 0
        if self._main_down or not fresh and not late or self.outbox.skips_this_pass(MAIN_CHAT):
            return
        sent = sent_late = 0
        pause = self.pace if self._posted_main else 0.0
        notice = [m for m in fresh if texts.LISTING_TITLE in m.text.split("\n")[:2]]
        for message in [*fresh, *late]:
            is_late = message.cycle != started
            if pause:
                self.orvane.time.sleep(pause)
            body = texts.late(message.text, message.made) if is_late else message.text
            outcome = services.telegram_outcome(*self.orvane.send_burn_telegram(body, self.token, self.chat_id))
            pause = self.pace if is_late else PART_PAUSE
            if outcome.ok:
                self.outbox.delivered(message)
                self.outbox.flush()  # a second apart at most: a kill then repeats only the post in flight
                self._posted_main = True
                sent += 1
                sent_late += is_late
                continue
            self._main_failed(message, outcome)
            if outcome.kind == PERMANENT:
                continue
            left = len(self.outbox.waiting(MAIN_CHAT))
            if notice and message in notice:
                self.log(f"listing notice not delivered to the main chat: {outcome.why}")
            when = (f"; next try after {outcome.retry_after:g} s" if outcome.kind == RATE_LIMITED and
                    outcome.retry_after is not None else " for the next cycle")
            self.log(f"the main chat: not delivered ({outcome.why}); {left} message(s) kept in the outbox{when}")
            break
        else:
            if notice:
                self.log("listing notice sent to the main chat")
        if sent_late:
            self.log(f"the main chat: sent {sent_late} delayed message(s)")
        self.outbox.flush()

    def _route_changes(self) -> list[tuple[Route, Changes]]:
        prev, current, diff = self.prev, self.current, self._diff
        if prev is None or current is None or diff is None:
            return []
        found = []
        changes_by_threshold: dict[float, Changes] = {}
        for route in self.routes:
            threshold = route.threshold_or(self.threshold)
            if threshold not in changes_by_threshold:
                changes_by_threshold[threshold] = list(diff(prev, current, threshold))
            mine = [c for c in changes_by_threshold[threshold] if route.wants(c[0])]
            if mine:
                found.append((route, mine))
        return found

    def _cycle_messages(self, updated_at: str, saving: str) -> list[Message]:
        """Every destination's messages of this cycle, pending until its save
        returns: the main chat's alert (as the module will post it) and
        notice, each route's alert and notice."""
        messages: list[Message] = []
        prev, current = self.prev, self.current
        if prev is None or current is None:
            return messages
        o = self.orvane
        if self._main_changes:
            alert = str(o.format_burn_alert(self._main_changes, updated_at))
            messages += [Message(MAIN_CHAT, part, updated_at, cycle=self._cycle) for part in _parts_of(o, alert)]
        listing = texts.listing_lines(o, prev, current)
        if listing:
            notice = texts.listing_notice([line for _, line in listing], updated_at)
            messages += [Message(MAIN_CHAT, part, updated_at, cycle=self._cycle) for part in _parts_of(o, notice)]
        for route, mine in self._route_changes():
            messages += self._messages(route, texts.route_alert(o, mine, updated_at), updated_at)
        for route in self.routes:
            lines = [line for netuid, line in listing if route.wants(netuid)]
            if route.listing and lines:
                messages += self._messages(route, texts.listing_notice(lines, updated_at), updated_at)
        for m in messages:
            m.pending = saving
        return messages

    def _after_cycle(self, started: str) -> None:
        if self.outbox is None:  # a dry run: shown, not kept
            messages: list[Message] = []
            updated_at = self.updated_at
            if updated_at is not None and self.prev is not None and self.current is not None:
                for route, mine in self._route_changes():
                    messages += self._messages(route, texts.route_alert(self.orvane, mine, updated_at), updated_at)
                listing = texts.listing_lines(self.orvane, self.prev, self.current)
                if listing:
                    self._notice_main_chat(texts.listing_notice([line for _, line in listing], updated_at))
                    for route in self.routes:
                        lines = [line for netuid, line in listing if route.wants(netuid)]
                        if route.listing and lines:
                            messages += self._messages(route, texts.listing_notice(lines, updated_at), updated_at)
            self._deliver(messages, started)
            return
        self._main_chat_pass(started)
        self._deliver([], started)

    def _after_snapshot(self, started: str) -> None:
        messages: list[Message] = []
        if self.snapshot_text is not None:
            made = self.updated_at or now_text()
            for route in self.routes:
                if route.snapshot:
                    messages += self._messages(route, self._route_snapshot(route, made), made)
        if self.outbox is not None:
            self._main_chat_pass(started)
        self._deliver(messages, started)

    def _route_snapshot(self, route: Route, made: str) -> str:
        """The snapshot with the route's subnets only."""
        assert self.snapshot_text is not None
        if route.subnets is None or self.snapshot_rows is None:
            return self.snapshot_text
        rows = [row for row in self.snapshot_rows
                if isinstance(row, dict) and "netuid" in row and route.wants(str(row["netuid"]))]
        return str(self._render_snapshot(rows, made))

    def _notice_main_chat(self, notice: str) -> None:
        ok, err = self.orvane.send_burn_telegram_messages(notice, self.token, self.chat_id)
        if ok:
            self.log("listing notice sent to the main chat")
        else:
            self.log(f"listing notice not delivered to the main chat: {err}")

    def _limit(self, route: Route) -> int:
        if route.destination not in self._limits:
            self._limits[route.destination] = services.body_limit(route.url)
        return self._limits[route.destination]

    def _messages(self, route: Route, text: str, made: str) -> list[Message]:
        parts = message_parts.parts(self.orvane, text, self._limit(route))
        return [Message(route.destination, part, made, cycle=self._cycle, route=route.name) for part in parts]

    def _deliver(self, messages: list[Message], started: str) -> None:
        if self.outbox is None:
            names = {route.destination: route.name for route in self.routes}
            for message in messages:
                if self.show is not None:
                    self.show(names.get(message.to, message.route), message.text)
            return
        self.outbox.add(messages)
        if self.dispatcher is not None:
            self.dispatcher.deliver(started)


def _parts_of(orvane: ModuleType, text: str) -> list[str]:
    """The bodies the module's sender posts for ``text``: its chunks,
    numbered when there are several."""
    chunks = [str(c) for c in orvane._chunk_text(text)]
    total = len(chunks)
    return chunks if total == 1 else [f"({i}/{total})\n{c}" for i, c in enumerate(chunks, 1)]
