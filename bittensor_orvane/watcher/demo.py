"""The offline demo of orvane-watch.

Stand-in servers run on 127.0.0.1 inside this process: a taostats listing of
130 subnets whose burns move on the third look (and one of them again on the
fourth), a Telegram Bot API that prints every message it receives as a chat
would show it, and a webhook that a notification route posts to through
Apprise's ``json://``. The module is pointed at them for this run only (an
environment variable for taostats, a urllib opener for Telegram), then runs
the startup snapshot and four watch cycles: the route receives only its
subnets' changes, and a delivery that fails once arrives, late, on the next
cycle. Nothing reaches the internet.

The quiet cycle and the alert are the point, so by default the snapshot shows
its first lines only and the state file is summed up: the whole demo fits a
screen. ``verbose`` shows both in full.
"""

from __future__ import annotations

import contextlib
import http.client
import http.server
import json
import os
import sys
import tempfile
import threading
import urllib.parse
import urllib.request
from collections.abc import Iterator
from types import ModuleType
from typing import Any, TextIO

from bittensor_orvane.notify import services
from bittensor_orvane.notify.cycle import Notifier
from bittensor_orvane.notify.outbox import Outbox
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.shared.demo_listing import demo_rows
from bittensor_orvane.shared.log import write_line
from bittensor_orvane.watcher import chat_view

TELEGRAM_HOST = "api.telegram.org"
DEMO_TOKEN = "123456:DEMO-token"
DEMO_CHAT = "-100demo"
SNAPSHOT_LINES = 3  # subnet lines of the snapshot shown when not verbose
STATE_ENTRIES = 2  # entries of the state file shown when not verbose
THRESHOLD = 0.01
ROUTE = "my-subnets"
ROUTE_SUBNETS = frozenset({5, 22})
MOVES_AGAIN = 22  # moves again on the fourth look


