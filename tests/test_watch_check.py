"""orvane-watch --check: one line per check against the loopback taostats and
Telegram, exit 0 only when all pass, the state file untouched, no secret shown."""

import pytest
from taostats_server import Reply, refused_origin, scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import CHAT, TOKEN, host, listing, no_secret_in  # noqa: F401

ROWS = listing({n: 0.1 for n in range(130)})
CHAT_NOT_FOUND = {"ok": False, "error_code": 400, "description": "Bad Request: chat not found"}


def check_lines(capsys):
    out, err = capsys.readouterr()
    assert err == "" and no_secret_in(out)
    return out.splitlines()


def test_all_pass(host, capsys):
    host.taostats.script(ROWS)
    host.state.write_text("[]")  # never read: a watch run would refuse it
    assert host.run("--check") == 0
    assert check_lines(capsys) == [
        f"taostats       ok      130 subnets from {host.taostats.origin}",
        "telegram bot   ok      @orvane_test_bot",
        "telegram chat  ok      \"Burn alerts\" (supergroup)",
    ]
    assert host.state.read_text() == "[]"
    [listing_request] = host.taostats.requests
    assert (listing_request.path, listing_request.query) == ("/api/subnet/latest/v1", "limit=1024&order=netuid_asc")
    assert [(post.path, post.form) for post in host.chat.posts] == [
        (f"/bot{TOKEN}/getMe", {}), (f"/bot{TOKEN}/getChat", {"chat_id": CHAT})]


def test_send_test_posts_one_message(host, capsys):
    host.taostats.script(ROWS)
    assert host.run("--check", "--send-test") == 0
    assert check_lines(capsys)[3] == "telegram send  ok      test message posted"
    send = host.chat.posts[2]
    assert send.path == f"/bot{TOKEN}/sendMessage" and send.form["chat_id"] == CHAT
    assert send.form["text"].startswith("orvane-watch --check on ")
    assert not host.state.exists()


def script_refusal(host, what):
    taostats, chat = host.taostats, host.chat
    if what == "key refused":
        taostats.script(Reply.json({"message": "Unauthorized"}, status=401))
    elif what == "rate limited":
        taostats.script(Reply.text("Rate Limited", status=429))
    elif what == "not JSON":
        taostats.script(Reply.text("<html>maintenance</html>"))
    elif what == "bot token refused":
        chat.reply(401, {"ok": False, "error_code": 401, "description": "Unauthorized"}, method="getMe")
    elif what == "chat not found":
        chat.reply(400, CHAT_NOT_FOUND, method="getChat")
    elif what == "bot not in the chat":
        chat.reply(403, {"ok": False, "error_code": 403,
                         "description": "Forbidden: bot is not a member of the supergroup chat"}, method="getChat")
    elif what == "a reply that echoes the token":
        chat.reply(401, {"ok": False, "description": f"Unauthorized: {TOKEN} was revoked"}, method="getMe")
    elif what == "test message refused":
        chat.reply(403, {"ok": False, "description": "Forbidden: bot was kicked from the group chat"},
                   method="sendMessage")


@pytest.mark.parametrize("what, failing", [
    ("key refused", ['taostats       FAILED  {"message": "Unauthorized", "http_status": 401}; check TAOSTATS_API_KEY']),
    ("rate limited", ['taostats       FAILED  {"status_code": 429, "message": "Rate Limited", "http_status": 429}; '
                      "rate limited; try again in a minute"]),
    ("not JSON", ['taostats       FAILED  {"parse_error": "Expecting value: line 1 column 1 (char 0)", '
                  '"raw": "<html>maintenance</html>"}; the reply is not JSON; check TAOSTATS_API_BASE ({origin})']),
    ("bot token refused", ["telegram bot   FAILED  Unauthorized (HTTP 401); check TELEGRAM_BOT_TOKEN"]),
    ("a reply that echoes the token", ["telegram bot   FAILED  Unauthorized: *** was revoked (HTTP 401); "
                                       "check TELEGRAM_BOT_TOKEN"]),
    ("chat not found", ["telegram chat  FAILED  Bad Request: chat not found (HTTP 400); "
                        "check TELEGRAM_CHAT_ID, and that the bot is a member of the chat"]),
    ("bot not in the chat", ["telegram chat  FAILED  Forbidden: bot is not a member of the supergroup chat "
                             "(HTTP 403); check TELEGRAM_CHAT_ID, and that the bot is a member of the chat"]),
    ("test message refused", ["telegram send  FAILED  the test message was not posted: "
                              "Forbidden: bot was kicked from the group chat"]),
])
def test_each_failure_is_its_line(host, capsys, what, failing):
    host.taostats.default = ROWS
    script_refusal(host, what)
    assert host.run("--check", "--send-test") == 1
    lines = check_lines(capsys)
    assert len(lines) == 4
    assert [line for line in lines if " FAILED " in line] == [f.replace("{origin}", host.taostats.origin) for f in failing]
    assert len(host.taostats.requests) == 1  # one attempt, even when rate limited


def test_refused_connections_fail_every_check(host, capsys, monkeypatch):
    origin = refused_origin()
    monkeypatch.setenv("TAOSTATS_API_BASE", origin)
    host.chat.refuse_connections()
    assert host.run("--check") == 1
    refused = "URLError: <urlopen error [Errno 111] Connection refused>; check the network"
    assert check_lines(capsys) == [
        f"taostats       FAILED  {refused} and TAOSTATS_API_BASE ({origin})",
        f"telegram bot   FAILED  {refused}",
        f"telegram chat  FAILED  {refused}",
    ]


def test_the_token_cannot_change_the_request(host, capsys, monkeypatch):
    monkeypatch.setenv("TELEGRAM_BOT_TOKEN", "424242:Zq7Xw/../getUpdates?offset=1 #")
    host.taostats.script(ROWS)
    assert host.run("--check") == 0
    assert [post.path for post in host.chat.posts] == [
        "/bot424242:Zq7Xw%2F..%2FgetUpdates%3Foffset%3D1%20%23/getMe",
        "/bot424242:Zq7Xw%2F..%2FgetUpdates%3Foffset%3D1%20%23/getChat"]
    assert no_secret_in(capsys.readouterr().out)


def test_settings_are_checked_first(host, capsys, monkeypatch):
    monkeypatch.delenv("TELEGRAM_CHAT_ID")
    assert host.run("--check") == 2
    assert capsys.readouterr().err == "orvane-watch: TELEGRAM_CHAT_ID is not set in the environment\n"
    assert host.taostats.requests == [] and host.chat.posts == []


@pytest.mark.parametrize("status, description", [(404, "Not Found"), (401, "Unauthorized")])
def test_a_bad_token_is_blamed_in_every_telegram_line(host, capsys, status, description):
    # Telegram answers every method so for a token it does not know: the
    # chat id is not the problem, whatever getChat says.
    host.taostats.script(ROWS)
    for method in ("getMe", "getChat"):
        host.chat.reply(status, {"ok": False, "error_code": status, "description": description}, method=method)
    assert host.run("--check") == 1
    assert check_lines(capsys)[1:] == [
        f"telegram bot   FAILED  {description} (HTTP {status}); check TELEGRAM_BOT_TOKEN",
        f"telegram chat  FAILED  {description} (HTTP {status}); check TELEGRAM_BOT_TOKEN",
    ]
