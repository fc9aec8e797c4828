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

import dataclasses
import functools
import importlib
import json
import logging
import re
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

# What a delivery's failure means for the message.
DELIVERED, PERMANENT, PASSING, RATE_LIMITED = "delivered", "permanent", "passing", "rate limited"
MAX_RETRY_AFTER = 24 * 3600.0  # a peer's retry_after beyond a day is taken as a day


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What became of one send: ``kind`` is DELIVERED, PERMANENT (the peer
    refused this message: a 4xx other than 408 and 429), RATE_LIMITED (429,
    ``retry_after`` seconds when the peer said) or PASSING (a time-out, a 5xx,
    a refused connection: worth trying again later); ``why`` in words."""

    kind: str
    why: str = ""
    retry_after: float | None = None

    @property
    def ok(self) -> bool:
        return self.kind == DELIVERED


class _Probe:
    """The last HTTP exchange of the thread's delivery, as requests saw it:
    Apprise reports a failure only in a log line of its own wording, which
    cannot tell a refused message from a down peer."""

    def __init__(self) -> None:
        self.status: int | None = None
        self.retry_after: float | None = None
        self.error: BaseException | None = None


_probes = threading.local()


def _retry_after(response: Any, streamed: bool) -> float | None:
    """A 429's wait: the Retry-After header (seconds), or the JSON body's
    retry_after (Discord, and Telegram under "parameters")."""
    header = str(response.headers.get("Retry-After", "") or "").strip()
    try:
        if header:
            return max(0.0, min(MAX_RETRY_AFTER, float(header)))
    except ValueError:
        pass
    if streamed:
        return None
    try:
        body = json.loads(response.content[:65536])
        value = body.get("retry_after", (body.get("parameters") or {}).get("retry_after"))
        return max(0.0, min(MAX_RETRY_AFTER, float(value))) if value is not None else None
    except (ValueError, TypeError, AttributeError):
        return None


def _watch_requests() -> None:
    """Lets each delivery see its own status code, Retry-After and exception;
    what requests does is unchanged."""
    import requests

    original = requests.Session.send
    if getattr(original, "_orvane_probe", False):
        return

    def send(self: Any, request: Any, **kwargs: Any) -> Any:
        probe: _Probe | None = getattr(_probes, "probe", None)
        try:
            response = original(self, request, **kwargs)
        except BaseException as e:
            if probe is not None:
                probe.error = e
            raise
        if probe is not None:
            probe.status = int(response.status_code)
            probe.retry_after = _retry_after(response, bool(kwargs.get("stream"))) if probe.status == 429 else None
        return response

    send._orvane_probe = True  # type: ignore[attr-defined]
    requests.Session.send = send  # type: ignore[method-assign]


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
        _watch_requests()
        _apprise = module
    return _apprise


def plugin(url: str) -> Any | None:
    """Apprise's object for ``url``, or None when it cannot parse it: a new
    one, for a send (it carries the send's time-outs)."""
    return apprise().Apprise.instantiate(url)


@functools.lru_cache(maxsize=4096)
def parsed(url: str) -> Any | None:
    """``plugin(url)``, parsed once per URL for what only reads it (the checks,
    the name, the mask, the limit): a thousand routes are checked, named and
    masked in one parse each."""
    return plugin(url)


def known_scheme(url: str) -> bool:
    """Whether Apprise has a service for the URL's scheme. The schemes are
    asked for once, not once per route; a scheme not among them is asked
    again, as a custom service may have been added since."""
    global _known
    wanted = scheme(url).lower()
    if _known is None or wanted not in _known:
        manager: Any = importlib.import_module("apprise.manager_plugins") if apprise() else None
        _known = frozenset(manager.NotificationManager().schemas())
    return wanted in _known


_known: frozenset[str] | None = None


def service_name(url: str) -> str:
    found = parsed(url)
    return str(found.service_name) if found is not None else "unknown"


def body_limit(url: str) -> int:
    """The longest message body the service takes."""
    found = parsed(url)
    limit = int(getattr(found, "body_maxlen", 0) or 0)
    return limit if limit > 0 else 32768


def masked(url: str) -> str:
    """``url`` as Apprise shows it in its privacy form, without its options,
    and with every path segment that Apprise leaves readable masked too (a
    webhook's path, an ntfy topic): the first and the last character stay."""
    found = parsed(url)
    if found is None:
        return url.split("://", 1)[0] + "://***"
    shown = str(found.url(privacy=True)).split("?", 1)[0]
    scheme, _, rest = shown.partition("://")
    host, _, path = rest.partition("/")
    segments = [s if "..." in s or len(s) < 3 else f"{s[0]}...{s[-1]}" for s in path.split("/")]
    return f"{scheme}://{host}/{'/'.join(segments)}".rstrip("/") + ("/" if path.endswith("/") else "")


def send(url: str, body: str, timeout: float) -> Outcome:
    """Posts ``body`` to ``url``. ``timeout`` bounds connecting and each read."""
    _reasons.local.kept = []
    probe = _probes.probe = _Probe()
    try:
        found = plugin(url)
        if found is None:
            return Outcome(PERMANENT, "the URL cannot be parsed")
        found.socket_connect_timeout = timeout
        found.socket_read_timeout = timeout
        if found.notify(body=body, title=""):
            return Outcome(DELIVERED)
        kept = [reason for reason in _reasons.local.kept if reason]
        return failure(probe.status, probe.error, probe.retry_after, timeout,
                       kept[-1] if kept else "the service did not take the message")
    except Exception as e:
        return failure(probe.status, probe.error or e, probe.retry_after, timeout, f"{type(e).__name__}: {e}")
    finally:
        _reasons.local.kept = None
        _probes.probe = None


def failure(status: int | None, error: BaseException | None, retry_after: float | None, timeout: float,
            reason: str) -> Outcome:
    """A failed send by kind, its words naming what happened."""
    if error is not None:
        return Outcome(PASSING, _error_words(error, timeout, reason))
    if status == 429:
        wait = f", retry after {retry_after:g} s" if retry_after is not None else ""
        return Outcome(RATE_LIMITED, f"HTTP 429 (rate limited{wait})", retry_after)
    if status is not None and 400 <= status < 500 and status != 408:
        return Outcome(PERMANENT, f"HTTP {status}")
    if status is not None and not 200 <= status < 300:
        return Outcome(PASSING, f"HTTP {status}")
    return Outcome(PASSING, reason)


def _error_words(error: BaseException, timeout: float, reason: str) -> str:
    chain: list[BaseException] = []
    seen: BaseException | None = error
    while seen is not None and len(chain) < 8:
        chain.append(seen)
        seen = seen.__cause__ or seen.__context__ or (seen.args[0] if seen.args and isinstance(
            seen.args[0], BaseException) else None)
    names = " ".join(type(e).__name__ for e in chain) + " " + " ".join(str(e) for e in chain)
    if "Timeout" in names or "timed out" in names:
        return f"timed out after {timeout:g} s"
    if "ConnectionRefused" in names or "Connection refused" in names:
        return "connection refused"
    if "NameResolution" in names or "Name or service not known" in names:
        return "the host name cannot be resolved"
    return f"connection failed ({reason})" if reason else f"connection failed ({type(error).__name__})"


_TELEGRAM_WAIT = re.compile(r"retry after (\d+(?:\.\d+)?)", re.IGNORECASE)
_TELEGRAM_REFUSED = ("Bad Request", "Forbidden", "Unauthorized", "Not Found")


def telegram_outcome(ok: bool, error: object) -> Outcome:
    """The module's Telegram send result by kind: its error text is
    Telegram's description ("Too Many Requests: retry after 5", "Bad
    Request: ..."), or the network error's."""
    if ok:
        return Outcome(DELIVERED)
    text = str(error)
    wait = _TELEGRAM_WAIT.search(text)
    if text.startswith("Too Many Requests") or wait:
        seconds = min(MAX_RETRY_AFTER, float(wait.group(1))) if wait else None
        return Outcome(RATE_LIMITED, text, seconds)
    if text.startswith(_TELEGRAM_REFUSED):
        return Outcome(PERMANENT, text)
    return Outcome(PASSING, text)


def scheme(url: str) -> str:
    return url.split("://", 1)[0] if "://" in url else ""
