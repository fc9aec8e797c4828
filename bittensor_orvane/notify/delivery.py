"""Delivering routes' messages: one worker thread per route, each bounded by
the route's time-out, so that a slow or failing route delays no other.

A pass hands every route the messages waiting for it in the outbox, oldest
first (earlier cycles' late ones, then this cycle's). The worker sends them in
that order and stops at the first failure, leaving it and the rest for the
next pass, so a route never receives a message before an older one. The pass
waits for its workers at most the time-out (plus a little); a worker still
busy then goes on in the background, its messages still in the outbox, and
the next pass leaves that route alone until it is done.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Callable, Sequence

from bittensor_orvane.notify import texts
from bittensor_orvane.notify.outbox import Message, Outbox
from bittensor_orvane.notify.routes import Route

Send = Callable[[str, str, float], tuple[bool, str]]  # (url, body, timeout) -> (ok, why)
GRACE = 1.0  # seconds a pass waits beyond the time-out for a worker to report


class Dispatcher:
    def __init__(self, routes: Sequence[Route], outbox: Outbox, send: Send, *, timeout: float,
                 log: Callable[[str], None]) -> None:
        self.routes = {route.name: route for route in routes}
        self.outbox = outbox
        self.send = send
        self.timeout = timeout
        self._log = log
        self._busy: dict[str, threading.Thread] = {}

    def deliver(self, cycle: str) -> None:
        """One pass over every route with waiting messages; those that
        ``cycle`` did not make are late."""
        started = []
        for name, route in self.routes.items():
            waiting = self.outbox.waiting(name)
            busy = self._busy.get(name)
            if not waiting or busy is not None and busy.is_alive():
                continue
            worker = threading.Thread(target=self._work, args=(route, waiting, cycle),
                                      name=f"orvane-route-{name}", daemon=True)
            self._busy[name] = worker
            worker.start()
            started.append(worker)
        deadline = time.monotonic() + self.timeout + GRACE
        for worker in started:
            worker.join(max(0.0, deadline - time.monotonic()))

    def wait(self, seconds: float) -> None:
        """Waits up to ``seconds`` for workers left from earlier passes."""
        deadline = time.monotonic() + seconds
        for worker in list(self._busy.values()):
            worker.join(max(0.0, deadline - time.monotonic()))

    def _work(self, route: Route, waiting: list[Message], cycle: str) -> None:
        try:
            self._send_in_order(route, waiting, cycle)
        except Exception as e:  # the outbox's file, say: one line, and the thread ends quietly
            self._log(f'route "{route.name}": error: {type(e).__name__}: {e}')

    def _send_in_order(self, route: Route, waiting: list[Message], cycle: str) -> None:
        sent = late_sent = 0
        for message in waiting:
            is_late = message.tries > 0 or message.cycle != cycle
            body = texts.late(message.text, message.made) if is_late else message.text
            ok, why = self.send(route.url, body, self.timeout)
            if not ok:
                self.outbox.failed(message)
                left = len(waiting) - sent
                self._log(f'route "{route.name}": not delivered ({why}); {left} message(s) kept in the outbox '
                          "for the next cycle")
                break
            self.outbox.delivered(message)
            sent += 1
            late_sent += is_late
        if sent:
            extra = f", {late_sent} of them delayed" if late_sent else ""
            self._log(f'route "{route.name}": sent {sent} message(s){extra}')