class _Quiet(http.server.BaseHTTPRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:  # the demo prints its own story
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

    def do_GET(self) -> None:
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/api/subnet/latest/v1" or not self.headers.get("Authorization"):
            self.reply(404, {"message": "not found"})
            return
        type(self).looks += 1
        rows = demo_rows(type(self).looks)
        if type(self).looks >= 4:
            row = rows[MOVES_AGAIN]
            row["incentive_burn"] = round(float(row["incentive_burn"]) + 0.05, 6)
        self.reply(200, {"pagination": {"current_page": 1, "total_items": len(rows)}, "data": rows})


def _show(out: TextIO, text: str) -> None:
    """What a stand-in received, shown. A reader that went away (``| head``)
    is the main thread's to notice; the stand-in still answers as the
    service would."""
    try:
        out.write(text)
        out.flush()
    except BrokenPipeError:
        pass


class TelegramStandIn(_Quiet):
    out: TextIO = sys.stdout
    keep: int | None = None  # subnet lines shown per message; None shows all

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length", "0"))
        fields = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        chat = fields.get("chat_id", [""])[0]
        text = fields.get("text", [""])[0]
        shown = text if self.keep is None else chat_view.trimmed(text, self.keep)
        _show(self.out, chat_view.chat_box(f"Telegram \u00b7 chat {chat}", shown))
        self.reply(200, {"ok": True, "result": {"message_id": 1, "chat": {"id": chat}, "text": text}})


class WebhookStandIn(_Quiet):
    """A route's webhook: prints each message; answers 500 while ``failing``."""
    out: TextIO = sys.stdout
    failing = 0

    def do_POST(self) -> None:
        length = int(self.headers.get("Content-Length", "0"))
        message = json.loads(self.rfile.read(length) or b"{}").get("message", "")
        if type(self).failing:
            type(self).failing -= 1
            self.reply(500, {"error": "the stand-in fails this once"})
            return
        _show(self.out, chat_view.chat_box(f"Webhook \u00b7 route {ROUTE} (subnets 5 and 22)", message))
        self.reply(200, {"ok": True})


@contextlib.contextmanager
def serve(handler: type[http.server.BaseHTTPRequestHandler]) -> Iterator[int]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    # A short poll interval: shutting the server down waits for one poll.
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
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

    def https_open(self, req: urllib.request.Request) -> http.client.HTTPResponse:
        if req.host == TELEGRAM_HOST:
            port = self.port
            return self.do_open(lambda host, **kw: http.client.HTTPConnection("127.0.0.1", port, **kw), req)
        return super().https_open(req)


@contextlib.contextmanager
def pointed_at(taostats_port: int, telegram_port: int) -> Iterator[None]:
    """Points the module's requests at the stand-ins; puts everything back after."""
    saved_env = {k: os.environ.get(k) for k in ("TAOSTATS_API_BASE", "TAOSTATS_API_KEY")}
    saved_opener = urllib.request._opener  # type: ignore[attr-defined]  # what install_opener() replaces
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


def state_summary(text: str, entries: int, keep: int) -> str:
    """The state file's first lines, up to ``keep`` entries, and how many more."""
    if entries <= keep + 1:
        return text
    head = "\n".join(text.split("\n")[:2 + keep])
    return f"{head}\n  \u2026 {entries - keep} more entries, then the time of the last save\n"


def chart_path(history_path: str) -> str:
    """Where the chart of a kept demo history goes: beside it, named after it."""
    return os.path.splitext(history_path)[0] + "-chart.png"


def show_history(history: str, out: TextIO, picture: str | None = None) -> None:
    """The ``history`` table of what the demo recorded and, into ``picture``
    when one is given and matplotlib is installed, its chart."""
    from bittensor_orvane.history import chart
    from bittensor_orvane.history import cli as history_cli

    def history_command(*flags: str) -> None:
        history_cli.run(history_cli.build_parser({}).parse_args(["--history", history, *flags]), out)

    history_command("--limit", "3")
    if picture is not None and chart.available():
        history_command("--threshold", str(THRESHOLD), "--plot", picture)


@contextlib.contextmanager
def notified(orvane: ModuleType, routes: list[Route], state: str) -> Iterator[None]:
    """The routes and the outbox for the demo's cycles, as the watcher wires them."""
    def log(text: str) -> None:
        write_line("[notify] ", text)

    outbox = Outbox(state + ".outbox.json", log=log)
    with Notifier(orvane, routes, threshold=THRESHOLD, token=DEMO_TOKEN, chat_id=DEMO_CHAT, outbox=outbox,
                  timeout=5.0, log=log).hooks():
        yield


def run_demo(out: TextIO | None = None, verbose: bool = False, history_path: str | None = None) -> int:
    """The demo's story on ``out``; every look is recorded into the history
    database at ``history_path`` (kept), or into one in a temporary directory."""
    from bittensor_orvane import orvane
    from bittensor_orvane.history import chart
    from bittensor_orvane.history.record import recording

    out = out or sys.stdout
    try:
        services.apprise()
        routes = True
    except services.Unavailable:
        routes = False

    def say(text: str) -> None:
        out.write(f"\n== {text}\n")
        out.flush()

    TaostatsStandIn.looks = 0
    TelegramStandIn.out = WebhookStandIn.out = out
    WebhookStandIn.failing = 0
    with (
        serve(TaostatsStandIn) as taostats_port,
        serve(TelegramStandIn) as telegram_port,
        serve(WebhookStandIn) as webhook_port,
        tempfile.TemporaryDirectory(prefix="orvane-demo-") as workdir,
        pointed_at(taostats_port, telegram_port),
    ):
        state = os.path.join(workdir, "burns.json")
        history = history_path or os.path.join(workdir, "history.sqlite")
        common = dict(state_path=state, burn_token=DEMO_TOKEN, burn_chat_id=DEMO_CHAT)
        say(f"orvane-watch demo: stand-ins on 127.0.0.1: taostats :{taostats_port}, Telegram :{telegram_port}, "
            f"webhook :{webhook_port}")
        route = Route(ROUTE, f"json://127.0.0.1:{webhook_port}/hook", subnets=ROUTE_SUBNETS)
        with recording(orvane, history), notified(orvane, [route] if routes else [], state):
            say("Startup snapshot: every subnet's burn is posted and stored as the baseline")
            TelegramStandIn.keep = None if verbose else SNAPSHOT_LINES
            snapshot = orvane.run_burn_startup_snapshot(**common)
            TelegramStandIn.keep = None
            say("Watch cycle 1: the listing has not moved")
            first = orvane.run_orvane_once(threshold=THRESHOLD, **common)
            out.write(f"result {first}: no change, no message\n")
            say(f"Watch cycle 2: some burns moved by more than the threshold {THRESHOLD}")
            second = orvane.run_orvane_once(threshold=THRESHOLD, **common)
            out.write(f"result {second}\n")
            if routes:
                say(f"Watch cycle 3: SN{MOVES_AGAIN} moved again; the route's webhook answers 500 this once")
                WebhookStandIn.failing = 1
                third = orvane.run_orvane_once(threshold=THRESHOLD, **common)
                say("Watch cycle 4: nothing moved; the outbox delivers the route's alert, marked late")
                fourth = orvane.run_orvane_once(threshold=THRESHOLD, **common)
                second = max(second, third, fourth)
            else:
                say(f"Notification routes are left out: {services.INSTALL}")
        with open(state, encoding="utf-8") as f:
            saved = f.read()
        entries = len(json.loads(saved)["owner_burn_rate"])
        say(f"State file {state}: {entries} entries")
        out.write(saved if verbose else state_summary(saved, entries, STATE_ENTRIES))
        # Files outlive the demo only where it was asked to keep them.
        picture = chart_path(history_path) if history_path else None
        if history_path:
            kept = f"kept in {history}" + (f", its chart drawn into {picture}" if chart.available() else "")
        else:
            kept = "--demo --history PATH keeps it" + (" and draws its chart beside it" if chart.available() else "")
        say(f"Every look went into a history database ({kept}); `orvane-watch history` shows its newest changes:")
        show_history(history, out, picture)
        more = "" if verbose else " (--demo --verbose shows the whole snapshot and state file)"
        say(f"In service, orvane-watch runs the snapshot, then a cycle every interval until the pause file appears.{more}")
        return 0 if (snapshot, first, second) == (0, 0, 0) else 1
