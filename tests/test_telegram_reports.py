"""Alert and snapshot texts, chunking, the Telegram post and the multi-part send."""

import gc
import io
import json
import traceback
import types
import urllib.error
import urllib.parse
import urllib.request

import pytest
from hypothesis import given, settings, strategies as st

from bittensor_orvane import orvane
from leakcheck import assert_no_leaks, fresh
from telegram_server import telegram  # noqa: F401  (fixture)
from whole_text import whole

TS = "2024-05-01T12:00:00Z"
TOKEN = "123456:ABC-def_GHI"
CHAT = "-100200300"
ARROW = "\u2192"


def entry_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# ---- alert text ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "changes, lines",
    [
        ([], []),
        ([("12", "0.18", "0.2")], [f"SN12: 0.1800 {ARROW} 0.2000"]),
        (
            [("3", "n/a", "0.5"), ["7", "1e-05", "abc"], (8, "0", "1")],
            [f"SN3: n/a {ARROW} 0.5000", f"SN7: 0.0000 {ARROW} abc", f"SN8: 0.0000 {ARROW} 1.0000"],
        ),
        # Any iterable of exactly three items is a change.
        (["1ab"], [f"SN1: a {ARROW} b"]),
    ],
)
def test_alert_text(changes, lines):
    text = orvane.format_burn_alert(changes, TS)
    assert text == "\n".join(["Owner burn rate changed", f"{TS} UTC", "", *lines])
    assert text.endswith("\n") == (not changes)


@pytest.mark.parametrize(
    "change, error, message",
    [
        (("1", "2"), ValueError, "need more than 2 values to unpack"),
        (["1"], ValueError, "need more than 1 value to unpack"),
        (("1", "2", "3", "4"), ValueError, "too many values to unpack (expected 3)"),
        ("abcd", ValueError, "too many values to unpack (expected 3)"),
        ("ab", ValueError, "need more than 2 values to unpack"),
        (5, TypeError, "'int' object is not iterable"),
    ],
)
def test_alert_rejects_changes_that_are_not_triples(change, error, message):
    with pytest.raises(error) as info:
        orvane.format_burn_alert([("1", "0", "0"), change], TS)
    assert str(info.value) == message
    assert entry_names(info.value)[-1] == "bittensor_orvane.orvane.format_burn_alert"


def test_alert_formats_through_the_namespace(restore_namespace):
    seen = []

    def recorder(value):
        seen.append(value)
        return f"<{value}>"

    restore_namespace.format_owner_burn = recorder
    text = orvane.format_burn_alert([("1", "a", "b"), ("2", "c", "d")], TS)
    assert seen == ["a", "b", "c", "d"]
    assert text.splitlines()[3:] == [f"SN1: <a> {ARROW} <b>", f"SN2: <c> {ARROW} <d>"]

    del restore_namespace.format_owner_burn
    with pytest.raises(NameError, match=whole("name 'format_owner_burn' is not defined")):
        orvane.format_burn_alert([("1", "a", "b")], TS)
    assert orvane.format_burn_alert([], TS) == f"Owner burn rate changed\n{TS} UTC\n"


def test_alert_follows_rebound_decimals(restore_namespace):
    restore_namespace.OWNER_BURN_DECIMALS = 2
    assert orvane.format_burn_alert([("4", "0.18", "1")], TS).endswith(f"SN4: 0.18 {ARROW} 1.00")


# ---- snapshot text ---------------------------------------------------------------------


def row(netuid=..., burn=...):
    r = {}
    if netuid is not ...:
        r["netuid"] = netuid
    if burn is not ...:
        r["incentive_burn"] = burn
    return r


def subnet_lines(text):
    return text.split("\n")[4:]


def test_snapshot_header_and_count():
    assert orvane.format_burn_snapshot([], TS) == f"Subnet owner burn rates (startup)\n{TS} UTC\n0 subnets\n"
    assert orvane.format_burn_snapshot([row(5, 0.18)], TS) == (
        f"Subnet owner burn rates (startup)\n{TS} UTC\n1 subnets\n\nSN5: 0.1800"
    )


