"""The offline demo of orvane-watch.

Two stand-in servers run on 127.0.0.1 inside this process: a taostats listing
of 130 subnets whose burns move on the third look, and a Telegram Bot API that
prints every message it receives as a chat would show it. The module is pointed
at them for this run only (an environment variable for taostats, a urllib
opener for Telegram), then runs the startup snapshot and two watch cycles.
Nothing reaches the internet.
"""

from __future__ import annotations

import contextlib
import http.client
import http.server
import json
import os
import random
import sys
import tempfile
import threading
import urllib.parse
import urllib.request
from collections.abc import Iterator

TELEGRAM_HOST = "api.telegram.org"
DEMO_TOKEN = "123456:DEMO-token"
DEMO_CHAT = "-100demo"
SUBNETS = 130
WIDTH = 64


def demo_rows(look: int) -> list[dict]:
    """The listing at the given look (1, 2, ...): a few burns move from the third on."""
    rng = random.Random(7)
    moves = random.Random(11)
    rows = []
    for netuid in range(SUBNETS):
        burn = round(rng.choice([0.0, 0.0, 1.0, rng.random()]), 6)
        step = round(0.02 + moves.random() / 5, 6)
        if look >= 3 and netuid % 17 == 5:
            burn = round(burn - step if burn >= 0.5 else burn + step, 6)
        rows.append({
            "netuid": netuid,
            "name": f"subnet-{netuid}",
            "incentive_burn": burn,
            "emission": str(rng.randrange(10**6, 10**9)),
            "price": round(rng.uniform(0.002, 0.2), 6),
            "registration_allowed": rng.random() < 0.8,
        })
    return rows


class _Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):  # the demo prints its own story
        pass

    def reply(self, status: int, payload: object) -> None:
        body = json.dumps(payload).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class TaostatsStandIn(_Quiet):
    looks = 0

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/api/subnet/latest/v1" or not self.headers.get("Authorization"):
            self.reply(404, {"message": "not found"})
            return
        type(self).looks += 1
        rows = demo_rows(type(self).looks)
        self.reply(200, {"pagination": {"current_page": 1, "total_items": len(rows)}, "data": rows})


class TelegramStandIn(_Quiet):
    out = sys.stdout

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        chat = fields.get("chat_id", [""])[0]
        text = fields.get("text", [""])[0]
        print_chat_message(chat, text, self.out)
        self.reply(200, {"ok": True, "result": {"message_id": 1, "chat": {"id": chat}, "text": text}})


def print_chat_message(chat: str, text: str, out) -> None:
    title = f" Telegram \u00b7 chat {chat} "
    lines = [f"\u250c\u2500{title}{'\u2500' * max(0, WIDTH - len(title) - 2)}"]
    lines += [f"\u2502 {line}" for line in text.split("\n")]
    lines.append("\u2514" + "\u2500" * (WIDTH - 1))
    out.write("\n".join(lines) + "\n")
    out.flush()


@contextlib.contextmanager
def serve(handler: type[http.server.BaseHTTPRequestHandler]) -> Iterator[int]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


class _TelegramToLoopback(urllib.request.HTTPSHandler):
    """Sends HTTPS requests for the Telegram API to the stand-in, over plain HTTP."""

    def __init__(self, port: int):
        super().__init__()
        self.port = port

    def https_open(self, req):
        if req.host == TELEGRAM_HOST:
            port = self.port
            return self.do_open(lambda host, **kw: http.client.HTTPConnection("127.0.0.1", port, **kw), req)
        return super().https_open(req)


@contextlib.contextmanager
def pointed_at(taostats_port: int, telegram_port: int) -> Iterator[None]:
    """Points the module's requests at the stand-ins; puts everything back after."""
    saved_env = {k: os.environ.get(k) for k in ("TAOSTATS_API_BASE", "TAOSTATS_API_KEY")}
    saved_opener = urllib.request._opener
    os.environ["TAOSTATS_API_BASE"] = f"http://127.0.0.1:{taostats_port}"
    os.environ["TAOSTATS_API_KEY"] = "demo-key"
    urllib.request.install_opener(urllib.request.build_opener(_TelegramToLoopback(telegram_port)))
    try:
        yield
    finally:
        urllib.request.install_opener(saved_opener)
        for key, value in saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def run_demo(out=None) -> int:
    from bittensor_orvane import orvane

    out = out or sys.stdout

    def say(text: str) -> None:
        out.write(f"\n== {text}\n")
        out.flush()

    TaostatsStandIn.looks = 0
    TelegramStandIn.out = out
    with (
        serve(TaostatsStandIn) as taostats_port,
        serve(TelegramStandIn) as telegram_port,
        tempfile.TemporaryDirectory(prefix="orvane-demo-") as workdir,
        pointed_at(taostats_port, telegram_port),
    ):
        state = os.path.join(workdir, "burns.json")
        common = dict(state_path=state, burn_token=DEMO_TOKEN, burn_chat_id=DEMO_CHAT)
        say(f"orvane-watch demo: stand-in taostats on 127.0.0.1:{taostats_port}, "
            f"stand-in Telegram on 127.0.0.1:{telegram_port}")
        say("Startup snapshot: every subnet's burn is posted and stored as the baseline")
        snapshot = orvane.run_burn_startup_snapshot(**common)
        say("Watch cycle 1: the listing has not moved")
        first = orvane.run_orvane_once(threshold=0.01, **common)
        out.write(f"result {first}: no change, no message\n")
        say("Watch cycle 2: some burns moved by more than the threshold 0.01")
        second = orvane.run_orvane_once(threshold=0.01, **common)
        out.write(f"result {second}\n")
        say(f"State file {state}")
        with open(state, encoding="utf-8") as f:
            out.write(f.read())
        say("In service, orvane-watch runs the snapshot and then a cycle every interval until the pause file appears.")
        return 0 if (snapshot, first, second) == (0, 0, 0) else 1
