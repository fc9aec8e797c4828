"""Delivering routes' messages: a bounded pool of worker threads, each send
bounded by the route's time-out, so that a slow or failing route delays no
other and a thousand routes cost sixteen threads, not a thousand.

A pass hands every route the messages waiting for its destination in the
outbox, oldest first (earlier cycles' late ones, then this cycle's). A worker
sends them in that order; what happens after a failure depends on its kind:

- the peer refused the message (a 4xx other than 408 and 429): the message
  is set aside for this pass and the route moves on to the next; after
  ``MAX_TRIES_REFUSED`` tries it is dropped into the dead-letter file;
- a passing failure (a time-out, a 5xx, a refused connection): the pass stops
  for that route, so nothing behind the message overtakes it, and the route
  backs off: tried again 1, 2, 4 ... passes later, up to the maximum age;
- a 429: the route waits as long as the peer said (``retry_after``).

Late messages are paced: one per ``pace`` seconds per route, so a backlog
does not flood a service into refusing the messages behind it.

A pass lasts at most the time-out (plus a little), however its sends behave:
it stops waiting then, a worker still in a send goes on in the background
with its message still in the outbox, the route is left alone until it is
done, and routes whose turn had not come wait for the next pass. The outbox is
written once at the end of a pass (and once a second during a long one).
"""

from __future__ import annotations

import collections
import threading
import time
from collections.abc import Callable, Sequence

from bittensor_orvane.notify import texts
from bittensor_orvane.notify.outbox import MAX_TRIES_REFUSED, Message, Outbox
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.notify.services import PERMANENT, RATE_LIMITED, Outcome

Send = Callable[[str, str, float], Outcome]  # (url, body, timeout)
GRACE = 1.0  # seconds a pass waits beyond the time-out for a worker to report
WORKERS = 16  # sends at once
MAX_THREADS = 32  # workers alive at once, those still stuck in a send from an earlier pass included
PACE = 1.0  # seconds between two late messages to one route
FLUSH_EVERY = 1.0  # seconds between writes of the outbox during a long pass