@pytest.mark.parametrize(
    "rows, lines",
    [
        ([row(10, 0.1), row(2, 0.2), row(33)], ["SN2: 0.2000", "SN10: 0.1000", "SN33: 0.0000"]),
        # Numeric texts sort as numbers and show as given.
        ([row("10", "0.5"), row("9", "")], ["SN9: 0.0000", "SN10: 0.5000"]),
        # A missing netuid sorts as 0 (stable among the zeros) and shows as None.
        (
            [row(1, 1), row(burn="0.1"), row(-3, 3), row(0, 4), row(burn="0.2")],
            ["SN-3: 3.0000", "SNNone: 0.1000", "SN0: 4.0000", "SNNone: 0.2000", "SN1: 1.0000"],
        ),
        # int(): floats are cut toward zero, True is 1; equal keys keep their order.
        (
            [row(2.9, "a"), row(True, "b"), row(2, "c"), row(" 1 ", "d")],
            ["SNTrue: b", "SN 1 : d", "SN2.9: a", "SN2: c"],
        ),
        # Keys beyond 64 bits take another road; the order rules stay the same.
        (
            [row(10**20, "a"), row(-(10**30), "b"), row(5, "c"), row(10**20, "d")],
            [f"SN{-(10**30)}: b", "SN5: c", f"SN{10**20}: a", f"SN{10**20}: d"],
        ),
    ],
)
def test_snapshot_order_and_lines(rows, lines):
    before = [dict(r) for r in rows]
    text = orvane.format_burn_snapshot(rows, TS)
    assert text.split("\n")[2] == f"{len(rows)} subnets"
    assert subnet_lines(text) == lines
    assert rows == before


# Equal netuid values given in several forms, sparse (far apart, and beyond 64
# bits), and more than sixteen rows: many enough for a general sort, which is
# stable only when told to be.
NETUIDS = [
    netuid
    for value in (7, -3, 10**6, 2**70, 12)
    for netuid in (value, str(value), f" {value}", value + (0.5 if value > 0 else -0.5), f"{'-' if value < 0 else '+'}0{abs(value)} ")
]


@settings(max_examples=60, deadline=None)
@given(st.permutations(NETUIDS))
def test_snapshot_orders_many_sparse_rows_as_sorted_by_int(netuids):
    rows = [row(netuid, str(i)) for i, netuid in enumerate(netuids)]
    expected = sorted(rows, key=lambda r: int(r.get("netuid", 0)))
    assert subnet_lines(orvane.format_burn_snapshot(rows, TS)) == [
        f"SN{r['netuid']}: {orvane.format_owner_burn(r['incentive_burn'])}" for r in expected
    ]


@pytest.mark.parametrize(
    "bad, error",
    [
        (row(None), TypeError),
        (row("abc"), ValueError),
        (row([1]), TypeError),
        (7, AttributeError),
    ],
)
def test_snapshot_key_failures_come_before_any_line(restore_namespace, bad, error):
    calls = []
    restore_namespace.owner_burn_from_row = lambda r: calls.append(r) or "0"
    with pytest.raises(error):
        orvane.format_burn_snapshot([row(1), row(2), bad], TS)
    assert calls == []


def test_snapshot_rows_must_be_dicts_for_the_burn():
    class Row(dict):
        pass

    with pytest.raises(TypeError) as info:  # the note is no part of the text
        orvane.format_burn_snapshot([Row(netuid=1)], TS)
    assert str(info.value) == "Argument 'row' has incorrect type (expected dict, got Row)"


def test_snapshot_reads_burns_through_the_namespace(restore_namespace):
    restore_namespace.owner_burn_from_row = lambda r: r["custom"]
    restore_namespace.format_owner_burn = lambda v: v.upper()
    text = orvane.format_burn_snapshot([row(2) | {"custom": "b"}, row(1) | {"custom": "a"}], TS)
    assert subnet_lines(text) == ["SN1: A", "SN2: B"]
    del restore_namespace.owner_burn_from_row
    with pytest.raises(NameError, match=whole("name 'owner_burn_from_row' is not defined")):
        orvane.format_burn_snapshot([row(1)], TS)


BURNS = [
    0.18, 0, 0.0, -0.0, 1e-05, 0.00005, 0.99995, 0.03125, 0.09375, 1e300, -2.5,
    float("nan"), float("inf"), float("-inf"), 5, -7, 2**53, 2**53 + 1, -(2**53) - 1, 10**30,
    True, False, None, [], [0], {"a": 1},
    "", "0", "0.0", "-0", "0.5", " 0.25\n", "1e400", "-1e400", "nan", "-NaN", "Infinity", "+inf",
    " 1_0 ", "abc", "0x10", "1.5.2", " ", "\t\x0b", "1\x00", "\u0661", "\u00a01", "0.18\u00a0",
]


