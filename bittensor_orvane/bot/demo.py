"""``orvane-watch bot --demo``: the bot against a stand-in Bot API and the
offline demo's listing, inside this process, printed as a chat.

The stand-in is a loopback HTTP server speaking the Bot API's exchange (the
few methods the bot uses); people are scripted updates. The history is a
temporary database recorded with the history's own writer; the last look
moves the demo's moving subnets (SN5, SN22, SN39, ...), and each chat gets
only the subnets it follows.
"""

from __future__ import annotations

import asyncio
import http.server
import io
import itertools
import json
import os
import tempfile
import threading
import time
import urllib.parse
from datetime import UTC, datetime, timedelta
from typing import Any, TextIO

from bittensor_orvane.bot import service
from bittensor_orvane.bot.settings import Settings
from bittensor_orvane.history.store import History, stamp
from bittensor_orvane.shared.demo_listing import demo_rows

TOKEN = "0:demo"
BOT = {"id": 1, "is_bot": True, "first_name": "Orvane", "username": "orvane_demo_bot"}
ANA, BEN, CLEO, GROUP = 11, 12, 13, -100


class _StandIn(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self) -> None:
        super().__init__(("127.0.0.1", 0), _Handler)
        self.lock = threading.Condition()
        self.updates: list[dict[str, Any]] = []
        self.sent: list[tuple[int, str, dict[str, Any] | None]] = []
        self.ids = itertools.count(1)
        self.closing = False

    def handle_error(self, request: Any, client_address: Any) -> None:
        pass  # a long poll given up at the end leaves a broken pipe: expected

    def push(self, update: dict[str, Any]) -> None:
        with self.lock:
            update["update_id"] = next(self.ids)
            self.updates.append(update)
            self.lock.notify_all()

    def answer(self, method: str, fields: dict[str, str]) -> Any:
        if method == "getMe":
            return BOT
        if method == "getUpdates":
            offset = int(fields.get("offset") or 0)
            deadline = time.monotonic() + min(float(fields.get("timeout") or 0), 1.0)
            with self.lock:
                self.updates = [u for u in self.updates if u["update_id"] >= offset]
                while not self.updates and not self.closing and time.monotonic() < deadline:
                    self.lock.wait(deadline - time.monotonic())
                return list(self.updates)
        if method == "getChatMember":
            status = "administrator" if int(fields["user_id"]) == CLEO else "member"
            member: dict[str, Any] = {"status": status, "user": _user(int(fields["user_id"]))}
            if status == "administrator":
                member.update(dict.fromkeys(("can_be_edited", "is_anonymous", "can_manage_chat", "can_delete_messages",
                                             "can_manage_video_chats", "can_restrict_members", "can_promote_members",
                                             "can_change_info", "can_invite_users", "can_post_stories",
                                             "can_edit_stories", "can_delete_stories"), False))
            return member
        if method in ("sendMessage", "sendPhoto"):
            chat = int(fields["chat_id"])
            markup = json.loads(fields["reply_markup"]) if fields.get("reply_markup") else None
            with self.lock:
                self.sent.append((chat, fields.get("text", ""), markup))
                self.lock.notify_all()
            return {"message_id": next(self.ids), "date": int(time.time()), "chat": _chat(chat), "text": "…"}
        return True


class _Handler(http.server.BaseHTTPRequestHandler):
    # Headers and body go out in two writes: without this, Nagle's algorithm
    # holds the body back until the client's delayed ACK, 40 ms a request.
    disable_nagle_algorithm = True
    server: _StandIn

    def do_POST(self) -> None:  # noqa: N802
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        method = self.path.rpartition("/")[2]
        fields = dict(urllib.parse.parse_qsl(body.decode("utf-8", "replace")))
        payload = json.dumps({"ok": True, "result": self.server.answer(method, fields)}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, format: str, *args: object) -> None:  # noqa: A002
        pass


def _user(user_id: int) -> dict[str, Any]:
    return {"id": user_id, "is_bot": False, "first_name": {ANA: "Ana", BEN: "Ben", CLEO: "Cleo"}.get(user_id, "?")}


def _chat(chat_id: int) -> dict[str, Any]:
    if chat_id == GROUP:
        return {"id": GROUP, "type": "supergroup", "title": "Subnet watchers"}
    return {"id": chat_id, "type": "private", "first_name": _user(chat_id)["first_name"]}


