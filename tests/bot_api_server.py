"""A loopback stand-in for the Telegram Bot API that a bot talks to, for tests.

A real ``http.server`` on 127.0.0.1 in a thread, speaking Telegram's exchange
(``POST /bot<token>/<method>``, url-encoded or multipart fields, JSON
answers ``{"ok": ..., "result"|"description"|"error_code"|"parameters"}``):
getMe, getUpdates (offsets, long-poll time-outs), sendMessage, sendPhoto,
getChatMember, setMyCommands, answerCallbackQuery, editMessageReplyMarkup,
and a plain ``true`` for any other method. Point the bot's base URL at
``server.origin``.

People are scripted with ``say`` (a message), ``press`` (a button) and
``membership`` (the bot added to or removed from a chat); what the bot sent
is in ``sent``. Failures are scripted per chat (``fail_chat``: a status, a
description, parameters such as ``migrate_to_chat_id`` or ``retry_after``;
once or for ever) or per method (``fail_method``), and ``hang`` makes sends
wait. Telegram's limits are enforced: one message a second to a chat, 30 a
second overall, 20 a minute to a group, all raised by ``factor``, with 10 %
slack for the jitter of a loaded machine; a send beyond them gets a 429 with
``retry_after`` and is counted in ``refused``.
"""

from __future__ import annotations

import collections
import dataclasses
import email.parser
import email.policy
import http.server
import itertools
import json
import threading
import time
import urllib.parse

import pytest

TOKEN = "123456:TEST-token-for-the-stand-in"
BOT = {"id": 123456, "is_bot": True, "first_name": "Orvane", "username": "orvane_test_bot",
       "can_join_groups": True, "can_read_all_group_messages": False, "supports_inline_queries": False}
ANONYMOUS_ADMIN = {"id": 1087968824, "is_bot": True, "first_name": "Group", "username": "GroupAnonymousBot"}
SLACK = 0.9  # a limit is enforced at 90 % of its gap: request times jitter on a loaded machine
ADMIN_RIGHTS = dict.fromkeys(
    ("can_be_edited", "is_anonymous", "can_manage_chat", "can_delete_messages", "can_manage_video_chats",
     "can_restrict_members", "can_promote_members", "can_change_info", "can_invite_users", "can_post_stories",
     "can_edit_stories", "can_delete_stories"), False)


@dataclasses.dataclass
class Sent:
    method: str
    chat_id: int
    text: str
    fields: dict[str, str]
    at: float

    @property
    def markup(self) -> dict | None:
        raw = self.fields.get("reply_markup")
        return json.loads(raw) if raw else None


@dataclasses.dataclass
class Failure:
    status: int
    description: str
    parameters: dict | None = None
    times: int | None = 1  # None: every time


def user(user_id: int) -> dict:
    return {"id": user_id, "is_bot": False, "first_name": f"User{user_id}"}