def outcome(fn, *args):
    try:
        return fn(*args)
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return type(exc), str(exc)


def snapshot_through_calls(rows):
    """The snapshot with the burn functions behind Python wrappers, so that
    every burn goes through the two calls."""
    ns = vars(orvane)
    saved = ns["format_owner_burn"], ns["owner_burn_from_row"]
    ns["format_owner_burn"] = lambda value: saved[0](value)
    ns["owner_burn_from_row"] = lambda r: saved[1](r)
    try:
        return outcome(orvane.format_burn_snapshot, rows, TS)
    finally:
        ns["format_owner_burn"], ns["owner_burn_from_row"] = saved


@pytest.mark.parametrize("decimals", [4, 0, 2, 100, 101, -1, "4", 2.0, 10**30, ...])
def test_snapshot_burns_equal_the_calls(restore_namespace, decimals):
    rows = [row(n, burn) for n, burn in enumerate(BURNS)] + [row(len(BURNS))]
    if decimals is ...:
        del restore_namespace.OWNER_BURN_DECIMALS
    else:
        restore_namespace.OWNER_BURN_DECIMALS = decimals
    assert outcome(orvane.format_burn_snapshot, rows, TS) == snapshot_through_calls(rows)


number_texts = st.one_of(
    st.floats().map(repr),
    st.integers().map(str),
    st.text(alphabet="0123456789.eE+-_ \t\ninfatyINFATY\u00a0", max_size=10),
)


@settings(max_examples=300, deadline=None)
@given(
    burns=st.lists(
        st.one_of(
            st.none(),
            st.floats(),
            st.integers(min_value=-(2**60), max_value=2**60),
            st.booleans(),
            number_texts,
        ),
        max_size=20,
    )
)
def test_snapshot_number_burns_equal_the_calls(burns):
    rows = [row(n, burn) for n, burn in enumerate(burns)]
    assert orvane.format_burn_snapshot(rows, TS) == snapshot_through_calls(rows)


def test_snapshot_calls_a_sibling_bound_in_their_place(restore_namespace):
    restore_namespace.owner_burn_from_row = orvane.format_owner_burn
    with pytest.raises(TypeError, match=whole("Argument 'value' has incorrect type (expected str, got dict)")):
        orvane.format_burn_snapshot([row(1, 0.5)], TS)


# ---- chunking ------------------------------------------------------------------------------


def chunk_reference(text, max_len=3900):
    """The cutting rule written out step by step, joins and all."""
    if len(text) <= max_len:
        return [text]
    lines = text.split("\n")
    header = lines[:3]
    if len(lines) > 3 and lines[3] != "":
        body = lines[3:]  # a fourth line that is not the empty separator is kept
    else:
        body = lines[4:]
    chunks = []
    current = header + ([""] if body else [])
    for line in body:
        candidate = "\n".join(current + [line])
        if len(candidate) > max_len and len(current) > len(header) + 1:
            chunks.append("\n".join(current))
            current = header + ["", line]
        else:
            current.append(line)
    chunks.append("\n".join(current))
    return chunks