def _look(history: History, look: int, at: datetime) -> None:
    from bittensor_orvane import orvane

    history.record({str(row["netuid"]): orvane.owner_burn_from_row(row) for row in demo_rows(look)}, stamp(at))


class _Demo:
    def __init__(self, stand_in: _StandIn, out: TextIO) -> None:
        self.stand_in = stand_in
        self.out = out
        self.where = ""

    def _wait(self, count: int) -> list[tuple[int, str, dict[str, Any] | None]]:
        deadline = time.monotonic() + 15
        with self.stand_in.lock:
            while len(self.stand_in.sent) < count and time.monotonic() < deadline:
                self.stand_in.lock.wait(0.1)
            return self.stand_in.sent[:count]

    def show(self, chat: int, text: str, markup: dict[str, Any] | None) -> None:
        place = "Ana's private chat" if chat == ANA else "the group “Subnet watchers”"
        if place != self.where:
            self.out.write(f"\n[{place}]\n")
            self.where = place
        lines = text.split("\n")
        self.out.write("".join(f"{'<' if i == 0 else ' '} {line}\n" for i, line in enumerate(lines)))
        for row in (markup or {}).get("inline_keyboard", []):
            self.out.write("  " + " ".join(f"[{b['text']}]" for b in row) + "\n")

    def say(self, chat: int, user: int, text: str) -> None:
        place = "Ana's private chat" if chat == ANA else "the group “Subnet watchers”"
        if place != self.where:
            self.out.write(f"\n[{place}]\n")
            self.where = place
        who = "" if chat == user else f"{_user(user)['first_name']}: "
        self.out.write(f"> {who}{text}\n")
        before = len(self.stand_in.sent)
        message = {"message_id": next(self.stand_in.ids), "date": int(time.time()), "chat": _chat(chat),
                   "from": _user(user), "text": text,
                   "entities": [{"type": "bot_command", "offset": 0, "length": len(text.split()[0])}]}
        self.stand_in.push({"message": message})
        for chat_id, answer, markup in self._wait(before + 1)[before:]:
            self.show(chat_id, answer, markup)


def run_demo(out: TextIO, chat_width: int = 60) -> int:
    stand_in = _StandIn()
    server = threading.Thread(target=stand_in.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    server.start()
    now = datetime.now(UTC).replace(microsecond=0)
    with tempfile.TemporaryDirectory(prefix="orvane-bot-demo-") as workdir:
        path = os.path.join(workdir, "history.sqlite")
        with History.writer(path) as history:
            _look(history, 1, now - timedelta(days=1))
            _look(history, 2, now - timedelta(minutes=10))
        settings = Settings(token=TOKEN, api_base=f"http://127.0.0.1:{stand_in.server_address[1]}", history=path,
                            db=os.path.join(workdir, "bot.sqlite"), threshold=0.01, max_age=86400.0,
                            allow=frozenset(), admin=frozenset(), site_url="", metrics_bind=None, rate=300.0,
                            poll=0.1)
        running = service.Running()
        quiet = io.StringIO()

        def bot() -> None:
            from bittensor_orvane import orvane

            asyncio.run(service.serve(orvane, settings, quiet, {}, running, poll_timeout=1))

        thread = threading.Thread(target=bot, name="demo-bot", daemon=True)
        thread.start()
        try:
            if not running.ready.wait(15):
                out.write("orvane-watch bot --demo: the bot did not start\n")
                return 1
            out.write("orvane-watch bot --demo: the bot, a stand-in Telegram and a demo history, in this process\n")
            demo = _Demo(stand_in, out)
            demo.say(ANA, ANA, "/watch 5 22")
            demo.say(ANA, ANA, "/burn 5")
            demo.say(GROUP, BEN, "/watch 39")
            demo.say(GROUP, CLEO, "/watch 39 above 0.05")
            out.write("\n(the watcher records a look: SN5, SN22, SN39, SN56 and more move)\n")
            before = len(stand_in.sent)
            with History.writer(path) as history:
                _look(history, 3, now)
            for chat_id, text, markup in sorted(demo._wait(before + 2)[before:], key=lambda sent: sent[0] != ANA):
                demo.show(chat_id, text, markup)
        finally:
            running.request_stop()
            thread.join(20)
            with stand_in.lock:
                stand_in.closing = True
                stand_in.lock.notify_all()
            stand_in.shutdown()
            stand_in.server_close()
    return 0