class BotApiServer:
    def __init__(self, token: str = TOKEN, factor: float = 1.0) -> None:
        self.token = token
        self.factor = factor
        self.lock = threading.Condition()
        self.updates: list[dict] = []
        self.update_ids = itertools.count(1)
        self.message_ids = itertools.count(1000)
        self.sent: list[Sent] = []
        self.calls: list[tuple[str, dict[str, str]]] = []
        self.chat_kinds: dict[int, str] = {}
        self.members: dict[tuple[int, int], str] = {}
        self.chat_failures: dict[int, collections.deque[Failure]] = collections.defaultdict(collections.deque)
        self.method_failures: dict[str, collections.deque[Failure]] = collections.defaultdict(collections.deque)
        self.hang = 0.0
        self.refused = 0
        self.commands: list[dict] = []
        self.last_offset = 0
        self._overall: collections.deque[float] = collections.deque()
        self._chat_last: dict[int, float] = {}
        self._group: dict[int, collections.deque[float]] = collections.defaultdict(collections.deque)
        self._closing = False
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.owner = self  # type: ignore[attr-defined]
        self.origin = f"http://127.0.0.1:{self._server.server_address[1]}"
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="bot-api", daemon=True)

    # -- people

    def _push(self, update: dict) -> int:
        with self.lock:
            update["update_id"] = next(self.update_ids)
            self.updates.append(update)
            self.lock.notify_all()
            return update["update_id"]

    def chat(self, chat_id: int, kind: str | None = None) -> dict:
        kind = kind or self.chat_kinds.get(chat_id) or ("private" if chat_id > 0 else "supergroup")
        self.chat_kinds[chat_id] = kind
        found = {"id": chat_id, "type": kind}
        if kind != "private":
            found["title"] = f"Group {abs(chat_id)}"
        else:
            found["first_name"] = f"User{chat_id}"
        return found

    def say(self, chat_id: int, text: str, user_id: int | None = None, kind: str | None = None,
            anonymous_admin: bool = False) -> int:
        chat = self.chat(chat_id, kind)
        message: dict = {"message_id": next(self.message_ids), "date": int(time.time()), "chat": chat, "text": text}
        if anonymous_admin:
            message["from"] = ANONYMOUS_ADMIN
            message["sender_chat"] = chat
        else:
            message["from"] = user(user_id if user_id is not None else chat_id)
        if text.startswith("/"):
            message["entities"] = [{"type": "bot_command", "offset": 0, "length": len(text.split()[0])}]
        return self._push({"message": message})

    def press(self, chat_id: int, user_id: int, data: str, message_id: int = 1) -> int:
        chat = self.chat(chat_id)
        return self._push({"callback_query": {
            "id": str(next(self.message_ids)), "from": user(user_id), "chat_instance": "ci", "data": data,
            "message": {"message_id": message_id, "date": int(time.time()), "chat": chat, "text": "…"}}})

    def membership(self, chat_id: int, new: str, old: str = "left", kind: str | None = None,
                   by: int = 42) -> int:
        def member(status: str) -> dict:
            found = {"status": status, "user": BOT}
            if status == "kicked":
                found["until_date"] = 0
            if status == "administrator":
                found.update(ADMIN_RIGHTS)
            return found

        return self._push({"my_chat_member": {"chat": self.chat(chat_id, kind), "from": user(by),
                                              "date": int(time.time()), "old_chat_member": member(old),
                                              "new_chat_member": member(new)}})

    def fail_chat(self, chat_id: int, status: int, description: str, parameters: dict | None = None,
                  times: int | None = 1) -> None:
        with self.lock:
            self.chat_failures[chat_id].append(Failure(status, description, parameters, times))

    def fail_method(self, method: str, status: int, description: str, parameters: dict | None = None,
                    times: int | None = 1) -> None:
        with self.lock:
            self.method_failures[method].append(Failure(status, description, parameters, times))

    # -- what the bot did

    def texts_to(self, chat_id: int) -> list[str]:
        with self.lock:
            return [s.text for s in self.sent if s.chat_id == chat_id]

    def consumed(self, update_id: int) -> bool:
        """Whether the bot has confirmed the update (asked for a later offset)."""
        with self.lock:
            return self.last_offset > update_id

    def wait_for(self, predicate, timeout: float = 10.0, what: str = "the bot"):
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                found = predicate()
            if found:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.02)

    def answer_to(self, chat_id: int, update_id: int, timeout: float = 10.0) -> str:
        """The first text sent to the chat after the update was taken."""
        with self.lock:
            before = len([s for s in self.sent if s.chat_id == chat_id])
        texts = self.wait_for(lambda: [s.text for s in self.sent if s.chat_id == chat_id][before:], timeout,
                              f"an answer to update {update_id}")
        return texts[0]

    # -- the exchange

    def _limited(self, chat_id: int, now: float) -> bool:
        gap = SLACK / self.factor
        if now - self._chat_last.get(chat_id, -1e9) < gap:
            return True
        window = 1.0
        while self._overall and self._overall[0] <= now - window:
            self._overall.popleft()
        if len(self._overall) >= 30 * self.factor / SLACK:
            return True
        if self.chat_kinds.get(chat_id, "private") in ("group", "supergroup"):
            sent = self._group[chat_id]
            while sent and sent[0] <= now - 60 / self.factor:
                sent.popleft()
            if len(sent) >= 20 / SLACK:
                return True
        return False

    def _failure(self, queue: collections.deque[Failure]) -> Failure | None:
        if not queue:
            return None
        failure = queue[0]
        if failure.times is not None:
            failure.times -= 1
            if failure.times <= 0:
                queue.popleft()
        return failure

    def handle(self, method: str, fields: dict[str, str]) -> tuple[int, dict]:
        if method == "getUpdates":
            return 200, {"ok": True, "result": self._get_updates(fields)}
        with self.lock:
            self.calls.append((method, fields))
            failure = self._failure(self.method_failures[method])
            if failure is None and method in ("sendMessage", "sendPhoto"):
                failure = self._failure(self.chat_failures[int(fields["chat_id"])])
        if failure is not None:
            return failure.status, _error(failure)
        if method in ("sendMessage", "sendPhoto"):
            if self.hang:
                time.sleep(self.hang)
            return self._send(method, fields)
        if method == "getMe":
            return 200, {"ok": True, "result": BOT}
        if method == "getChatMember":
            status = self.members.get((int(fields["chat_id"]), int(fields["user_id"])), "member")
            member = {"status": status, "user": user(int(fields["user_id"]))}
            if status == "administrator":
                member.update(ADMIN_RIGHTS)
            if status == "creator":
                member["is_anonymous"] = False
            return 200, {"ok": True, "result": member}
        if method == "setMyCommands":
            self.commands = json.loads(fields.get("commands", "[]"))
        if method == "getMyCommands":
            return 200, {"ok": True, "result": self.commands}
        return 200, {"ok": True, "result": True}

    def _send(self, method: str, fields: dict[str, str]) -> tuple[int, dict]:
        chat_id = int(fields["chat_id"])
        now = time.monotonic()
        with self.lock:
            if self._limited(chat_id, now):
                self.refused += 1
                return 429, _error(Failure(429, "Too Many Requests: retry after 1", {"retry_after": 1}))
            self._chat_last[chat_id] = now
            self._overall.append(now)
            if self.chat_kinds.get(chat_id) in ("group", "supergroup"):
                self._group[chat_id].append(now)
            text = fields.get("text", fields.get("caption", ""))
            self.sent.append(Sent(method, chat_id, text, fields, now))
            self.lock.notify_all()
            message = {"message_id": next(self.message_ids), "date": int(time.time()), "chat": self.chat(chat_id)}
        if method == "sendMessage":
            message["text"] = text
        else:
            message["photo"] = [{"file_id": "f", "file_unique_id": "u", "width": 800, "height": 450}]
        return 200, {"ok": True, "result": message}

    def _get_updates(self, fields: dict[str, str]) -> list[dict]:
        offset = int(fields.get("offset", "0") or 0)
        timeout = min(float(fields.get("timeout", "0") or 0), 2.0)
        deadline = time.monotonic() + timeout
        with self.lock:
            self.last_offset = max(self.last_offset, offset)
            self.updates = [u for u in self.updates if u["update_id"] >= offset]
            while not self.updates and not self._closing and time.monotonic() < deadline:
                self.lock.wait(deadline - time.monotonic())
            return list(self.updates)

    def start(self) -> BotApiServer:
        self._thread.start()
        return self

    def stop(self) -> None:
        with self.lock:
            self._closing = True
            self.lock.notify_all()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join()


