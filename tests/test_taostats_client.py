"""The taostats client against loopback servers: settings from the environment,
the JSON GET and its result shapes, rate-limit retries and the subnet listing."""

import sys
import types
import urllib.error
import urllib.parse
import urllib.request

import pytest

from bittensor_orvane import orvane
from leakcheck import assert_no_leaks
from taostats_server import (  # noqa: F401  (fixtures)
    Reply,
    refused_origin,
    scripted_server,
    sleep_recorder,
    taostats_server,
)
from whole_text import whole

DEFAULT_ORIGIN = "https://api.taostats.io"
DEFAULT_UA = (
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36"
)
ACCEPT = "application/json, text/plain, */*"
ACCEPT_LANGUAGE = "en-US,en;q=0.9"
LISTING = "/api/subnet/latest/v1"


def expected_sleeps(n):
    """The first n delays, by the same double arithmetic the schedule uses."""
    out, delay = [], 2.0
    for _ in range(n):
        out.append(delay)
        delay = min(delay * 1.8, 120.0)
    return out


def refusal(n):
    return Reply.text(f"Rate Limited #{n}", status=429)


# ---- settings ----------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, DEFAULT_ORIGIN),
        ("http://127.0.0.1:9", "http://127.0.0.1:9"),
        ("http://127.0.0.1:9//", "http://127.0.0.1:9"),
        ("http://h/api/v2/", "http://h/api/v2"),
        ("http://h/ ", "http://h/ "),
        ("///", ""),
        ("", ""),
    ],
)
def test_api_base(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TAOSTATS_API_BASE", raising=False)
    else:
        monkeypatch.setenv("TAOSTATS_API_BASE", value)
    assert orvane.api_base() == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        ("", None),
        (" \t\n", None),
        ("\u3000\u2003", None),
        ("  tao-key \n", "tao-key"),
        ("\tkey with space\r\n", "key with space"),
    ],
)
def test_taostats_auth(monkeypatch, value, expected):
    if value is None:
        monkeypatch.delenv("TAOSTATS_API_KEY", raising=False)
    else:
        monkeypatch.setenv("TAOSTATS_API_KEY", value)
    assert orvane.taostats_auth() == expected


@pytest.mark.parametrize("ua, expected", [(None, DEFAULT_UA), ("", ""), (" bot/1 ", " bot/1 ")])
def test_request_headers(monkeypatch, ua, expected):
    if ua is None:
        monkeypatch.delenv("TAOSTATS_USER_AGENT", raising=False)
    else:
        monkeypatch.setenv("TAOSTATS_USER_AGENT", ua)
    first = orvane.request_headers("K")
    assert list(first.items()) == [
        ("Authorization", "K"),
        ("User-Agent", expected),
        ("Accept", ACCEPT),
        ("Accept-Language", ACCEPT_LANGUAGE),
    ]
    second = orvane.request_headers("K")
    assert second == first and second is not first


def test_settings_read_afresh_through_namespace_os(monkeypatch, restore_namespace):
    monkeypatch.setenv("TAOSTATS_API_BASE", "http://one/")
    assert orvane.api_base() == "http://one"
    monkeypatch.setenv("TAOSTATS_API_BASE", "http://two/")
    assert orvane.api_base() == "http://two"

    restore_namespace.os = types.SimpleNamespace(
        environ={"TAOSTATS_API_KEY": " k ", "TAOSTATS_API_BASE": "x/", "TAOSTATS_USER_AGENT": "ua"}
    )
    assert orvane.taostats_auth() == "k"
    assert orvane.api_base() == "x"
    assert orvane.request_headers("a")["User-Agent"] == "ua"


# ---- the request on the wire -----------------------------------------------------


def test_request_on_the_wire(taostats_server):
    taostats_server.script(Reply.json({"ok": True}))
    assert orvane.http_get_json(LISTING, {"limit": 1024, "order": "netuid_asc"}, "KEY") == {
        "ok": True
    }
    [req] = taostats_server.requests
    assert (req.method, req.path, req.query, req.body) == (
        "GET",
        LISTING,
        "limit=1024&order=netuid_asc",
        b"",
    )
    # The four headers in their order; the rest is http.client's transport.
    assert list(req.headers) == [
        ("Accept-Encoding", "identity"),
        ("Authorization", "KEY"),
        ("Host", f"127.0.0.1:{taostats_server.port}"),
        ("User-Agent", DEFAULT_UA),
        ("Accept", ACCEPT),
        ("Accept-Language", ACCEPT_LANGUAGE),
        ("Connection", "close"),
    ]


