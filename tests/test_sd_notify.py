"""The systemd notify protocol, received on a Unix datagram socket stand-in."""

import os
import socket

import pytest

from bittensor_orvane.shared.sd_notify import notify, watchdog_interval


@pytest.fixture(params=["path", "abstract"])
def manager(request, tmp_path):
    """A stand-in for systemd's notify socket: (NOTIFY_SOCKET value, socket)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        if request.param == "path":
            name = str(tmp_path / "notify")
            sock.bind(name)
        else:
            name = f"@orvane-test-{os.getpid()}-{id(sock)}"
            sock.bind("\0" + name[1:])
        sock.settimeout(5)
        yield name, sock


def test_each_message_is_one_datagram(manager):
    name, sock = manager
    env = {"NOTIFY_SOCKET": name}
    for message in ("READY=1", "STATUS=3 cycles, 1 change\u2026", "STOPPING=1"):
        assert notify(message, env)
    assert [sock.recv(4096) for _ in range(3)] == [b"READY=1", "STATUS=3 cycles, 1 change\u2026".encode(), b"STOPPING=1"]


@pytest.mark.parametrize("env", [{}, {"NOTIFY_SOCKET": ""}, {"NOTIFY_SOCKET": "@"}])
def test_without_a_service_manager_nothing_is_sent(env):
    assert notify("READY=1", env) is False


def test_a_manager_that_went_away_is_no_error(tmp_path):
    assert notify("READY=1", {"NOTIFY_SOCKET": str(tmp_path / "gone")}) is False


@pytest.mark.parametrize(("env", "expected"), [
    ({"NOTIFY_SOCKET": "/run/x", "WATCHDOG_USEC": "20000000"}, 10.0),
    ({"NOTIFY_SOCKET": "/run/x", "WATCHDOG_USEC": "20000000", "WATCHDOG_PID": str(os.getpid())}, 10.0),
    ({"NOTIFY_SOCKET": "/run/x", "WATCHDOG_USEC": "20000000", "WATCHDOG_PID": "1"}, None),  # another process's
    ({"NOTIFY_SOCKET": "/run/x", "WATCHDOG_USEC": "0"}, None),
    ({"NOTIFY_SOCKET": "/run/x", "WATCHDOG_USEC": "soon"}, None),
    ({"WATCHDOG_USEC": "20000000"}, None),
])
def test_watchdog_interval_is_half_the_units_time(env, expected):
    assert watchdog_interval(env) == expected