@pytest.mark.parametrize(
    "text, max_len, expected",
    [
        ("abcd", 4, ["abcd"]),
        ("", 3900, [""]),
        ("", -1, [""]),
        ("abcde", 4, ["abcde"]),
        ("ab\ncd", 2, ["ab\ncd"]),
        ("a\nb\ncdef", 3, ["a\nb\ncdef"]),
        ("a\nb\nc\n", 3, ["a\nb\nc"]),
        # A non-empty fourth line is a body line, not a separator to drop.
        ("a\nb\nc\nd", 3, ["a\nb\nc\n\nd"]),
        ("A\nB\nC\n\nx1\nx2\nx3", 12, ["A\nB\nC\n\nx1\nx2", "A\nB\nC\n\nx3"]),
        ("A\nB\nC\n\nx1\nx2\nx3", 15, ["A\nB\nC\n\nx1\nx2\nx3"]),
        ("A\nB\nC\n\nx1\nx2\nx3", 14, ["A\nB\nC\n\nx1\nx2", "A\nB\nC\n\nx3"]),
        # An over-long line gets a chunk of its own and is never cut.
        ("H\nH\nH\n\nx\nyyyyyyyyyyyy\nz", 10, ["H\nH\nH\n\nx", "H\nH\nH\n\nyyyyyyyyyyyy", "H\nH\nH\n\nz"]),
        # A limit below the header's own length: one body line per chunk.
        ("head\nhead\nhead\n\n1\n2", 3, ["head\nhead\nhead\n\n1", "head\nhead\nhead\n\n2"]),
        # Empty body lines stay, each costing its line break.
        ("h\nh\nh\n\na\n\n\nb", 11, ["h\nh\nh\n\na\n\n", "h\nh\nh\n\nb"]),
        # Limits beyond any machine integer.
        ("x\ny\nz\n\n1\n2", -(10**40), ["x\ny\nz\n\n1", "x\ny\nz\n\n2"]),
        ("x\ny\nz\n\n1\n2", 10**40, ["x\ny\nz\n\n1\n2"]),
        # Lengths are code points: "→" and "🔥" count one each.
        (
            f"{ARROW}\n\U0001f525\nc\n\n\u00e9\u00e9\nzz",
            10,
            [f"{ARROW}\n\U0001f525\nc\n\n\u00e9\u00e9", f"{ARROW}\n\U0001f525\nc\n\nzz"],
        ),
        # "\r" stays part of its line, so this fourth line is not empty.
        ("\r\n\r\n\r\n\r\na", 1, ["\r\n\r\n\r\n\n\r", "\r\n\r\n\r\n\na"]),
    ],
)
def test_chunk_cases(text, max_len, expected):
    chunks = orvane._chunk_text(text, max_len)
    assert chunks == expected
    assert chunks == chunk_reference(text, max_len)


def test_chunk_limit_conversions():
    text = "a\nb\nc\n\n1\n2"
    assert orvane._chunk_text(text, 2.5) == orvane._chunk_text(text, 2)
    with pytest.raises(TypeError, match=whole("Argument 'max_len' has incorrect type (expected int, got str)")):
        orvane._chunk_text(text, "2")
    assert orvane._chunk_text("x" * 3900) == ["x" * 3900]
    assert orvane._chunk_text("x" * 3901) == ["x" * 3901]


lines_strategy = st.lists(st.text(alphabet="ab\u00e9\u2192\U0001f525\r ", max_size=12), min_size=0, max_size=25)


@settings(max_examples=400, deadline=None)
@given(lines=lines_strategy, max_len=st.integers(min_value=-5, max_value=60))
def test_chunk_matches_the_rule(lines, max_len):
    text = "\n".join(lines)
    chunks = orvane._chunk_text(text, max_len)
    assert chunks == chunk_reference(text, max_len)


def test_alert_lines_are_never_lost():
    changes = [(str(n), "0.1", "0.2") for n in range(400)]
    alert = orvane.format_burn_alert(changes, TS)
    chunks = orvane._chunk_text(alert, 1000)
    assert len(chunks) > 1
    body = [line for chunk in chunks for line in chunk.split("\n")[4:]]
    assert body == alert.split("\n")[3:]
    assert all(chunk.startswith(f"Owner burn rate changed\n{TS} UTC\n\n\nSN") for chunk in chunks)


def test_snapshot_chunks_keep_header_and_every_subnet_once():
    rows = [row(n, n / 1000) for n in range(1024)]
    text = orvane.format_burn_snapshot(rows, TS)
    chunks = orvane._chunk_text(text)
    assert len(chunks) > 1
    header = text.split("\n")[:4]
    seen = []
    for chunk in chunks:
        lines = chunk.split("\n")
        assert lines[:4] == header
        assert len(chunk) <= 3900
        seen += lines[4:]
    assert seen == subnet_lines(text)


# ---- one post --------------------------------------------------------------------------------


@pytest.mark.parametrize("token, chat_id", [("", CHAT), (TOKEN, ""), ("", "")])
def test_send_not_configured_makes_no_request(telegram, token, chat_id):
    assert orvane.send_burn_telegram("hello", token, chat_id) == (False, "burn telegram not configured")
    assert telegram.posts == [] and telegram.timeouts == []