@pytest.mark.parametrize(
    "params, query, decoded",
    [
        ({}, "", []),
        ({"a": None, "b": ""}, "", []),
        (
            {"a": 0, "b": False, "c": None, "d": "", "e": 1.5, "f": 0.00001},
            "a=0&b=False&e=1.5&f=1e-05",
            [("a", "0"), ("b", "False"), ("e", "1.5"), ("f", "1e-05")],
        ),
        ({"q": "a&b=c"}, "q=a%26b%3Dc", [("q", "a&b=c")]),
        ({"k y": "é/#?+"}, "k%20y=%C3%A9%2F%23%3F%2B", [("k y", "é/#?+")]),
        ({3: "x", "t": True}, "3=x&t=True", [("3", "x"), ("t", "True")]),
    ],
)
def test_query_text(taostats_server, params, query, decoded):
    taostats_server.script(Reply.json({}))
    orvane.http_get_json("/p/q", params, "KEY")
    [req] = taostats_server.requests
    # No "?" at all when nothing is left, and the path is not touched.
    assert (req.path, req.query, req.params) == ("/p/q", query, decoded)


class Swapping:
    """A params value whose comparison with "" swaps the key ``out`` of the
    dict it sits in for the key ``into`` (or only adds ``into``)."""

    def __init__(self, out, into):
        self.out, self.into, self.params = out, into, None

    def __ne__(self, other):
        if self.out is not None:
            del self.params[self.out]
        self.params[self.into] = "in"
        return True

    def __str__(self):
        return "swapping"


def swapping_params(entries):
    params = dict(entries)
    for value in params.values():
        if isinstance(value, Swapping):
            value.params = params
    return params


def walked_by_the_interpreter(entries):
    """The kept (key, value) texts as a loop over params.items() gives them,
    or the RuntimeError it raises."""
    params = swapping_params([(k, Swapping(*v) if isinstance(v, tuple) else v) for k, v in entries])
    try:
        return [(format(k), format(v)) for k, v in params.items() if v is not None and v != ""]
    except RuntimeError as exc:
        return exc


@pytest.mark.parametrize("entries", [
    [("a", "1"), ("b", ("a", "c"))],  # swaps out a key already passed
    [("a", ("b", "c")), ("b", "2")],  # swaps out a key still to come
    [("a", "1"), ("b", (None, "c"))],  # adds a key
    [("a", ("a", "c")), ("b", "2"), ("d", "3")],  # swaps out its own key
])
def test_params_changed_by_a_comparison_are_walked_as_iteration_walks_them(taostats_server, entries):
    expected = walked_by_the_interpreter(entries)
    taostats_server.default = Reply.json({})
    params = swapping_params([(k, Swapping(*v) if isinstance(v, tuple) else v) for k, v in entries])
    if isinstance(expected, RuntimeError):
        with pytest.raises(RuntimeError) as exc_info:
            orvane.http_get_json("/p", params, "KEY")
        assert str(exc_info.value) == str(expected)
        assert taostats_server.requests == []
    else:
        orvane.http_get_json("/p", params, "KEY")
        [req] = taostats_server.requests
        assert req.params == expected


def test_base_with_trailing_slashes_and_path_appended_verbatim(taostats_server, monkeypatch):
    monkeypatch.setenv("TAOSTATS_API_BASE", taostats_server.origin + "///")
    taostats_server.script(Reply.json({}), Reply.json({}))
    orvane.http_get_json("/a/b", {}, "K")
    orvane.http_get_json("/a%20b//c", {}, "K")
    assert [r.path for r in taostats_server.requests] == ["/a/b", "/a%20b//c"]


def test_redirect_does_not_carry_the_key(taostats_server, scripted_server):
    elsewhere = scripted_server()
    elsewhere.script(Reply.json({"moved": True}))
    taostats_server.script(Reply.redirect(elsewhere.url("/new?x=1")))

    assert orvane.http_get_json("/old", {"a": 1}, "SECRET") == {"moved": True}

    [asked] = taostats_server.requests
    [followed] = elsewhere.requests
    assert asked.header("Authorization") == "SECRET"
    assert (followed.path, followed.query) == ("/new", "x=1")
    assert "Authorization" not in followed.header_names
    assert [followed.header(h) for h in ("User-Agent", "Accept", "Accept-Language")] == [
        DEFAULT_UA,
        ACCEPT,
        ACCEPT_LANGUAGE,
    ]


