"""Peers that misbehave, one loopback server behaviour per row, against the
taostats GET and the Telegram POST. Each gives the documented mapping or
exception, within the time-outs, and neither the API key nor the bot token
shows in any result or exception text."""

import http.client
import json
import time
import traceback
import types
import urllib.error
import urllib.parse
import urllib.request

import pytest
from hostile_server import never_ends, raw_server, reset_mid_body, without_length  # noqa: F401  (fixture)
from taostats_server import Reply, scripted_server, taostats_server  # noqa: F401  (fixtures)
from telegram_server import telegram  # noqa: F401  (fixture)

from bittensor_orvane import orvane
from bittensor_orvane.shared import log

API_KEY = "tk-Zq7Xw-secret-api-key"
TOKEN = "424242:Zq7Xw-secret-bot-token"
SECRETS = (API_KEY, TOKEN, "Zq7Xw")
CHAT = "-1001234"
TEXT = "Owner burn rate changed\n2025-01-02T03:04:05Z UTC\n\nSN1: 0.5000 \u2192 0.6000"
LISTING = ("/api/subnet/latest/v1", {"limit": 1024, "order": "netuid_asc"})

# The test's own time-out, used in place of the module's 60 s and 30 s.
SHORT_TIMEOUT = 1.0
# Every case ends well within this (the 20 MB reply takes the longest, about a
# second under the sanitizers); a peer that could hold a call for longer than
# a few time-outs would show here.
BOUND = 6 * SHORT_TIMEOUT

HTML_ERROR = (
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1><p>The upstream server did not answer in time.</p>\n"
    + "<!-- padding -->\n" * 200
    + "</body></html>\n"
)
PORTAL = "<html><body><form action='/login'>Sign in to continue</form></body></html>"
ROWS = [{"netuid": 1, "incentive_burn": 0.5}, {"netuid": 2, "incentive_burn": 0.25}]
BIG = {"ok": True, "data": ROWS, "padding": "x" * 20_000_000}  # a 20 MB reply


class ShortTimeouts:
    """Stands in for the namespace's ``urllib``. The module passes its own
    time-out to ``urlopen`` (60 s for taostats, 30 s for Telegram), which would
    make a test of a peer that never finishes last that long; this wrapper's
    ``request.urlopen`` records the time-out asked for and forwards the request
    to the real ``urllib.request.urlopen`` with ``SHORT_TIMEOUT`` instead.
    Everything else is the real urllib."""

    def __init__(self):
        self.asked = []
        self.parse = urllib.parse
        self.error = urllib.error
        self.request = types.SimpleNamespace(Request=urllib.request.Request, urlopen=self._urlopen)

    def _urlopen(self, request, *args, timeout=None, **kwargs):
        self.asked.append(timeout)
        return urllib.request.urlopen(request, *args, timeout=SHORT_TIMEOUT, **kwargs)


def scripted(reply):
    def make(peers):
        return peers.scripted(default=reply)
    return make


def raw(behaviour):
    def make(peers):
        return peers.raw(behaviour)
    return make


def redirect_to_portal(peers):
    """A 302 to a page on another origin (a captive portal's sign-in form)."""
    portal = peers.scripted(default=Reply(200, PORTAL, (("Content-Type", "text/html"),)))
    peers.others.append(portal)
    return peers.scripted(default=Reply.redirect(portal.url("/login?next=x")))


def raises(exc_type, match=None):
    def check(outcome):
        assert isinstance(outcome, exc_type), outcome
        if match is not None:
            assert match in str(outcome), outcome
    return check


def returns(expected):
    def check(outcome):
        assert not isinstance(outcome, BaseException), outcome
        assert outcome == expected
    return check


def returns_big(outcome):
    assert not isinstance(outcome, BaseException), outcome
    assert outcome["data"] == ROWS and len(outcome["padding"]) == 20_000_000