def test_send_wire_form(telegram):
    text = f"a&b=c+d e\nSN1: 0.1 {ARROW} 0.2%"
    assert orvane.send_burn_telegram(text, TOKEN, CHAT) == (True, "")
    [post] = telegram.posts
    assert post.method == "POST"
    assert post.path == f"/bot{TOKEN}/sendMessage"
    assert post.headers["Host"] == "api.telegram.org"
    assert post.headers.get_all("Content-Type") == ["application/x-www-form-urlencoded"]
    assert post.body == (
        b"chat_id=-100200300&text=a%26b%3Dc%2Bd+e%0ASN1%3A+0.1+%E2%86%92+0.2%25&disable_web_page_preview=true"
    )
    assert post.fields == [("chat_id", CHAT), ("text", text), ("disable_web_page_preview", "true")]
    assert telegram.timeouts == [30]


@pytest.mark.parametrize(
    "token, path",
    [
        ("987:AA-bb_CC", "/bot987:AA-bb_CC/sendMessage"),
        ("1:a/b?c#d e", "/bot1:a%2Fb%3Fc%23d%20e/sendMessage"),
        ("1:x\r\nHost: evil", "/bot1:x%0D%0AHost:%20evil/sendMessage"),
        ("1:\u00e9", "/bot1:%C3%A9/sendMessage"),
    ],
)
def test_send_token_is_escaped_in_the_path(telegram, token, path):
    assert orvane.send_burn_telegram("x", token, CHAT) == (True, "")
    assert [post.path for post in telegram.posts] == [path]


LONG_JSON = json.dumps({"ok": False, "error_code": 400, "pad": "p" * 400})
HTML = "<html><body>" + "Bad gateway " * 500 + "</body></html>"


@pytest.mark.parametrize(
    "reply, expected",
    [
        (dict(json={"ok": True, "result": {"message_id": 1}}), (True, "")),
        (dict(json={"ok": False, "x": 1}), (False, "{'ok': False, 'x': 1}")),
        (dict(json={"result": {}}), (False, "{'result': {}}")),
        (dict(status=400, json={"ok": False, "description": "Bad Request: chat not found"}),
         (False, "Bad Request: chat not found")),
        (dict(status=403, json={"ok": False, "description": 42}), (False, 42)),
        (dict(status=400, body=LONG_JSON.encode()), (False, LONG_JSON[:300])),
        (dict(status=400, json={"ok": False, "description": ""}), (False, '{"ok": false, "description": ""}')),
        (dict(status=502, body=HTML.encode(), content_type="text/html"), (False, HTML)),
        (dict(status=403, body=b""), (False, "HTTP Error 403: Forbidden")),
        (dict(status=500, body=f"d\u00e9j\u00e0 {ARROW}".encode()), (False, f"d\u00e9j\u00e0 {ARROW}")),
    ],
)
def test_send_outcomes(telegram, reply, expected):
    telegram.reply(**reply)
    result = orvane.send_burn_telegram("hi", TOKEN, CHAT)
    assert result == expected and type(result[0]) is bool
    assert len(telegram.posts) == 1


@pytest.mark.parametrize(
    "reply, error",
    [
        (dict(body=b"\xff\xfe"), UnicodeDecodeError),
        (dict(body=b"<html>ok</html>"), json.JSONDecodeError),
        (dict(json=[1, 2]), AttributeError),
        (dict(status=400, json=["no", "object"]), AttributeError),
        (dict(status=400, body=b"\xff"), UnicodeDecodeError),
    ],
)
def test_send_failures_that_propagate(telegram, reply, error):
    telegram.reply(**reply)
    with pytest.raises(error) as info:
        orvane.send_burn_telegram("hi", TOKEN, CHAT)
    assert "bittensor_orvane.orvane.send_burn_telegram" in entry_names(info.value)
    if reply.get("status") == 400:
        assert isinstance(info.value.__context__, urllib.error.HTTPError)


def test_send_failure_in_refusal_is_chained_to_the_refusal(telegram):
    telegram.reply(status=400, json=["no", "object"])
    try:
        raise LookupError("the caller's own")
    except LookupError:
        with pytest.raises(AttributeError) as info:
            orvane.send_burn_telegram("hi", TOKEN, CHAT)
    context = info.value.__context__
    assert isinstance(context, urllib.error.HTTPError) and context.code == 400
    assert isinstance(context.__context__, LookupError)


def test_send_refused_connection(telegram):
    telegram.refuse_connections()
    ok, err = orvane.send_burn_telegram("hi", TOKEN, CHAT)
    assert ok is False and err.startswith("<urlopen error [Errno") and "refused" in err


def test_send_time_out(telegram):
    telegram.socket_timeout = 0.2
    telegram.reply(delay=1.0)
    assert orvane.send_burn_telegram("hi", TOKEN, CHAT) == (False, "timed out")
    assert telegram.timeouts == [30]