# ---- result shapes -------------------------------------------------------------

LONG_PAGE = "<html>" + "x" * 1200 + "</html>"
NOT_JSON = "<!doctype html>" + "é" * 2000


@pytest.mark.parametrize(
    "reply, expected",
    [
        (Reply.json({"b": 1, "a": [1, "é"]}), {"b": 1, "a": [1, "é"]}),
        (Reply.json(None), None),
        (
            Reply.text("Rate Limited", status=429),
            {"status_code": 429, "message": "Rate Limited", "http_status": 429},
        ),
        (
            Reply.text(LONG_PAGE, status=404),
            {"status_code": 404, "message": LONG_PAGE, "http_status": 404},
        ),
        (
            Reply(503),
            {"status_code": 503, "message": "Service Unavailable", "http_status": 503},
        ),
        (
            Reply(500, reason="Upstream Gone"),
            {"status_code": 500, "message": "Upstream Gone", "http_status": 500},
        ),
        (
            Reply.json({"detail": "bad key"}, status=401),
            {"detail": "bad key", "http_status": 401},
        ),
        (
            Reply.json({"http_status": "old", "detail": "x"}, status=403),
            {"http_status": 403, "detail": "x"},
        ),
        (
            Reply(200, b""),
            {"parse_error": "Expecting value: line 1 column 1 (char 0)", "raw": ""},
        ),
        (
            Reply.text(NOT_JSON),
            {"parse_error": "Expecting value: line 1 column 1 (char 0)", "raw": NOT_JSON[:500]},
        ),
        (
            Reply.text('{"a": 1} trailing'),
            {"parse_error": "Extra data: line 1 column 10 (char 9)", "raw": '{"a": 1} trailing'},
        ),
    ],
)
def test_result_shapes(taostats_server, reply, expected):
    taostats_server.script(reply)
    result = orvane.http_get_json("/r", {}, "K")
    assert result == expected
    if isinstance(expected, dict):
        assert list(result) == list(expected)  # member order too


@pytest.mark.parametrize(
    "reply, exc, message",
    [
        (Reply.json([1, 2]), TypeError, "Expected dict, got list"),
        (Reply.json("s"), TypeError, "Expected dict, got str"),
        (Reply.json(3.5), TypeError, "Expected dict, got float"),
        (Reply.json(True), TypeError, "Expected dict, got bool"),
        (Reply.json([], status=400), TypeError, "list indices must be integers or slices, not str"),
        (Reply.json(None, status=400), TypeError, "'NoneType' object does not support item assignment"),
        (Reply(200, b'{"a": "\xff"}'), UnicodeDecodeError,
         "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"),
        (Reply(500, b"\xc3("), UnicodeDecodeError,
         "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"),
    ],
)
def test_unexpected_replies_raise(taostats_server, reply, exc, message):
    taostats_server.script(reply)
    with pytest.raises(exc, match=whole(message)) as info:
        orvane.http_get_json("/r", {}, "K")
    assert "bittensor_orvane.orvane.http_get_json" in [e.name for e in info.traceback]


def test_http_error_failures_chain_to_the_http_error(taostats_server):
    taostats_server.script(Reply.json([], status=400))
    with pytest.raises(TypeError) as info:
        orvane.http_get_json("/r", {}, "K")
    assert isinstance(info.value.__context__, urllib.error.HTTPError)
    assert info.value.__context__.code == 400


def test_transport_failures_propagate(monkeypatch):
    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    with pytest.raises(urllib.error.URLError):
        orvane.http_get_json("/r", {}, "K")
    monkeypatch.setenv("TAOSTATS_API_BASE", "")
    with pytest.raises(ValueError, match=whole("unknown url type: '/r'")):
        orvane.http_get_json("/r", {}, "K")


@pytest.fixture
def opened(restore_namespace):
    """Routes the module's urlopen through a wrapper that keeps every response
    (and the time-out it was given) for inspection."""
    seen = []

    def urlopen(req, **kwargs):
        resp = urllib.request.urlopen(req, **kwargs)
        seen.append((resp, kwargs))
        return resp

    restore_namespace.urllib = types.SimpleNamespace(
        request=types.SimpleNamespace(Request=urllib.request.Request, urlopen=urlopen),
        error=urllib.error,
        parse=urllib.parse,
    )
    return seen


