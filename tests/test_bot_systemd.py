"""The bot under systemd: READY once it polls, STATUS after looks at the
history, STOPPING and a clean exit on SIGTERM."""

import os
import signal
import socket
import subprocess
import sys

from bittensor_orvane.history.store import History

from bot_api_server import bot_api  # noqa: F401


def test_ready_status_and_stopping(tmp_path, bot_api):
    history = str(tmp_path / "history.sqlite")
    with History.writer(history) as h:
        h.record({"5": "0.1"}, "2026-12-15T08:00:00Z")
    address = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
        manager.bind(address)
        manager.settimeout(15)
        env = {**os.environ, "NOTIFY_SOCKET": address, "ORVANE_BOT_TOKEN": bot_api.token,
               "ORVANE_BOT_API_BASE": bot_api.origin, "ORVANE_BOT_POLL": "0.1",
               "PYTHONPATH": os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(__file__)))] + sys.path)}
        bot = subprocess.Popen([sys.executable, "-m", "bittensor_orvane", "bot", "--history", history], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            said = []
            while not any(m.startswith("STATUS=") for m in said):
                said.append(manager.recv(4096).decode())
            assert said[0] == "READY=1"
            assert said[1] == "STATUS=last look 2026-12-15T08:00:00Z; 0 chat(s), 0 subscription(s), 0 queued"
            bot.send_signal(signal.SIGTERM)
            while said[-1] != "STOPPING=1":
                said.append(manager.recv(4096).decode())
            assert bot.wait(15) == 0
        finally:
            if bot.poll() is None:
                bot.kill()
            out, err = bot.communicate(timeout=10)
    assert err == "" and "stopped; 0 message(s) wait in the database" in out