class FakeResponse:
    def __init__(self, body, log):
        self.body, self.log = body, log

    def __enter__(self):
        self.log.append("enter")
        return self

    def __exit__(self, *exc_info):
        self.log.append(("exit", exc_info[0]))

    def read(self):
        return self.body


def fake_urllib(urlopen, **parse):
    parse = {"quote": urllib.parse.quote, "urlencode": urllib.parse.urlencode} | parse
    return types.SimpleNamespace(
        parse=types.SimpleNamespace(**parse),
        request=types.SimpleNamespace(Request=urllib.request.Request, urlopen=urlopen),
        error=urllib.error,
    )


@pytest.mark.parametrize("body, error", [(b'{"ok": true}', None), (b"nope", json.JSONDecodeError)])
def test_send_uses_the_namespace_urllib_and_closes_the_response(restore_namespace, body, error):
    log = []
    encoded = []

    def urlopen(req, timeout):
        log.append((req.get_method(), req.full_url, req.data, req.header_items(), timeout))
        return FakeResponse(body, log)

    def urlencode(fields):
        encoded.append(fields)
        return urllib.parse.urlencode(fields)

    restore_namespace.urllib = fake_urllib(urlopen, urlencode=urlencode)
    if error is None:
        assert orvane.send_burn_telegram("t", "1:a", "9") == (True, "")
    else:
        with pytest.raises(error):
            orvane.send_burn_telegram("t", "1:a", "9")
    assert encoded == [{"chat_id": "9", "text": "t", "disable_web_page_preview": "true"}]
    assert list(encoded[0]) == ["chat_id", "text", "disable_web_page_preview"]
    assert log == [
        ("POST", "https://api.telegram.org/bot1:a/sendMessage",
         b"chat_id=9&text=t&disable_web_page_preview=true",
         [("Content-type", "application/x-www-form-urlencoded")], 30),
        "enter",
        ("exit", error),
    ]


def test_send_payload_unbound_when_exit_swallows(restore_namespace):
    class Swallowing(FakeResponse):
        def __exit__(self, *exc_info):
            return True

    restore_namespace.urllib = fake_urllib(lambda req, timeout: Swallowing(b"nope", []))
    unbound = "cannot access local variable 'payload' where it is not associated with a value"
    with pytest.raises(UnboundLocalError, match=whole(unbound)):
        orvane.send_burn_telegram("t", "1:a", "9")


def test_send_lets_other_exceptions_through(restore_namespace):
    def urlopen(req, timeout):
        raise KeyError("boom")

    restore_namespace.urllib = fake_urllib(urlopen)
    with pytest.raises(KeyError):
        orvane.send_burn_telegram("t", "1:a", "9")

    def urlopen_os(req, timeout):
        raise FileNotFoundError(2, "gone")

    restore_namespace.urllib = fake_urllib(urlopen_os)
    assert orvane.send_burn_telegram("t", "1:a", "9") == (False, "[Errno 2] gone")


# ---- multi-part send -------------------------------------------------------------------------


class SleepRecorder:
    """Stands in for the module's `time`: records each pause with the number of
    posts the server had received by then."""

    def __init__(self, server=None):
        self.server = server
        self.pauses = []

    def sleep(self, seconds):
        self.pauses.append((seconds, len(self.server.posts) if self.server else None))


def report(n_lines, width=40):
    head = ["Subnet owner burn rates (startup)", f"{TS} UTC", f"{n_lines} subnets", ""]
    return "\n".join(head + [f"SN{i}: " + "9" * width for i in range(n_lines)])


def test_multi_single_message_is_sent_as_is(telegram, restore_namespace):
    clock = restore_namespace.time = SleepRecorder(telegram)
    text = report(3)
    assert orvane.send_burn_telegram_messages(text, TOKEN, CHAT) == (True, "")
    assert telegram.texts == [text]
    assert clock.pauses == []


@pytest.mark.parametrize("n_parts", [3, 12])
def test_multi_numbers_parts_and_pauses_between_them(telegram, restore_namespace, n_parts):
    clock = restore_namespace.time = SleepRecorder(telegram)
    text = report(n_parts, width=3000)  # one subnet line per chunk
    chunks = orvane._chunk_text(text)
    assert len(chunks) == n_parts
    assert orvane.send_burn_telegram_messages(text, TOKEN, CHAT) == (True, "")
    assert telegram.texts == [f"({i}/{n_parts})\n{chunk}" for i, chunk in enumerate(chunks, start=1)]
    assert clock.pauses == [(0.4, i) for i in range(1, n_parts)]