@pytest.mark.parametrize(
    "reply, raises",
    [
        (Reply.json({"a": 1}), None),
        (Reply(200, b"\xff\xfe"), UnicodeDecodeError),
        (Reply(200, b'{"a": 1', content_length=100), Exception),  # cut short: IncompleteRead
    ],
)
def test_response_closed_on_every_path(taostats_server, opened, reply, raises):
    taostats_server.script(reply)
    if raises is None:
        orvane.http_get_json("/r", {}, "K")
    else:
        with pytest.raises(raises):
            orvane.http_get_json("/r", {}, "K")
    [(resp, kwargs)] = opened
    assert kwargs == {"timeout": 60}
    assert resp.closed


def test_with_statement_semantics_for_a_host_urlopen(taostats_server, restore_namespace):
    """A response object that is not a context manager fails as `with` does;
    one whose __exit__ swallows the read error leaves the body unbound."""

    class NoContext:
        def read(self):
            return b"{}"

    class Swallowing:
        exits = []

        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            self.exits.append(exc_info[0])
            return True

        def read(self):
            raise OSError("boom")

    replies = iter([NoContext(), Swallowing()])
    restore_namespace.urllib = types.SimpleNamespace(
        request=types.SimpleNamespace(
            Request=urllib.request.Request, urlopen=lambda req, timeout: next(replies)
        ),
        error=urllib.error,
        parse=urllib.parse,
    )
    with pytest.raises(TypeError, match=whole("'NoContext' object does not support the context manager protocol")):
        orvane.http_get_json("/r", {}, "K")
    with pytest.raises(UnboundLocalError, match=whole("local variable 'body' referenced before assignment")):
        orvane.http_get_json("/r", {}, "K")
    assert Swallowing.exits == [OSError]


# ---- rate limiting ---------------------------------------------------------------


@pytest.mark.parametrize(
    "payload, limited",
    [
        ({"status_code": 429}, True),
        ({"status_code": 429.0}, True),
        ({"status_code": "429"}, False),
        ({"status_code": True}, False),
        ({"status_code": None}, False),
        ({"message": "API Rate Limited, try later"}, True),
        ({"message": "rate limited"}, False),
        ({"message": None}, False),
        ({"message": ["Rate Limited"]}, True),
        ({"http_status": 429, "message": "Too Many Requests"}, False),
        ({}, False),
    ],
)
def test_is_rate_limited(payload, limited):
    assert orvane.is_rate_limited(payload) is limited


def test_is_rate_limited_rejects_none():
    with pytest.raises(TypeError, match=whole("Argument 'payload' has incorrect type (expected dict, got NoneType)")):
        orvane.is_rate_limited(None)


@pytest.mark.parametrize(
    "replies, kwargs, requests, result",
    [
        ([Reply.json({"data": [1]})], {}, 1, {"data": [1]}),
        (
            [refusal(n) for n in range(1, 7)],
            {},
            6,
            {"status_code": 429, "message": "Rate Limited #6", "http_status": 429},
        ),
        (
            [refusal(1), Reply.json({"message": "Rate Limited"}), Reply.json({"data": 3})],
            {},
            3,
            {"data": 3},
        ),
        (
            [refusal(1)],
            {"max_retries": 1},
            1,
            {"status_code": 429, "message": "Rate Limited #1", "http_status": 429},
        ),
        (
            [refusal(n) for n in range(1, 10)],
            {"max_retries": 9},
            9,
            {"status_code": 429, "message": "Rate Limited #9", "http_status": 429},
        ),
        (
            [refusal(1), refusal(2), refusal(3)],
            {"max_retries": 3.7},
            3,
            {"status_code": 429, "message": "Rate Limited #3", "http_status": 429},
        ),
        (
            [Reply.text("oops", status=500)],
            {},
            1,
            {"status_code": 500, "message": "oops", "http_status": 500},
        ),
        (
            [Reply.json({"detail": "no"}, status=429)],  # 429 without the marks: not a refusal
            {},
            1,
            {"detail": "no", "http_status": 429},
        ),
        (
            [Reply.text("not json")],
            {},
            1,
            {"parse_error": "Expecting value: line 1 column 1 (char 0)", "raw": "not json"},
        ),
    ],
)
def test_with_retries_schedule(taostats_server, sleep_recorder, replies, kwargs, requests, result):
    taostats_server.script(*replies)
    got = orvane.with_retries("/r", {"k": "v"}, "KEY", **kwargs)
    assert got == result
    assert len(taostats_server.requests) == requests
    assert all((r.path, r.query) == ("/r", "k=v") for r in taostats_server.requests)
    assert sleep_recorder.sleeps == expected_sleeps(requests - 1)
    assert all(type(s) is float for s in sleep_recorder.sleeps)


