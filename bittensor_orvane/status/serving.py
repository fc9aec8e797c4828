"""The status site on Waitress: a production WSGI server in pure Python.

Bounded everywhere: a fixed pool of worker threads (``threads``), at most
``connection_limit`` open connections (beyond that, connections wait in the
listen backlog of ``BACKLOG``), idle connections closed after
``CHANNEL_TIMEOUT`` seconds, request headers and bodies capped in size.

Waitress answers some requests itself, before the app sees them (a request
line it cannot read, headers or a body over the limits, a fault of the app
that escaped it): its error task is replaced by one that adds the security
headers the app sets on its own answers, and no body for HEAD. Waitress's
own log lines are one line each, without tracebacks; a client that hangs up
early costs nothing more than its access line.
"""

from __future__ import annotations

import logging
import sys
import threading
from typing import TYPE_CHECKING, Any

# Waitress ships no type information: its objects are Any here.
from waitress import create_server, wasyncore  # type: ignore[import-untyped]
from waitress.channel import HTTPChannel  # type: ignore[import-untyped]
from waitress.task import ErrorTask  # type: ignore[import-untyped]

from bittensor_orvane.shared.log import one_line
from bittensor_orvane.status.app import PROG, SECURITY_HEADERS

if TYPE_CHECKING:
    from _typeshed.wsgi import WSGIApplication

DEFAULT_THREADS = 8
CONNECTION_LIMIT = 512
BACKLOG = 1024  # the kernel caps it at net.core.somaxconn (4096 on current kernels)
CHANNEL_TIMEOUT = 30
MAX_HEADER_BYTES = 16 * 1024
MAX_BODY_BYTES = 1024  # nothing here takes a body


class _SecureErrorTask(ErrorTask):  # type: ignore[misc]
    def execute(self) -> None:
        status, headers, body = self.request.error.to_response(self.channel.server.adj.ident)
        self.status = status
        self.response_headers.extend(headers)
        self.response_headers.extend(SECURITY_HEADERS)
        self.response_headers.append(("Cache-Control", "no-store"))
        self.set_close_on_finish()
        self.content_length = len(body)
        # A request line that could not be read has no method at all.
        self.write(b"" if getattr(self.request, "command", None) == "HEAD" else body)


class _Channel(HTTPChannel):  # type: ignore[misc]
    error_task_class = _SecureErrorTask


class _OneLine(logging.Handler):
    """Waitress's warnings and errors as one line each on standard error."""

    def emit(self, record: logging.LogRecord) -> None:
        text = record.getMessage()
        if record.exc_info and record.exc_info[1] is not None:
            error = record.exc_info[1]
            text += f": {type(error).__name__}: {error}"
        sys.stderr.write(f"{PROG}: {one_line(text)}\n")


def quiet_waitress_logs() -> None:
    logger = logging.getLogger("waitress")
    if not any(isinstance(handler, _OneLine) for handler in logger.handlers):
        logger.addHandler(_OneLine(logging.WARNING))
    logger.propagate = False
    # "Task queue depth is N" for every request that waits for a thread: under
    # load that is every request, and the bounded pool is the point.
    logging.getLogger("waitress.queue").setLevel(logging.ERROR)


class StatusServer:
    """The app on Waitress at ``host``:``port`` (0: a free port)."""

    def __init__(self, app: WSGIApplication, host: str, port: int, threads: int = DEFAULT_THREADS,
                 **adjustments: Any) -> None:
        quiet_waitress_logs()
        settings: dict[str, Any] = dict(
            host=host, port=port, threads=threads, connection_limit=CONNECTION_LIMIT, backlog=BACKLOG,
            channel_timeout=CHANNEL_TIMEOUT, cleanup_interval=min(10, CHANNEL_TIMEOUT),
            max_request_header_size=MAX_HEADER_BYTES, max_request_body_size=MAX_BODY_BYTES,
            ident="orvane-watch", asyncore_use_poll=True, log_socket_errors=False, expose_tracebacks=False)
        settings.update(adjustments)
        self.server: Any = create_server(app, **settings)
        self.server.channel_class = _Channel
        self._pulling = threading.Lock()

    @property
    def port(self) -> int:
        return int(self.server.effective_port)

    def run(self) -> None:
        """Serves until ``stop`` (from any thread) or an exception in this one."""
        try:
            self.server.run()
        finally:
            self.close()

    def stop(self) -> None:
        """Ends ``run``: the loop ends once its map is empty, and only the
        loop's own thread may close what is in it. The trigger that carries
        this request over is only taken out of the map, not closed: a worker
        thread may still pull it, and its pipe must stay open until ``close``."""
        server = self.server

        def empty_the_map() -> None:
            for dispatcher in list(server._map.values()):
                if dispatcher is server.trigger:
                    dispatcher.del_channel()
                elif dispatcher is server:
                    wasyncore.dispatcher.close(server)  # the listening socket, not the trigger
                else:
                    dispatcher.close()

        # The loop may run the request (woken by another pull) and end before
        # this pull has written to the pipe: close waits for it.
        with self._pulling:
            server.trigger.pull_trigger(empty_the_map)

    def close(self) -> None:
        """Once ``run`` has returned: the worker threads end, then every socket and the trigger close."""
        self.server.task_dispatcher.shutdown(timeout=5)
        with self._pulling:
            for dispatcher in list(self.server._map.values()):
                dispatcher.close()
            self.server.close()
