"""Faults of the world around the module: a disk that takes no more bytes in the
middle of a save, and a poll loop that runs for 200 cycles against peers that
fail at random."""

import errno
import json
import os
import random
import re
import subprocess
import sys

import pytest

from bittensor_orvane import orvane
from burn_files import files_in, state_text
from hostile_server import raw_server, reset_mid_body, send_reply  # noqa: F401  (fixture)
from taostats_server import refused_origin
from telegram_server import telegram  # noqa: F401  (fixture)

API_KEY = "tk-Zq7Xw-secret-api-key"
TOKEN = "424242:Qv3Jm-secret-bot-token"
SECRETS = (API_KEY, TOKEN, "Zq7Xw", "Qv3Jm")
CHAT = "-1001234"

# ---- a save on a full disk -------------------------------------------------------------

OLD = {str(n): f"0.{n:04d}" for n in range(50)}
NEW = {str(n): f"0.{n:04d}5" for n in range(5000)}  # about 100 kB written

SAVE_IN_A_SMALL_FILE_LIMIT = """
import json, resource, signal, sys
from bittensor_orvane import orvane
path, limit = sys.argv[1], int(sys.argv[2])
burns = {str(n): f"0.{n:04d}5" for n in range(5000)}
# A process over its file size limit gets SIGXFSZ; ignored, the write fails
# with EFBIG instead, as a full disk fails it with ENOSPC.
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
try:
    orvane.save_burn_state(path, burns, "new")
except OSError as exc:
    print(json.dumps({"errno": exc.errno}))
else:
    print(json.dumps({"saved": True}))
"""


@pytest.mark.parametrize("limit", [0, 1, 4096, 8192, 65536, 100_000])
def test_a_save_that_runs_out_of_space_leaves_the_old_state(tmp_path, limit):
    path = str(tmp_path / "state.json")
    orvane.save_burn_state(path, OLD, "old")
    done = subprocess.run([sys.executable, "-c", SAVE_IN_A_SMALL_FILE_LIMIT, path, str(limit)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"errno": errno.EFBIG}
    with open(path, encoding="utf-8") as f:
        assert f.read() == state_text(OLD, "old")
    assert orvane.load_burn_state(path) == OLD
    assert files_in(tmp_path) == ["state.json"]  # the temporary file is gone too


def test_the_same_save_fits_without_the_limit(tmp_path):
    path = str(tmp_path / "state.json")
    done = subprocess.run([sys.executable, "-c", SAVE_IN_A_SMALL_FILE_LIMIT, path, str(10**7)],
                          capture_output=True, text=True, timeout=60)
    assert json.loads(done.stdout) == {"saved": True}
    assert orvane.load_burn_state(path) == NEW


# ---- 200 cycles against peers that fail at random ---------------------------------------

NETUIDS = range(1, 6)
HTML = "<html><body><h1>500 Internal Server Error</h1></body></html>"
TAOSTATS_KINDS = ["rows", "rows", "rows", "server error", "key refused", "rate limited", "not json", "reset",
                  "short body", "connection refused"]
TELEGRAM_KINDS = ["delivered", "delivered", "chat refused", "server error", "reset", "connection refused"]
RETRY_SLEEPS = [2.0, 2.0 * 1.8, 2.0 * 1.8**2, 2.0 * 1.8**3, 2.0 * 1.8**4]


def listing(cycle):
    # Every burn moves by a whole unit each cycle: all five subnets change.
    return {"data": [{"netuid": n, "incentive_burn": f"{cycle}.{n}"} for n in NETUIDS]}


class FlakyTaostats:
    """The behaviour of the taostats stand-in, one kind of answer per cycle."""

    def __init__(self):
        self.kind = "rows"
        self.cycle = 0

    def __call__(self, conn, server):
        kind = self.kind
        if kind == "rows":
            send_reply(conn, 200, json.dumps(listing(self.cycle)).encode())
        elif kind == "server error":
            send_reply(conn, 500, HTML.encode(), "text/html")
        elif kind == "key refused":
            send_reply(conn, 401, b'{"detail": "Invalid API key"}')
        elif kind == "rate limited":
            send_reply(conn, 429, b"Rate Limited", "text/plain")
        elif kind == "not json":
            send_reply(conn, 200, b"<html>maintenance</html>", "text/html")
        elif kind == "reset":
            reset_mid_body(pause=0.02)(conn, server)
        elif kind == "short body":
            send_reply(conn, 200, b'{"data": [', announced=4096)


def no_rows(response):
    return "[burn] fetch failed: " + json.dumps({"error": "no_subnet_rows", "response": response}) + "\n"


def parse_error_of(text):
    try:
        json.loads(text)
    except json.JSONDecodeError as exc:
        return str(exc)


# The line each kind of failure gives (a pattern), None for no line.
TAOSTATS_LINES = {
    "server error": re.escape(no_rows({"status_code": 500, "message": HTML, "http_status": 500})),
    "key refused": re.escape(no_rows({"detail": "Invalid API key", "http_status": 401})),
    "rate limited": re.escape(no_rows({"status_code": 429, "message": "Rate Limited", "http_status": 429})),
    "not json": re.escape(no_rows({"parse_error": parse_error_of("<html>"), "raw": "<html>maintenance</html>"})),
    "reset": re.escape("[burn] error: [Errno 104] Connection reset by peer\n"),
    "short body": r"\[burn\] error: IncompleteRead\(\d+ bytes read, \d+ more expected\)\n",
    "connection refused": re.escape("[burn] error: <urlopen error [Errno 111] Connection refused>\n"),
}
TELEGRAM_LINES = {
    "delivered": re.escape(f"[burn] alert sent ({len(NETUIDS)} subnet(s))\n"),
    "chat refused": re.escape("[burn] telegram failed: Bad Request: chat not found\n"),
    "server error": re.escape(f"[burn] telegram failed: {HTML}\n"),
    "reset": re.escape("[burn] telegram failed: [Errno 104] Connection reset by peer\n"),
    "connection refused": re.escape("[burn] telegram failed: <urlopen error [Errno 111] Connection refused>\n"),
}


class Lines:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)
        return len(text)