def test_schedule_values():
    # The figures, and the cap reached on the eighth sleep.
    assert expected_sleeps(8)[:3] == [2.0, 3.6, 2.0 * 1.8 * 1.8]
    assert expected_sleeps(8)[6] == pytest.approx(68.024448)
    assert expected_sleeps(8)[7] == 120.0


@pytest.mark.parametrize("limit", [0, -1])
def test_with_retries_without_attempts(taostats_server, sleep_recorder, limit):
    with pytest.raises(UnboundLocalError, match=whole("local variable 'payload' referenced before assignment")):
        orvane.with_retries("/r", {}, "K", max_retries=limit)
    assert taostats_server.requests == [] and sleep_recorder.sleeps == []


def test_with_retries_does_not_retry_exceptions(taostats_server, sleep_recorder, monkeypatch):
    taostats_server.script(Reply.json(None))  # null: is_rate_limited rejects it
    with pytest.raises(TypeError, match=whole("Argument 'payload' has incorrect type (expected dict, got NoneType)")):
        orvane.with_retries("/r", {}, "K")
    assert len(taostats_server.requests) == 1

    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    with pytest.raises(urllib.error.URLError):
        orvane.with_retries("/r", {}, "K")
    assert sleep_recorder.sleeps == []


def test_with_retries_sleep_failure_propagates(taostats_server, sleep_recorder):
    taostats_server.script(refusal(1), refusal(2))
    sleep_recorder.raises = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        orvane.with_retries("/r", {}, "K")
    assert len(taostats_server.requests) == 1 and sleep_recorder.sleeps == [2.0]


def test_with_retries_looks_names_up_at_every_attempt(restore_namespace, sleep_recorder):
    calls = []

    def second_get(path, params, auth):
        calls.append("second")
        return {"done": True}

    def first_get(path, params, auth):
        calls.append(("first", path, params, auth))
        restore_namespace.http_get_json = second_get  # the next attempt sees this
        return {"status_code": 429}

    restore_namespace.http_get_json = first_get
    params = {"p": 1}
    assert orvane.with_retries("/x", params, "A") == {"done": True}
    assert calls == [("first", "/x", params, "A"), "second"]
    assert sleep_recorder.sleeps == [2.0]


# ---- the listing ---------------------------------------------------------------

ROWS = [{"netuid": 0, "incentive_burn": 0.0}, {"netuid": 1, "incentive_burn": "0.5"}, {"netuid": 7}]


def test_listing_rows(taostats_server):
    taostats_server.script(Reply.json({"pagination": {"total_items": 3}, "data": ROWS}))
    assert orvane.fetch_all_subnets_latest("KEY") == ROWS
    [req] = taostats_server.requests
    assert (req.path, req.query, req.header("Authorization")) == (
        LISTING,
        "limit=1024&order=netuid_asc",
        "KEY",
    )


@pytest.mark.parametrize(
    "reply, response",
    [
        (Reply.json({"data": []}), {"data": []}),
        (Reply.json({"pagination": {}}), {"pagination": {}}),
        (Reply.json({"data": None}), {"data": None}),
        (Reply.json({"data": {}}), {"data": {}}),
        (Reply.json({"data": 0}), {"data": 0}),
        (Reply.json({"data": ""}), {"data": ""}),
        (Reply.json({"detail": "bad key"}, status=401), {"detail": "bad key", "http_status": 401}),
        (
            Reply.text("<html>", status=200),
            {"parse_error": "Expecting value: line 1 column 1 (char 0)", "raw": "<html>"},
        ),
    ],
)
def test_listing_without_rows(taostats_server, reply, response):
    taostats_server.script(reply)
    result = orvane.fetch_all_subnets_latest("KEY")
    assert result == {"error": "no_subnet_rows", "response": response}
    assert list(result) == ["error", "response"]


def test_listing_rate_limited_throughout(taostats_server, sleep_recorder):
    taostats_server.script(*[refusal(n) for n in range(1, 7)])
    assert orvane.fetch_all_subnets_latest("KEY") == {
        "error": "no_subnet_rows",
        "response": {"status_code": 429, "message": "Rate Limited #6", "http_status": 429},
    }
    assert len(taostats_server.requests) == 6
    assert sleep_recorder.sleeps == expected_sleeps(5)