def _error(failure: Failure) -> dict:
    body = {"ok": False, "error_code": failure.status, "description": failure.description}
    if failure.parameters:
        body["parameters"] = failure.parameters
    return body


class _Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # a client that gave up on a long poll leaves a broken pipe: expected


class _Handler(http.server.BaseHTTPRequestHandler):
    # Headers and body go out in two writes: without this, Nagle's algorithm
    # holds the body back until the client's delayed ACK, 40 ms a request.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"

    def do_POST(self) -> None:  # noqa: N802
        owner: BotApiServer = self.server.owner  # type: ignore[attr-defined]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        token, _, method = self.path.partition("?")[0].removeprefix("/bot").partition("/")
        if token != owner.token:
            status, answer = 404, {"ok": False, "error_code": 404, "description": "Not Found"}
        else:
            status, answer = owner.handle(method, _fields(self.headers.get("Content-Type", ""), body))
        payload = json.dumps(answer).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST

    def log_message(self, format, *args):  # noqa: A002
        pass


def _fields(content_type: str, body: bytes) -> dict[str, str]:
    if content_type.startswith("multipart/form-data"):
        message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            f"Content-Type: {content_type}\r\n\r\n".encode() + body)
        found = {}
        for part in message.iter_parts():
            name = part.get_param("name", header="content-disposition")
            if part.get_filename() is None and name:
                found[name] = part.get_content()
        return found
    return dict(urllib.parse.parse_qsl(body.decode(), keep_blank_values=True))


@pytest.fixture
def bot_api():
    server = BotApiServer().start()
    yield server
    server.stop()