class Clock:
    """Stands in for the module's ``time``: sleeps are recorded, not slept. At
    the end of each interval (the last of its one-second steps) it sets up the
    peers for the cycle that follows, and after the last cycle's interval it
    creates the pause file."""

    def __init__(self, steps_per_interval, cycles, next_cycle, pause_path):
        self.steps_per_interval = steps_per_interval
        self.cycles = cycles
        self.next_cycle = next_cycle
        self.pause_path = pause_path
        self.steps = 0
        self.other_sleeps = []

    def sleep(self, seconds):
        if seconds != 1.0:
            self.other_sleeps.append(seconds)  # retry back-off, pauses between parts
            return
        self.steps += 1
        if self.steps % self.steps_per_interval:
            return
        finished = self.steps // self.steps_per_interval
        if finished <= self.cycles:
            self.next_cycle(finished)
        else:
            with open(self.pause_path, "w"):
                pass


def test_poll_loop_survives_200_cycles_of_random_failures(tmp_path, raw_server, telegram, restore_namespace, monkeypatch):
    rng = random.Random(20250102)
    taostats = FlakyTaostats()
    server = raw_server(taostats)
    telegram_reset = raw_server(reset_mid_body(pause=0.02))
    refused = refused_origin()
    monkeypatch.setenv("TAOSTATS_API_KEY", API_KEY)
    state_path = str(tmp_path / "state.json")
    pause_path = str(tmp_path / "PAUSE")
    expected = []  # one pattern per line the cycles should write
    kinds = []
    saved = {}  # the burn map the state file should hold

    def next_cycle(cycle):
        taostats.cycle = cycle
        taostats.kind = kind = rng.choice(TAOSTATS_KINDS)
        monkeypatch.setenv("TAOSTATS_API_BASE", refused if kind == "connection refused" else server.origin)
        telegram.target = telegram.address
        if kind != "rows":
            kinds.append(kind)
            expected.append(TAOSTATS_LINES[kind])
            return
        current = {str(n): f"{cycle}.{n}" for n in NETUIDS}
        if saved:
            sent = rng.choice(TELEGRAM_KINDS)
            kinds.append("rows, " + sent)
            expected.append(TELEGRAM_LINES[sent])
            if sent == "chat refused":
                telegram.reply(status=400, json={"ok": False, "error_code": 400, "description": "Bad Request: chat not found"})
            elif sent == "server error":
                telegram.reply(status=500, body=HTML.encode(), content_type="text/html")
            elif sent == "reset":
                telegram.target = telegram_reset.address
            elif sent == "connection refused":
                telegram.refuse_connections()
        else:
            kinds.append("rows, first")
        saved.clear()
        saved.update(current)

    err = Lines()
    restore_namespace.sys = type("Sys", (), {"stderr": err})()
    restore_namespace.time = clock = Clock(60, 200, next_cycle, pause_path)
    assert orvane.run_burn_poll_loop(state_path=state_path, threshold=0.01, interval_minutes=1, burn_token=TOKEN,
                                     burn_chat_id=CHAT, pause_path=pause_path) is None

    # It ran until the pause file appeared, 200 cycles, and no longer.
    assert len(kinds) == 200 and clock.steps == 201 * 60
    assert err.lines[-1] == "[burn] monitoring paused\n"
    # One line per failure (and one per delivered alert), each the expected one.
    lines = err.lines[:-1]
    assert len(lines) == len(expected)
    for kind, line, pattern in zip(kinds, lines, expected):
        assert re.fullmatch(pattern, line), (kind, line)
    assert all(not any(secret in line for secret in SECRETS) for line in err.lines)
    # Every kind of failure came up; the state file holds the last rows fetched.
    assert {k for k in kinds if not k.startswith("rows")} == set(TAOSTATS_LINES)
    assert {k.split(", ")[1] for k in kinds if k.startswith("rows, ")} - {"first"} == set(TELEGRAM_LINES)
    assert orvane.load_burn_state(state_path) == saved
    # Rate limiting was waited out on the schedule, five sleeps per limited cycle.
    limited = kinds.count("rate limited")
    assert clock.other_sleeps == pytest.approx(RETRY_SLEEPS * limited)
    assert all(r.header("Authorization") == API_KEY for r in server.requests)
    assert all(post.path == f"/bot{TOKEN}/sendMessage" for post in telegram.posts)
    assert os.path.exists(pause_path)
