"""The orvane-watch command in this process, against the loopback peers.

The ``host`` fixture sets the key, the bot token and the chat id in the
environment, points taostats at a loopback ``ScriptedServer`` and Telegram at
the loopback stand-in, and sets the state file and the pause file to paths in
a temporary directory (through their environment variables, so a flag still
wins). The module's ``time`` is replaced by a ``Clock`` whose sleeps pass
at once, so a poll loop with an interval of one minute runs in milliseconds;
``host.pause_after(n)`` creates the pause file once taostats has been asked
``n`` times, which ends the loop at its next look at the pause file.

Use (the fixtures it builds on are imported beside it)::

    from taostats_server import scripted_server, taostats_server  # noqa: F401
    from telegram_server import telegram  # noqa: F401
    from watch_host import host, listing  # noqa: F401

    def test_loop(host, capsys):
        host.taostats.script(listing({1: 0.5}))
        host.pause_after(1)
        assert host.run("--no-snapshot", "--interval", "1") == 0
"""

from __future__ import annotations

import pytest
from taostats_server import Reply, SleepRecorder

from bittensor_orvane.watcher import cli

# Long enough that the host's redaction looks for them; the mark appears in no
# text that the command makes itself.
KEY = "tk-Zq7Xw-cli-api-key"
TOKEN = "424242:Zq7Xw-cli-bot-token"
CHAT = "-100777"
SECRETS = {"TAOSTATS_API_KEY": KEY, "TELEGRAM_BOT_TOKEN": TOKEN, "TELEGRAM_CHAT_ID": CHAT}
MARK = "Zq7Xw"


def listing(burns: dict[int, object]) -> Reply:
    """A listing reply for {netuid: burn}."""
    return Reply.json({"data": [{"netuid": n, "incentive_burn": b} for n, b in burns.items()]})


def state_text(burns: dict[str, str]) -> str:
    """A state file as the module writes it."""
    import json

    return json.dumps({"owner_burn_rate": burns, "updated_at_utc": "2025-01-02T03:04:05Z"}, indent=2,
                      sort_keys=True) + "\n"


class Clock(SleepRecorder):
    """The module's ``time``: sleeps are recorded, not slept; each of
    ``before_sleep`` runs before a sleep. A loop that never meets its pause
    file fails after ``limit`` sleeps instead of running on."""

    def __init__(self, limit: int = 5000):
        super().__init__()
        self.before_sleep: list = []
        self.limit = limit

    def sleep(self, seconds):
        if len(self.sleeps) >= self.limit:
            raise RuntimeError(f"the poll loop slept {self.limit} times without meeting its pause file")
        for hook in self.before_sleep:
            hook()
        super().sleep(seconds)


class Host:
    def __init__(self, taostats, chat, tmp_path, clock):
        self.taostats = taostats
        self.chat = chat
        self.clock = clock
        self.state = tmp_path / "burns.json"
        self.pause = tmp_path / "PAUSE"

    def run(self, *argv: str) -> int:
        """``orvane-watch`` with these flags."""
        return cli.main(list(argv))

    def pause_after(self, requests: int) -> None:
        def pause_when_seen() -> None:
            if len(self.taostats.requests) >= requests:
                self.pause.touch()

        self.clock.before_sleep.append(pause_when_seen)


@pytest.fixture
def host(taostats_server, telegram, monkeypatch, tmp_path, restore_namespace):
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    clock = Clock()
    restore_namespace.time = clock
    made = Host(taostats_server, telegram, tmp_path, clock)
    monkeypatch.setenv("ORVANE_STATE_PATH", str(made.state))
    monkeypatch.setenv("ORVANE_PAUSE_FILE", str(made.pause))
    for name in ("ORVANE_THRESHOLD", "ORVANE_INTERVAL_MINUTES", "ORVANE_HISTORY", "ORVANE_CONFIG", "ORVANE_NOTIFY",
                 "ORVANE_NOTIFY_TIMEOUT", "ORVANE_OUTBOX_MAX_AGE"):
        monkeypatch.delenv(name, raising=False)
    return made


def no_secret_in(*texts: str) -> bool:
    return not any(MARK in text for text in texts)
