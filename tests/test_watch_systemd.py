"""orvane-watch under a service manager: the notify messages on a Unix
datagram socket stand-in for systemd's, SIGTERM during a sleep and during a
cycle, and a pause file present at start."""

import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import pytest
from taostats_server import Reply, scripted_server, taostats_server  # noqa: F401
from telegram_server import Reply as ChatReply, telegram  # noqa: F401
from watch_host import SECRETS, host, listing, state_text  # noqa: F401

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Manager:
    """Receives notify datagrams in a thread (a Unix datagram queue holds
    only a few), each with the time it arrived."""

    def __init__(self, path):
        self.name = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.05)
        self.received: list[tuple[float, str]] = []
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._done.is_set():
            try:
                data = self.sock.recv(4096)
            except TimeoutError:
                continue
            self.received.append((time.monotonic(), data.decode()))

    def messages(self, settle=0.2):
        time.sleep(settle)  # datagrams already sent are taken off the queue
        return [message for _, message in self.received]

    def mark(self, text):
        """A marker of the test's own among the messages: a datagram queue
        keeps the order of sending, so what came before it was sent before."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.sendto(text.encode(), self.name)

    def wait_for(self, message, timeout=10.0):
        deadline = time.monotonic() + timeout
        while message not in [m for _, m in self.received]:
            assert time.monotonic() < deadline, f"no {message!r} among {self.received}"
            time.sleep(0.02)

    def close(self):
        self._done.set()
        self._thread.join()
        self.sock.close()


@pytest.fixture
def manager(tmp_path, monkeypatch):
    made = Manager(str(tmp_path / "notify"))
    monkeypatch.setenv("NOTIFY_SOCKET", made.name)
    monkeypatch.delenv("WATCHDOG_USEC", raising=False)
    monkeypatch.delenv("WATCHDOG_PID", raising=False)
    yield made
    made.close()


STATUS_OK = re.compile(r"STATUS=last cycle at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC: (\d+) subnets, (\d+) change\(s\)"
                       r"(, alert not posted \(see the journal\))?; (\d+) of (\d+) cycle\(s\) failed")
STATUS_FAILED = re.compile(r"STATUS=last cycle at .* UTC failed \(see the journal\); (\d+) of (\d+) cycle\(s\) failed")


@pytest.mark.parametrize("watchdog", [False, True])
def test_ready_status_per_cycle_and_stopping(host, manager, monkeypatch, watchdog):
    if watchdog:
        monkeypatch.setenv("WATCHDOG_USEC", "2")  # so short that every step of progress pings
    host.taostats.script(listing({1: 0.1, 2: 0.2}), listing({1: 0.5, 2: 0.2, 3: 0.3}), Reply.json({"data": []}),
                         Reply.json([1]), listing({1: 0.9, 2: 0.2, 3: 0.3}))
    host.chat.reply()  # the snapshot is posted;
    host.chat.reply()  # so is the first alert;
    host.chat.reply()  # and the notice that SN3 is new in the listing;
    host.chat.reply(403, {"ok": False, "description": "Forbidden: bot was blocked by the user"})  # not the second
    host.pause_after(5)
    assert host.run("--interval", "1", "--threshold", "0.1") == 0
    messages = manager.messages()
    others = [m for m in messages if m != "WATCHDOG=1"]
    assert others[0] == "READY=1" and others[1].startswith("STATUS=watching; first cycle at ")
    assert [STATUS_OK.fullmatch(others[2]).groups(), STATUS_FAILED.fullmatch(others[3]).groups(),
            STATUS_FAILED.fullmatch(others[4]).groups(), STATUS_OK.fullmatch(others[5]).groups()] == [
        ("3", "1", None, "0", "1"), ("1", "2"), ("2", "3"), ("3", "1", ", alert not posted (see the journal)", "3", "4")]
    assert others[6:] == ["STOPPING=1"]
    pings = messages.count("WATCHDOG=1")
    if watchdog:
        # Every sleep step, and the start and end of every cycle, pinged; none before READY.
        assert pings >= len(host.clock.sleeps) and messages[0] == "READY=1" and messages[-1] == "STOPPING=1"
    else:
        assert pings == 0


def test_without_a_notify_socket_nothing_is_sent(host, manager, monkeypatch, capsys):
    monkeypatch.delenv("NOTIFY_SOCKET")
    host.taostats.script(listing({1: 0.1}), listing({1: 0.1}))
    host.pause_after(2)
    assert host.run("--interval", "1") == 0
    assert manager.messages() == []
    assert capsys.readouterr().err.splitlines()[-1] == "[burn] monitoring paused"


def test_a_hung_request_stops_the_watchdog_pings(host, manager, monkeypatch):
    # Pings come from progress of the loop: while a request hangs, none comes,
    # so systemd's watchdog fires; before and after it they do. The stand-in
    # marks the hang's start and end among the messages, so each ping is
    # placed by when it was sent, whenever the receiving thread gets to it.
    monkeypatch.setenv("WATCHDOG_USEC", "100000")

    def hang(request):
        manager.mark("hang from")
        time.sleep(1.0)
        manager.mark("hang until")
        return listing({1: 0.5})

    host.clock.before_sleep.append(lambda: time.sleep(0.002))  # the wait's steps take real time
    host.taostats.script(hang)
    host.pause_after(1)
    assert host.run("--no-snapshot", "--interval", "1") == 0
    messages = [m for m in manager.messages() if m in ("WATCHDOG=1", "hang from", "hang until")]
    start, end = messages.index("hang from"), messages.index("hang until")
    assert messages[start + 1:end] == []
    assert "WATCHDOG=1" in messages[:start] and "WATCHDOG=1" in messages[end:]


def test_ready_comes_after_the_startup_snapshot_is_answered(host, manager, monkeypatch):
    monkeypatch.setenv("WATCHDOG_USEC", "100000")

    class Marked(ChatReply):
        def payload(self):  # after the delay, as the answer goes out
            manager.mark("snapshot answered")
            return super().payload()

    host.taostats.script(listing({1: 0.5}), listing({1: 0.5}))
    host.chat.replies.append(Marked(delay=1.0))
    host.pause_after(2)
    assert host.run("--interval", "1") == 0
    messages = [m for m in manager.messages() if m != "WATCHDOG=1"]
    assert messages.count("READY=1") == 1 and messages.index("snapshot answered") < messages.index("READY=1")
    assert [post.api_method for post in host.chat.posts][:1] == ["sendMessage"]


def test_a_pause_file_at_start_posts_nothing(host, manager, capsys):
    host.pause.touch()
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--interval", "1") == 0
    assert capsys.readouterr().err == "[burn] monitoring paused\n"
    assert host.taostats.requests == [] and host.chat.posts == [] and not host.state.exists()
    assert manager.messages() == [
        "READY=1", f"STATUS=paused: the pause file {host.pause} is present at start; no cycle runs", "STOPPING=1"]


@pytest.fixture
def main_thread_sigterm():
    """Sends SIGTERM to the thread that runs the watcher (the main thread), as
    the kernel may deliver it to any thread of a process."""
    main = threading.main_thread().ident

    def send():
        signal.pthread_kill(main, signal.SIGTERM)

    return send


def history_looks(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT taken_at, subnets FROM look ORDER BY id").fetchall()


def test_sigterm_while_a_cycle_reads_ends_it_at_once(host, manager, capsys, main_thread_sigterm, tmp_path):
    host.state.write_text(state_text({"1": "0.1"}))
    before = host.state.read_text()
    released = threading.Event()

    def reply_after_sigterm(request):
        main_thread_sigterm()
        released.wait(10)  # the watcher must not wait for this reply
        return listing({1: 0.5})

    host.taostats.script(reply_after_sigterm)
    history = tmp_path / "history.sqlite"
    try:
        started = time.monotonic()
        assert host.run("--interval", "1", "--no-snapshot", "--history", str(history)) == 0
    finally:
        released.set()
    assert time.monotonic() - started < 5
    assert capsys.readouterr().err.splitlines()[-1] == "orvane-watch: stopped by SIGTERM"
    assert host.state.read_text() == before and host.chat.posts == []
    assert history_looks(history) == [("2025-01-02T03:04:05Z", 1)]  # the state's look only: nothing of the cycle
    assert manager.messages()[-1] == "STOPPING=1"


def test_sigterm_after_the_save_waits_for_the_record_and_the_alert(host, manager, capsys, main_thread_sigterm,
                                                                  tmp_path):
    history = tmp_path / "history.sqlite"
    host.state.write_text(state_text({"1": "0.1"}))
    host.taostats.script(listing({1: 0.5}))
    # The alert's post is where the cycle is when SIGTERM comes: after its save.
    host.chat.reply(json={"ok": True, "result": {}}, delay=0.5)

    def signal_during_the_post():
        deadline = time.monotonic() + 10
        while not host.chat.posts and time.monotonic() < deadline:
            time.sleep(0.01)
        main_thread_sigterm()

    signal_on_post = threading.Thread(target=signal_during_the_post)
    signal_on_post.start()
    try:
        assert host.run("--interval", "1", "--threshold", "0.1", "--no-snapshot", "--history", str(history)) == 0
    finally:
        signal_on_post.join()
    err = capsys.readouterr().err.splitlines()
    assert err[-2:] == ["[burn] alert sent (1 subnet(s))", "orvane-watch: stopped by SIGTERM"]
    saved = state_text({"1": "0.5"}).split("\n")[1:3]
    assert host.state.read_text().split("\n")[1:3] == saved
    assert [subnets for _, subnets in history_looks(history)] == [1, 1]
    assert manager.messages()[-1] == "STOPPING=1"


def test_watcher_process_under_a_manager_with_a_watchdog(tmp_path, manager):
    """The real command in a process of its own: READY, a WATCHDOG within the
    period while it sleeps, then SIGTERM during the sleep ends it at once
    with one line, STOPPING=1 and status 0."""
    env = {**os.environ, **SECRETS, "NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "4000000",
           "ORVANE_STATE_PATH": str(tmp_path / "burns.json"), "TAOSTATS_API_BASE": "http://127.0.0.1:9"}
    env.pop("ORVANE_HISTORY", None)
    env.pop("ORVANE_PAUSE_FILE", None)
    with subprocess.Popen([sys.executable, "-m", "bittensor_orvane", "--no-snapshot", "--interval", "1"], cwd=ROOT,
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as watcher:
        try:
            manager.wait_for("READY=1")
            time.sleep(3.5)
            watcher.send_signal(signal.SIGTERM)
            stopped = time.monotonic()
            out, err = watcher.communicate(timeout=10)
        finally:
            watcher.kill()
    assert time.monotonic() - stopped < 3
    assert watcher.returncode == 0, err
    lines = err.splitlines()
    assert len(lines) == 2 and lines[0].startswith("orvane-watch: every 1 min") and out == ""
    assert lines[1] == "orvane-watch: stopped by SIGTERM"
    manager.messages()
    received = manager.received
    ready, status, stopping = [m for _, m in received if m != "WATCHDOG=1"]
    assert (ready, stopping) == ("READY=1", "STOPPING=1")
    assert re.fullmatch(r"STATUS=watching; first cycle at (\d{4}-\d\d-\d\d )?\d\d:\d\d UTC", status)
    pings = [at for at, message in received if message == "WATCHDOG=1"]
    assert len(pings) >= 3
    assert max(b - a for a, b in zip(pings, pings[1:])) <= 2.0  # half of WATCHDOG_USEC