# (peer, taostats GET outcome, Telegram POST outcome)
CASES = {
    "body shorter than its Content-Length": (
        scripted(Reply(200, b'{"data": [1, 2', (("Content-Type", "application/json"),), content_length=4096)),
        raises(http.client.IncompleteRead),
        raises(http.client.IncompleteRead),
    ),
    "connection reset mid-body": (
        raw(reset_mid_body()),
        raises(ConnectionResetError),
        returns((False, "[Errno 104] Connection reset by peer")),
    ),
    "invalid UTF-8": (
        scripted(Reply(200, b'{"ok": true, "data": "\xff\xfe"}', (("Content-Type", "application/json"),))),
        raises(UnicodeDecodeError),
        raises(UnicodeDecodeError),
    ),
    "invalid UTF-8 in an error page": (
        scripted(Reply(500, b"<h1>\xff oops</h1>", (("Content-Type", "text/html"),))),
        raises(UnicodeDecodeError),
        raises(UnicodeDecodeError),
    ),
    "a 20 MB body": (scripted(Reply.json(BIG)), returns_big, returns((True, ""))),
    "HTTP/1.0 without length": (
        raw(without_length(json.dumps({"ok": True, "data": ROWS}).encode())),
        returns({"ok": True, "data": ROWS}),
        returns((True, "")),
    ),
    "3xx to another origin": (
        redirect_to_portal,
        returns({"parse_error": "Expecting value: line 1 column 1 (char 0)", "raw": PORTAL}),
        raises(json.JSONDecodeError),
    ),
    "HTML error page": (
        scripted(Reply(502, HTML_ERROR, (("Content-Type", "text/html; charset=utf-8"),))),
        returns({"status_code": 502, "message": HTML_ERROR, "http_status": 502}),
        returns((False, HTML_ERROR)),
    ),
    "reply that never ends": (raw(never_ends()), raises(TimeoutError), returns((False, "timed out"))),
}


class Peers:
    """Makes the peers of one test, with the fixtures' servers."""

    def __init__(self, scripted_server, raw_server):
        self.scripted = scripted_server
        self.raw = raw_server
        self.others = []  # servers reached only through a redirect


def outcome_of(call):
    started = time.monotonic()
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - the outcome is checked by the table
        result = exc
    return result, time.monotonic() - started


def shown_texts(outcome):
    """What a host could print or log of an outcome: a result's repr, or an
    exception's printed chain (notes included) and its str()."""
    if isinstance(outcome, BaseException):
        return "".join(traceback.format_exception(outcome)) + str(outcome)
    return repr(outcome)


def no_secret_in(text):
    return not any(secret in text for secret in SECRETS)


@pytest.mark.parametrize("case", list(CASES))
def test_taostats_get(case, scripted_server, raw_server, restore_namespace, monkeypatch):
    make, expect, _ = CASES[case]
    peers = Peers(scripted_server, raw_server)
    peer = make(peers)
    monkeypatch.setenv("TAOSTATS_API_BASE", peer.origin)
    restore_namespace.urllib = wrapper = ShortTimeouts()
    outcome, elapsed = outcome_of(lambda: orvane.http_get_json(*LISTING, API_KEY))
    expect(outcome)
    assert elapsed < BOUND
    assert wrapper.asked == [60]
    assert no_secret_in(shown_texts(outcome))
    [request] = peer.requests
    assert request.header("Authorization") == API_KEY
    for other in peers.others:
        # The key goes to the origin asked only, never where a redirect leads.
        assert [r.header("Authorization") for r in other.requests] == [None]


@pytest.mark.parametrize("case", list(CASES))
def test_telegram_post(case, scripted_server, raw_server, telegram, restore_namespace):
    make, _, expect = CASES[case]
    peers = Peers(scripted_server, raw_server)
    peer = make(peers)
    telegram.target = ("127.0.0.1", peer.port) if hasattr(peer, "port") else peer.address
    restore_namespace.urllib = wrapper = ShortTimeouts()
    outcome, elapsed = outcome_of(lambda: orvane.send_burn_telegram(TEXT, TOKEN, CHAT))
    expect(outcome)
    assert elapsed < BOUND
    assert wrapper.asked == [30]
    assert no_secret_in(shown_texts(outcome))
    [request] = peer.requests
    assert request.method == "POST" and request.path == f"/bot{TOKEN}/sendMessage"
    for other in peers.others:
        # A redirected POST reaches the other origin as a bare GET: neither the
        # token (in the path) nor the text (in the body) goes along.
        assert [(r.method, r.path, r.body) for r in other.requests] == [("GET", "/login", b"")]


# ---- what the log shows of a hostile peer ---------------------------------------------------
#
# Each peer below gives one failure line. Whatever the peer put into it, the
# line is one line of bounded size without a secret: its outside part is
# exactly what the host's own log lines make of the same text.

