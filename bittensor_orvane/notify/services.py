"""Apprise, the one client of every route's service.

Apprise is an optional extra (``pip install 'bittensor-orvane[notify]'``), so
it is imported when a route is first parsed, not when the watcher starts.
Its own log lines can carry a URL with its token (a debug line of a failed
request shows the whole address), so its logger is cut off from the root
logger's handlers; a delivery keeps its warnings and errors only to report why
it failed, and that reason is made safe like every other outside text before
it reaches a line.
"""

from __future__ import annotations

import importlib
import logging
import threading
from typing import Any

INSTALL = "routes need Apprise: pip install 'bittensor-orvane[notify]'"


class Unavailable(Exception):
    """Apprise is not installed."""


class _Reasons(logging.Handler):
    """Apprise's warnings and errors, kept per thread: each delivery runs on a
    thread of its own and reads only its own."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.local = threading.local()

    def emit(self, record: logging.LogRecord) -> None:
        kept = getattr(self.local, "kept", None)
        if kept is not None:
            kept.append(record.getMessage())


_reasons = _Reasons()
_apprise: Any = None


def apprise() -> Any:
    """The apprise module, with its logging kept to itself."""
    global _apprise
    if _apprise is None:
        try:
            import apprise as module
        except ImportError:
            raise Unavailable(INSTALL) from None
        logger = logging.getLogger("apprise")
        logger.propagate = False
        if _reasons not in logger.handlers:
            logger.addHandler(_reasons)
        _apprise = module
    return _apprise


def plugin(url: str) -> Any | None:
    """Apprise's object for ``url``, or None when it cannot parse it."""
    return apprise().Apprise.instantiate(url)


def known_scheme(url: str) -> bool:
    """Whether Apprise has a service for the URL's scheme."""
    manager: Any = importlib.import_module("apprise.manager_plugins") if apprise() else None
    return scheme(url).lower() in manager.NotificationManager().schemas()


def service_name(url: str) -> str:
    found = plugin(url)
    return str(found.service_name) if found is not None else "unknown"


def body_limit(url: str) -> int:
    """The longest message body the service takes."""
    found = plugin(url)
    limit = int(getattr(found, "body_maxlen", 0) or 0)
    return limit if limit > 0 else 32768


def masked(url: str) -> str:
    """``url`` as Apprise shows it in its privacy form, without its options,
    and with every path segment that Apprise leaves readable masked too (a
    webhook's path, an ntfy topic): the first and the last character stay."""
    found = plugin(url)
    if found is None:
        return url.split("://", 1)[0] + "://***"
    shown = str(found.url(privacy=True)).split("?", 1)[0]
    scheme, _, rest = shown.partition("://")
    host, _, path = rest.partition("/")
    segments = [s if "..." in s or len(s) < 3 else f"{s[0]}...{s[-1]}" for s in path.split("/")]
    return f"{scheme}://{host}/{'/'.join(segments)}".rstrip("/") + ("/" if path.endswith("/") else "")


def send(url: str, body: str, timeout: float) -> tuple[bool, str]:
    """Posts ``body`` to ``url``; (True, "") or (False, why). ``timeout``
    bounds connecting and each read."""
    _reasons.local.kept = []
    try:
        found = plugin(url)
        if found is None:
            return False, "the URL cannot be parsed"
        found.socket_connect_timeout = timeout
        found.socket_read_timeout = timeout
        if found.notify(body=body, title=""):
            return True, ""
        kept = [reason for reason in _reasons.local.kept if reason]
        return False, kept[-1] if kept else "the service did not take the message"
    except Exception as e:
        return False, f"{type(e).__name__}: {e}"
    finally:
        _reasons.local.kept = None


def scheme(url: str) -> str:
    return url.split("://", 1)[0] if "://" in url else ""