def test_multi_prefix_adds_its_line(restore_namespace):
    header = "title\nstamp\ncount\n"
    line = "x" * (3900 - len(header) - 1)
    first, _ = orvane._chunk_text(header + "\n" + line + "\n" + line)
    assert len(first) == 3900
    sent = []
    restore_namespace.send_burn_telegram = lambda body, token, chat: sent.append(body) or (True, "")
    restore_namespace.time = SleepRecorder()
    orvane.send_burn_telegram_messages(header + "\n" + line + "\n" + line, TOKEN, CHAT)
    assert sent[0] == "(1/2)\n" + first and len(sent[0]) == 3906


def test_multi_stops_at_the_first_failure(telegram, restore_namespace):
    clock = restore_namespace.time = SleepRecorder(telegram)
    telegram.reply()
    telegram.reply(status=400, json={"ok": False, "description": "Too Many Requests: retry after 5"})
    result = orvane.send_burn_telegram_messages(report(3, width=3000), TOKEN, CHAT)
    assert result == (False, "Too Many Requests: retry after 5")
    assert [post.form["text"][:6] for post in telegram.posts] == ["(1/3)\n", "(2/3)\n"]
    assert clock.pauses == [(0.4, 1)]


def test_multi_not_configured_is_one_call(telegram, restore_namespace):
    clock = restore_namespace.time = SleepRecorder(telegram)
    calls = []
    real = orvane.send_burn_telegram
    restore_namespace.send_burn_telegram = lambda *a: calls.append(a) or real(*a)
    assert orvane.send_burn_telegram_messages(report(3, width=3000), "", CHAT) == (
        False,
        "burn telegram not configured",
    )
    assert len(calls) == 1 and calls[0][0].startswith("(1/3)\n")
    assert telegram.posts == [] and clock.pauses == []


def test_multi_looks_up_helpers_at_call_time(restore_namespace):
    seen = []
    restore_namespace._chunk_text = lambda *a, **k: seen.append((a, k)) or ["p", "q"]
    restore_namespace.send_burn_telegram = lambda body, token, chat: seen.append(body) or (1, None)
    clock = restore_namespace.time = SleepRecorder()
    assert orvane.send_burn_telegram_messages("whole", "t", "c") == (True, "")
    assert seen == [(("whole",), {}), "(1/2)\np", "(2/2)\nq"]
    assert clock.pauses == [(0.4, None)]


@pytest.mark.parametrize(
    "result, error",
    [((True,), ValueError), ((True, "", 1), ValueError), (None, TypeError)],
)
def test_multi_send_results_must_be_pairs(restore_namespace, result, error):
    restore_namespace.send_burn_telegram = lambda *a: result
    with pytest.raises(error):
        orvane.send_burn_telegram_messages("x", "t", "c")


def test_multi_exceptions_propagate_after_earlier_parts(restore_namespace):
    sent = []

    def send(body, token, chat):
        sent.append(body)
        if len(sent) == 2:
            raise ConnectionResetError("reset")
        return True, ""

    restore_namespace.send_burn_telegram = send
    restore_namespace.time = SleepRecorder()
    with pytest.raises(ConnectionResetError):
        orvane.send_burn_telegram_messages(report(3, width=3000), "t", "c")
    assert len(sent) == 2


# ---- references ----------------------------------------------------------------------------------


def assert_no_leaks_settled(fn, *args, attempts=3, **kwargs):
    """assert_no_leaks, measured again when it fails: the interpreter's own
    caches (type attribute cache, traceback machinery) keep a bounded number of
    objects made by a call until they are full, which can show as a few dozen
    blocks in one round. A real leak grows in every round."""
    for attempt in range(attempts):
        try:
            assert_no_leaks(fn, *args, **kwargs)
            return
        except AssertionError:
            if attempt == attempts - 1:
                raise


ROWS = [row(n, f"0.{n}") for n in range(40, 0, -1)] + [row(burn="0.5")]
NUMBER_ROWS = [row(n, n / 7) for n in range(40, 0, -1)] + [row(-1), row(-2, 0)]
CHANGES = [(n if n % 2 else str(n), "0.1", "0.25") for n in range(30)]
class StrSub(str):
    pass


