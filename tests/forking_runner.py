"""Many short orvane-watch runs to kill, each started in milliseconds.

A kill battery needs hundreds of runs; a fresh interpreter costs half a
second to import the host and Apprise, far longer than a cycle. ``Runner``
starts one helper process (no threads) that imports everything once, with
Telegram's host sent to a loopback port; each ``start(argv)`` forks it into a
run of ``orvane-watch argv`` whose pid comes back at once, so the caller can
kill it at any moment; ``result()`` says how it ended.

Use::

    with Runner(telegram_port, env) as runner:
        pid = runner.start(["--once", "--config", path])
        os.kill(pid, signal.SIGKILL)
        assert runner.result() == "killed"
"""

from __future__ import annotations

import os
import pathlib
import random
import subprocess
import sys
import time
from collections.abc import Callable

ROOT = pathlib.Path(__file__).resolve().parents[1]

HELPER = """
import json, os, signal, sys, urllib.request
from bittensor_orvane import orvane
from bittensor_orvane.notify import services
from bittensor_orvane.watcher import cli, demo
services.known_scheme("json://127.0.0.1/warm")  # Apprise and its plugins, loaded once for every run
urllib.request.install_opener(urllib.request.build_opener(demo._TelegramToLoopback(int(sys.argv[1]))))
for line in sys.stdin:
    argv = json.loads(line)
    pid = os.fork()
    if pid == 0:
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1):
            os.dup2(null, fd)
        os.dup2(os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600), 2)
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        os._exit(cli.main(argv))
    print(pid, flush=True)
    _, status = os.waitpid(pid, 0)
    print("killed" if os.WIFSIGNALED(status) else f"exit {os.WEXITSTATUS(status)}", flush=True)
"""


class Runner:
    def __init__(self, telegram_port: int, env: dict[str, str], log_path: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-c", HELPER, str(telegram_port), log_path], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, env={**env, "PYTHONPATH": str(ROOT)})
        self.window: float | None = None  # seconds within which a kill lands inside a run

    def start(self, argv: list[str]) -> int:
        import json

        assert self.process.stdin is not None and self.process.stdout is not None
        self.process.stdin.write(json.dumps(argv) + "\n")
        self.process.stdin.flush()
        return int(self.process.stdout.readline())

    def result(self) -> str:
        assert self.process.stdout is not None
        return self.process.stdout.readline().strip()

    def aimed_run(self, argv: list[str], rng: random.Random,
                  kill: Callable[[int, float], None] | None = None) -> bool:
        """One run, SIGKILLed at a random moment within a run's length (learnt
        from the runs that ended first: the first one always does); whether
        the kill landed inside it."""
        started = time.monotonic()
        pid = self.start(argv)
        if self.window is not None:
            (kill or kill_after)(pid, rng.uniform(0.0, self.window))
        if self.result() == "killed":
            return True
        took = (time.monotonic() - started) * 1.2
        self.window = took if self.window is None else max(0.05, min(self.window, took))
        return False

    def __enter__(self) -> Runner:
        return self

    def __exit__(self, *exc: object) -> None:
        assert self.process.stdin is not None
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if self.process.stdout is not None:
            self.process.stdout.close()


def kill_after(pid: int, delay: float) -> None:
    """SIGKILL to ``pid`` after ``delay`` seconds (it may have ended)."""
    import signal

    time.sleep(delay)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