def test_listing_passes_other_data_on_unchanged(taostats_server):
    taostats_server.script(Reply.json({"data": {"netuid": 1}}))
    assert orvane.fetch_all_subnets_latest("KEY") == {"netuid": 1}


def test_listing_failures(taostats_server, monkeypatch):
    with pytest.raises(TypeError, match=whole("Argument 'auth' has incorrect type (expected str, got NoneType)")):
        orvane.fetch_all_subnets_latest(None)
    assert taostats_server.requests == []
    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    with pytest.raises(urllib.error.URLError):
        orvane.fetch_all_subnets_latest("KEY")


def test_listing_calls_with_retries_by_position(restore_namespace):
    seen = []

    def with_retries(*args, **kwargs):
        seen.append((args, kwargs))
        return {"data": ["row"]}

    restore_namespace.with_retries = with_retries
    assert orvane.fetch_all_subnets_latest("KEY") == ["row"]
    [(args, kwargs)] = seen
    assert args == (LISTING, {"limit": 1024, "order": "netuid_asc"}, "KEY") and kwargs == {}
    assert list(args[1]) == ["limit", "order"]


# ---- references --------------------------------------------------------------------

LEAK_REPEAT = 200


def fresh(text):
    """A str object of its own, so that its reference count moves only with
    the calls under test (a literal is shared with the rest of the suite)."""
    return "".join(list(text))


def settled(fn, server=None):
    """fn, then waiting for the loopback server to release the request and
    clearing the interpreter's method cache: urllib and http.server build
    attribute names afresh on every request, and that bounded cache keeps each
    one alive until its slot is reused, which would look like a leak of a few
    hundred calls of any HTTP client."""

    def call(*args, **kwargs):
        try:
            return fn(*args, **kwargs)
        finally:
            if server is not None:
                server.settle()
            sys._clear_type_cache()

    return call


@pytest.mark.parametrize(
    "reply, raises",
    [
        (Reply.json({"data": ROWS}), None),
        (Reply.text("Rate Limited", status=404), None),
        (Reply.json({"detail": 1}, status=401), None),
        (Reply.text("not json"), None),
        (Reply.json([1]), TypeError),
        (Reply.json([], status=400), TypeError),
        (Reply(200, b"\xff"), UnicodeDecodeError),
    ],
)
@pytest.mark.leakcheck
def test_http_get_json_leaks(scripted_server, monkeypatch, reply, raises):
    srv = scripted_server(default=reply, record=False)
    monkeypatch.setenv("TAOSTATS_API_BASE", srv.origin)
    params = {"a": "x&y", "n": 2}
    fn = settled(orvane.http_get_json, srv)
    path, key = fresh("/r"), fresh("K")
    assert_no_leaks(fn, path, params, key, raises=raises, repeat=LEAK_REPEAT, warmup=50)


@pytest.mark.leakcheck
def test_transport_failure_leaks(monkeypatch):
    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    fails = urllib.error.URLError
    fn = settled(orvane.http_get_json)
    path, key = fresh("/r"), fresh("K")
    assert_no_leaks(fn, path, {}, key, raises=fails, repeat=LEAK_REPEAT, warmup=50)


@pytest.mark.parametrize(
    "reply", [Reply.json({"data": ROWS}), Reply.json({"data": []}), refusal(0)]
)
@pytest.mark.leakcheck
def test_listing_leaks(scripted_server, monkeypatch, sleep_recorder, reply):
    srv = scripted_server(default=reply, record=False)
    monkeypatch.setenv("TAOSTATS_API_BASE", srv.origin)
    sleep_recorder.sleeps = _Discard()
    fn = settled(orvane.fetch_all_subnets_latest, srv)
    assert_no_leaks(fn, fresh("KEY"), repeat=LEAK_REPEAT, warmup=20)


@pytest.mark.leakcheck
def test_settings_and_rate_limit_leaks(monkeypatch):
    monkeypatch.setenv("TAOSTATS_API_KEY", " k ")
    assert_no_leaks(orvane.taostats_auth)
    assert_no_leaks(orvane.api_base)
    assert_no_leaks(orvane.request_headers, fresh("K"))
    assert_no_leaks(orvane.is_rate_limited, {"status_code": 429.0})
    assert_no_leaks(orvane.is_rate_limited, {"message": ["x"]})
    assert_no_leaks(
        orvane.with_retries, fresh("/r"), {}, fresh("K"), max_retries=0, raises=UnboundLocalError
    )


class _Discard(list):
    """A sleep log that keeps nothing, for long runs."""

    def append(self, item):
        pass
