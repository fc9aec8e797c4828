"""Telling systemd how a service is doing: its notify protocol.

Under a unit with ``Type=notify`` systemd names a Unix datagram socket in
``NOTIFY_SOCKET`` (a leading ``@`` means the abstract namespace); each message
(``READY=1``, ``STATUS=...``, ``WATCHDOG=1``, ``STOPPING=1``) is one datagram.
Without ``NOTIFY_SOCKET`` nothing is sent, so the same code runs anywhere.
"""

from __future__ import annotations

import os
import socket
from collections.abc import Mapping


def _address(name: str) -> str:
    return "\0" + name[1:] if name.startswith("@") else name


def notify(message: str, env: Mapping[str, str] | None = None) -> bool:
    """Sends ``message`` as one datagram; True when it was sent. A service
    manager that went away costs nothing but the False."""
    name = (os.environ if env is None else env).get("NOTIFY_SOCKET", "")
    if not name or name in {"@", "\0"}:
        return False
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC) as sock:
            sock.settimeout(1.0)
            sock.sendto(message.encode("utf-8", "replace"), _address(name))
    except OSError:
        return False
    return True


def watchdog_interval(env: Mapping[str, str] | None = None) -> float | None:
    """Seconds between two ``WATCHDOG=1`` messages (half the unit's watchdog
    time), or None when no watchdog watches this process."""
    env = os.environ if env is None else env
    if not env.get("NOTIFY_SOCKET"):
        return None
    pid = env.get("WATCHDOG_PID", "")
    try:
        usec = int(env.get("WATCHDOG_USEC", ""))
        if pid and int(pid) != os.getpid():
            return None
    except ValueError:
        return None
    return usec / 2e6 if usec > 0 else None