# Burns shown directly (numbers, texts that are none) and through the call (a
# str subclass, which the call refuses).
MIXED_CHANGES = [tuple(map(fresh, change)) for change in
                 [("1", "0.30000000000000004", "n/a"), ("2", "1e400", "-nan"), ("3", "1e308", "x y")]]


@pytest.mark.parametrize(
    "fn, args, raises",
    [
        (orvane.format_burn_alert, (CHANGES, TS), None),
        (orvane.format_burn_alert, ([("1", "2", "3"), ("1", "2")], TS), ValueError),
        (orvane.format_burn_alert, (MIXED_CHANGES, TS), None),
        (orvane.format_burn_alert, (MIXED_CHANGES + [("4", "0.5", StrSub("0.5"))], TS), TypeError),
        (orvane.format_burn_snapshot, (ROWS, TS), None),
        (orvane.format_burn_snapshot, (NUMBER_ROWS, TS), None),
        (orvane.format_burn_snapshot, ([row(10**30), row(2)], TS), None),
        (orvane.format_burn_snapshot, ([row(1), row(None)], TS), TypeError),
        (orvane._chunk_text, (report(200), 500), None),
        (orvane._chunk_text, (f"{ARROW}\n" * 50, 20), None),
        (orvane.send_burn_telegram, ("x", "", CHAT), None),
    ],
)
@pytest.mark.leakcheck
def test_no_leaks_offline(fn, args, raises):
    gc.collect()  # garbage of earlier tests would show as a change in reference counts
    assert_no_leaks_settled(fn, *args, raises=raises)


def fake_exchange(outcome):
    """A stand-in for urlopen that answers without a network: a reply body for a
    successful status, (status, body) for an error status, or an exception type
    and its arguments to raise."""

    def urlopen(req, timeout):
        if isinstance(outcome, bytes):
            return FakeResponse(outcome, [])
        if isinstance(outcome[0], int):
            status, body = outcome
            raise urllib.error.HTTPError(req.full_url, status, "Bad Request", {}, io.BytesIO(body))
        error, *args = outcome
        raise error(*args)

    return urlopen


@pytest.mark.parametrize(
    "outcome, raises",
    [
        (b'{"ok": true}', None),
        (b'{"ok": false}', None),
        (b"not json", json.JSONDecodeError),
        (b"[1]", AttributeError),
        ((400, b'{"description": "nope"}'), None),
        ((400, b'{"description": ""}'), None),
        ((400, b"<html/>"), None),
        ((403, b""), None),
        ((400, b"[1]"), AttributeError),
        ((400, b"\xff"), UnicodeDecodeError),
        ((ConnectionRefusedError, 111, "Connection refused"), None),
        ((KeyError, "boom"), KeyError),
    ],
)
@pytest.mark.leakcheck
def test_no_leaks_send_paths(restore_namespace, outcome, raises):
    # The exchange is faked so that only this module's code runs between the
    # measurements; the loopback test below covers the real one.
    restore_namespace.urllib = fake_urllib(fake_exchange(outcome))
    gc.collect()
    assert_no_leaks_settled(orvane.send_burn_telegram, "text \u2192", TOKEN, CHAT, raises=raises)


@pytest.mark.parametrize("reply", [dict(), dict(status=400, json={"ok": False, "description": "nope"})])
@pytest.mark.leakcheck
def test_no_leaks_real_exchange(telegram, reply):
    telegram.record = False

    def post():
        telegram.reply(**reply)
        result = orvane.send_burn_telegram("text \u2192", TOKEN, CHAT)
        # The server thread's own objects for this request are gone only once
        # it is done with it, which may be after the reply arrived.
        telegram.settle()
        return result

    assert_no_leaks(post, repeat=500, warmup=100)


@pytest.mark.leakcheck
def test_no_leaks_multi_part(restore_namespace):
    restore_namespace.urllib = fake_urllib(fake_exchange(b'{"ok": true}'))
    restore_namespace.time = types.SimpleNamespace(sleep=lambda seconds: None)
    assert_no_leaks_settled(orvane.send_burn_telegram_messages, report(3, width=3000), TOKEN, CHAT)
    restore_namespace.urllib = fake_urllib(fake_exchange((400, b'{"description": "no"}')))
    assert_no_leaks_settled(orvane.send_burn_telegram_messages, report(3, width=3000), TOKEN, CHAT)