class Dispatcher:
    def __init__(self, routes: Sequence[Route], outbox: Outbox, send: Send, *, timeout: float,
                 log: Callable[[str], None], most_skip: int = 1 << 30, workers: int = WORKERS,
                 pace: float | None = None) -> None:
        self.routes: dict[str, Route] = {}
        for route in routes:  # two routes to one URL are one destination
            self.routes.setdefault(route.destination, route)
        self.outbox = outbox
        self.send = send
        self.timeout = timeout
        self.most_skip = most_skip
        self.workers = workers
        self.pace = PACE if pace is None else pace
        self._log = log
        self._lock = threading.Lock()
        self._busy: dict[str, threading.Thread] = {}  # destination: the worker in a send for it
        self._threads: list[threading.Thread] = []
        self._stop = threading.Event()

    def deliver(self, cycle: str, *, now_ignores_back_off: bool = False) -> None:
        """One pass over every route with waiting messages; those that
        ``cycle`` did not make are late. ``now_ignores_back_off`` (an
        operator's retry) tries routes that are backing off too."""
        waiting = self.outbox.by_destination()
        jobs: collections.deque[tuple[Route, list[Message]]] = collections.deque()
        for to, route in self.routes.items():
            # Not a message whose cycle's save has not returned: if it never does, the next cycle makes it again.
            mine = [m for m in waiting.get(to, ()) if not m.pending]
            if not mine or self._in_send(to):
                continue
            if not now_ignores_back_off and self.outbox.skips_this_pass(to):
                continue
            jobs.append((route, mine))
        self._threads = [t for t in self._threads if t.is_alive()]
        room = min(self.workers, len(jobs), MAX_THREADS - len(self._threads))
        deadline = time.monotonic() + self.timeout + GRACE
        started = []
        for n in range(max(0, room)):
            worker = threading.Thread(target=self._work, args=(jobs, cycle, deadline),
                                      name=f"orvane-delivery-{n}", daemon=True)
            worker.start()
            started.append(worker)
        self._threads += started
        self._wait(started, deadline)
        with self._lock:
            left = len(jobs)
        if left:
            self._log(f"{left} route(s) not reached before this pass's time-out ({self.timeout:g} s) ran out; "
                      "their messages wait for the next cycle")

    def wait(self, seconds: float) -> None:
        """Waits up to ``seconds`` for workers left from earlier passes."""
        self._wait(list(self._threads), time.monotonic() + seconds)

    def close(self) -> None:
        """Ends the pauses of workers still pacing, so they stop soon."""
        self._stop.set()

    def _wait(self, workers: list[threading.Thread], deadline: float) -> None:
        last_flush = time.monotonic()
        for worker in workers:
            while worker.is_alive() and time.monotonic() < deadline:
                worker.join(max(0.0, min(FLUSH_EVERY, deadline - time.monotonic())))
                if time.monotonic() - last_flush >= FLUSH_EVERY:
                    self.outbox.flush()
                    last_flush = time.monotonic()
        self.outbox.flush()

    def _in_send(self, to: str) -> bool:
        with self._lock:
            worker = self._busy.get(to)
            return worker is not None and worker.is_alive()

    def _work(self, jobs: collections.deque[tuple[Route, list[Message]]], cycle: str, deadline: float) -> None:
        while time.monotonic() < deadline:
            with self._lock:
                if not jobs:
                    return
                route, waiting = jobs.popleft()
                self._busy[route.destination] = threading.current_thread()
            try:
                self._send_in_order(route, waiting, cycle, deadline)
            except Exception as e:  # a fault of ours: one line, and the worker goes on
                self._log(f'route "{route.name}": error: {type(e).__name__}: {e}')
            finally:
                with self._lock:
                    self._busy.pop(route.destination, None)

    def _send_in_order(self, route: Route, waiting: list[Message], cycle: str, deadline: float) -> None:
        sent = late_sent = 0
        paced = False
        for index, message in enumerate(waiting):
            if paced and self._stop.wait(max(0.0, min(self.pace, deadline - time.monotonic()))):
                break
            if time.monotonic() >= deadline:
                break
            is_late = message.tries > 0 or message.cycle != cycle
            body = texts.late(message.text, message.made) if is_late else message.text
            outcome = self.send(route.url, body, self.timeout)
            paced = is_late and self.pace > 0
            if outcome.ok:
                self.outbox.delivered(message)
                sent += 1
                late_sent += is_late
                continue
            self.outbox.failed(message, outcome.why)
            if outcome.kind == PERMANENT:
                self._refused(route, message, outcome)
                continue
            self._backing_off(route, outcome, len(waiting) - index)
            break
        if sent:
            extra = f", {late_sent} of them delayed" if late_sent else ""
            self._log(f'route "{route.name}": sent {sent} message(s){extra}')

    def _refused(self, route: Route, message: Message, outcome: Outcome) -> None:
        if self.outbox.refused(message):
            self._log(f'route "{route.name}": message from {message.made} refused ({outcome.why}) '
                      f"{message.refusals} times; dropped, kept a week in {self.outbox.path}.dead.json")
        else:
            self._log(f'route "{route.name}": message from {message.made} refused ({outcome.why}), try '
                      f"{message.refusals} of {MAX_TRIES_REFUSED}; the messages behind it go on")

    def _backing_off(self, route: Route, outcome: Outcome, left: int) -> None:
        if outcome.kind == RATE_LIMITED and outcome.retry_after is not None:
            self.outbox.wait_until(route.destination, time.time() + outcome.retry_after)
            when = f"next try after {outcome.retry_after:g} s"
        else:
            skip = self.outbox.back_off(route.destination, self.most_skip)
            when = "for the next cycle" if skip == 0 else f"next try in {skip + 1} cycles"
        where = "in the outbox " + when if when.startswith("for") else f"in the outbox; {when}"
        self._log(f'route "{route.name}": not delivered ({outcome.why}); {left} message(s) kept {where}')