ECHOING_401 = f"<h1>401 Unauthorized</h1>\n<p>No access for the key</p>\n<pre>Authorization: {API_KEY}</pre>\n"
FORGING = "Bad Request\n[burn] alert sent (42 subnet(s))"
HUGE_PAGE = f"<h1>502 Bad Gateway</h1><pre>POST /bot{TOKEN}/sendMessage\r\n</pre>" + "x" * 10_000_000
BAD_STATUS_LINE = f"HTTP/1.1 999999 {API_KEY}\x1b[2J\r\n"


def telegram_refusal(status, description=None, page=None):
    def arrange(peers):
        if page is not None:
            peers.telegram.reply(status=status, body=page.encode(), content_type="text/html")
        else:
            peers.telegram.reply(status=status, json={"ok": False, "error_code": status, "description": description})
    return arrange


def taostats_page(status, page):
    def arrange(peers):
        peers.taostats.script(Reply(status, page, (("Content-Type", "text/html"),)))
    return arrange


def answers_with_a_bad_status_line(peers):
    server = peers.raw(lambda conn, srv: conn.sendall(BAD_STATUS_LINE.encode("latin-1") + b"\r\n"))
    peers.monkeypatch.setenv("TAOSTATS_API_BASE", server.origin)


def no_rows(response):
    return json.dumps({"error": "no_subnet_rows", "response": response})


# case: (what the peers do, the entry points it is run through, the line's
# prefix and the outside text before it is made safe)
LOG_CASES = {
    "a Telegram description that forges a second line": (
        telegram_refusal(400, description=FORGING), ["cycle", "snapshot"], "telegram failed: ", FORGING),
    "a 10 MB Telegram error page that quotes the token": (
        telegram_refusal(502, page=HUGE_PAGE), ["cycle", "snapshot"], "telegram failed: ", HUGE_PAGE),
    "a taostats 401 page that echoes the key": (
        taostats_page(401, ECHOING_401), ["cycle", "snapshot"], "fetch failed: ",
        no_rows({"status_code": 401, "message": ECHOING_401, "http_status": 401})),
    "a status line that echoes the key": (
        answers_with_a_bad_status_line, ["loop"], "error: ", BAD_STATUS_LINE),
}


class LogPeers:
    def __init__(self, taostats, telegram, raw, monkeypatch):
        self.taostats, self.telegram, self.raw, self.monkeypatch = taostats, telegram, raw, monkeypatch


def run_entry(entry, state_path, restore_namespace):
    common = dict(state_path=state_path, burn_token=TOKEN, burn_chat_id=CHAT)
    if entry == "cycle":
        orvane.run_orvane_once(threshold=0.01, **common)
    elif entry == "snapshot":
        orvane.run_burn_startup_snapshot(**common)
    else:  # one loop cycle: the first wait ends, the second sees the pause file
        waits = iter([True, False])
        restore_namespace._sleep_until_interval = lambda seconds, pause_path: next(waits)
        orvane.run_burn_poll_loop(threshold=0.01, interval_minutes=1, **common)


@pytest.mark.parametrize("case, entry", [(case, entry) for case, (_, entries, _, _) in LOG_CASES.items() for entry in entries])
def test_one_safe_line_per_failure(case, entry, taostats_server, telegram, raw_server, restore_namespace,
                                   monkeypatch, tmp_path, capsys):
    arrange, _, prefix, outside = LOG_CASES[case]
    monkeypatch.setenv("TAOSTATS_API_KEY", f"  {API_KEY}\n")  # the key in use is the stripped text
    state_path = str(tmp_path / "state.json")
    orvane.save_burn_state(state_path, {"1": "0.25", "2": "0.5"}, "before")
    taostats_server.default = Reply.json({"data": ROWS + [{"netuid": 3, "incentive_burn": 0.75}]})
    arrange(LogPeers(taostats_server, telegram, raw_server, monkeypatch))
    capsys.readouterr()
    run_entry(entry, state_path, restore_namespace)
    lines = capsys.readouterr().err.splitlines(keepends=True)
    if entry == "snapshot":
        prefix = "startup " + prefix
    expected = ["[burn] " + prefix + log.one_line(outside, [API_KEY, TOKEN]) + "\n"]
    if entry == "loop":
        expected.append("[burn] monitoring paused\n")
    assert lines == expected
    for line in lines:
        assert line.count("\n") == 1 and len(line) <= 2100
        assert no_secret_in(line)
