"""Hostile inputs: arbitrary JSON values as rows, maps, changes and replies;
arbitrary texts (lone surrogates, NULs, line breaks, huge and empty ones) as
burns, netuids, paths, tokens and chat ids; dict and str subclasses at every
level. Every function returns a result of its documented shape or raises the
exception the documented behaviour gives for that input, and the secrets never
show in any exception text or log line."""

import contextlib
import errno
import http
import inspect
import json
import os
import traceback
import types
import urllib.parse

import pytest
from hypothesis import HealthCheck, assume, example, given, settings, strategies as st

from bittensor_orvane import orvane
from taostats_server import Reply, ScriptedServer
from telegram_server import TelegramServer
from whole_text import whole

ARROW = "\u2192"
MARK = "Zq7Xw"  # part of every generated secret; no text the module makes holds it
API_KEY = f"tk-{MARK}-api-key"
TOKEN = f"4242:{MARK}-bot-token"
CHAT = "-1001234"

SETTINGS = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class StrSub(str):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


# ---- strategies ---------------------------------------------------------------------

# Any code point, lone surrogates included, with the troublesome ones made common.
char = st.one_of(
    st.characters(exclude_categories=()),
    st.sampled_from(["\ud800", "\udc80", "\udfff", "\x00", "\n", "\r", "\t", " ", ARROW, "\ufeff", "\u0661", "_", "."]),
)
small_text = st.text(alphabet=char, max_size=12)
huge_text = st.builds(lambda piece, n: piece * n, st.text(alphabet=char, min_size=1, max_size=6), st.integers(20_000, 120_000))
text = st.one_of(small_text, st.just(""), huge_text)
# Huge enough for a message, and quick to send many times.
message_text = st.one_of(small_text, st.just(""), st.builds(lambda piece, n: piece * n, st.text(alphabet=char, min_size=1, max_size=4),
                                                             st.integers(1_000, 10_000)))
number_text = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.integers(-(10**30), 10**30).map(str),
    st.decimals(allow_nan=False, allow_infinity=False).map(str),
    st.sampled_from([" 0.5\n", "1_000.5", "-0", "1e400", "nan", "Infinity", "0x10", "9" * 400, "0." + "0" * 400 + "1"]),
)
exact_burn = st.one_of(number_text, text)
burn_text = st.one_of(exact_burn, st.builds(StrSub, number_text))
# Netuid texts int() reads, from a small range so that maps share some.
good_netuid = st.one_of(st.integers(0, 20).map(str), st.sampled_from([" 7 ", "+3", "0_1", "\u0661", "07", str(10**20), "-2"]))
netuid_text = st.one_of(good_netuid, st.integers(-(10**20), 10**20).map(str), small_text)

json_scalar = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True, allow_infinity=True), small_text, st.builds(StrSub, small_text)
)


def json_containers(children):
    return st.one_of(
        st.lists(children, max_size=4),
        st.dictionaries(small_text, children, max_size=4),
        st.builds(DictSub, st.dictionaries(small_text, children, max_size=3)),
        st.builds(ListSub, st.lists(children, max_size=3)),
    )


json_value = st.recursive(json_scalar, json_containers, max_leaves=12)
# JSON proper, as a reply body can carry it (no subclasses).
plain_json = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), small_text),
    lambda children: st.one_of(st.lists(children, max_size=4), st.dictionaries(small_text, children, max_size=4)),
    max_leaves=12,
)
# Well-formed values come as often as arbitrary ones, so that both the results
# and the errors get their share of examples.
any_burn = st.one_of(exact_burn, st.floats(allow_nan=True), st.integers(), st.none(), st.booleans())
good_row = st.fixed_dictionaries({"netuid": st.one_of(st.integers(-3, 300), good_netuid)}, optional={"incentive_burn": any_burn})
row = st.one_of(
    good_row,
    st.fixed_dictionaries({}, optional={"netuid": st.one_of(st.integers(-3, 300), netuid_text, json_value),
                                        "incentive_burn": st.one_of(burn_text, json_value), "name": small_text}),
    st.builds(DictSub, st.fixed_dictionaries({"netuid": st.integers(0, 9)})),
    json_value,
)
rows = st.one_of(st.lists(good_row, max_size=8), st.lists(row, max_size=8))
burn_map = st.one_of(
    st.dictionaries(good_netuid, exact_burn, max_size=8),
    st.dictionaries(good_netuid, exact_burn, max_size=8),
    st.dictionaries(netuid_text, burn_text, max_size=8),
    st.dictionaries(netuid_text, json_value, max_size=6),
    st.builds(DictSub, st.dictionaries(netuid_text, burn_text, max_size=3)),
)
# Maps over a few netuids share most of them, so that changes are found.
close_map = st.dictionaries(st.integers(0, 9).map(str), st.one_of(exact_burn, st.sampled_from(["0.5", "0.50", "0.6", "x"])), max_size=8)
map_pair = st.one_of(st.tuples(close_map, close_map), st.tuples(burn_map, burn_map))
good_change = st.tuples(good_netuid, exact_burn, exact_burn)
change = st.one_of(good_change, st.lists(burn_text, min_size=2, max_size=4), json_value)
changes = st.one_of(st.lists(good_change, max_size=6), st.lists(change, max_size=6))
threshold = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.sampled_from([0.0, 0.01, -1.0]))


# ---- plain Python statements of the documented behaviour ------------------------------


def exact(value, kind):
    if type(value) is not kind:
        raise TypeError(f"expected {kind.__name__}")


def parsed(value):
    try:
        return float(value)
    except (TypeError, ValueError):
        return None


def shown(value):
    exact(value, str)
    number = parsed(value)
    return value if number is None else format(number, ".4f")


def burn_of(row):
    exact(row, dict)
    value = row.get("incentive_burn")
    return str(value) if value else "0"


def changed(old, new, limit):
    exact(old, str)
    exact(new, str)
    a, b = parsed(old), parsed(new)
    if a is None or b is None:
        return old != new
    return abs(a - b) > limit


def diff(prev, current, limit):
    exact(prev, dict)
    exact(current, dict)
    out = []
    for netuid, new in sorted(current.items(), key=lambda item: int(item[0])):
        old = prev.get(netuid)
        if old is not None and changed(old, new, limit):
            out.append((netuid, old, new))
    return out


def alert(changes, stamp):
    lines = ["Owner burn rate changed", f"{stamp} UTC", ""]
    for netuid, old, new in changes:
        lines.append(f"SN{str(netuid)}: {shown(old)} {ARROW} {shown(new)}")
    return "\n".join(lines)


def snapshot(rows, stamp):
    lines = ["Subnet owner burn rates (startup)", f"{stamp} UTC", f"{len(rows)} subnets", ""]
    for r in sorted(rows, key=lambda r: int(r.get("netuid", 0))):
        lines.append(f"SN{str(r.get('netuid'))}: {shown(burn_of(r))}")
    return "\n".join(lines)


def rate_limited(payload):
    exact(payload, dict)
    return payload.get("status_code") == 429 or "Rate Limited" in str(payload.get("message", ""))


def outcome(fn, *args):
    """("ok", result) or ("raises", exception type)."""
    try:
        return "ok", fn(*args)
    except Exception as exc:  # noqa: BLE001 - the type is what is compared
        return "raises", type(exc)


def same_outcome(module_fn, reference_fn, *args):
    got, expected = outcome(module_fn, *args), outcome(reference_fn, *args)
    if expected[0] == "raises":
        assert got[0] == "raises" and issubclass(got[1], expected[1]), (got, expected)
    else:
        assert got[0] == "ok", got
        assert type(got[1]) is type(expected[1])
        assert json_text(got[1]) == json_text(expected[1])
    return got


def json_text(value):
    """A comparable text for values that may hold NaN (which is not equal to itself)."""
    return repr(value) if not isinstance(value, (dict, list)) else json.dumps(value, default=repr)


def exception_texts(exc):
    """The texts of an exception chain as printed (notes included), and the
    str() that the poll loop writes to the log."""
    return "".join(traceback.format_exception(exc)) + str(exc)


# ---- burn values ------------------------------------------------------------------------


@settings(max_examples=400, **SETTINGS)
@given(value=burn_text)
@example(value="1e400")
@example(value="\ud800")
@example(value="9" * 5000)
def test_format_owner_burn_is_float_then_four_places(value):
    if type(value) is not str:
        with pytest.raises(TypeError) as info:
            orvane.format_owner_burn(value)
        assert any("ubclass" in note for note in getattr(info.value, "__notes__", []))
        return
    try:
        expected = format(float(value), ".4f")
    except ValueError:
        expected = value
    result = orvane.format_owner_burn(value)
    assert type(result) is str and result == expected


@settings(max_examples=300, **SETTINGS)
@given(old=burn_text, new=burn_text, limit=threshold)
def test_owner_burn_changed_is_a_bool_or_a_type_error(old, new, limit):
    same_outcome(orvane.owner_burn_changed, changed, old, new, limit)


@settings(max_examples=300, **SETTINGS)
@given(r=row)
def test_owner_burn_from_row(r):
    same_outcome(orvane.owner_burn_from_row, burn_of, r)


@settings(max_examples=300, **SETTINGS)
@given(maps=map_pair, limit=threshold)
def test_diff_burns(maps, limit):
    prev, current = maps
    kind, result = same_outcome(orvane.diff_burns, diff, prev, current, limit)
    if kind == "ok":
        assert all(type(c) is tuple and len(c) == 3 for c in result)


# ---- the state file ---------------------------------------------------------------------


@pytest.fixture(scope="module")
def state_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("state")


@settings(max_examples=150, **SETTINGS)
@given(burns=st.dictionaries(text, text, max_size=6), stamp=text)
@example(burns={"\ud800": "\udfff", "": "", "1": "0.5" * 50_000}, stamp="\x00")
def test_a_saved_map_loads_back_equal(state_dir, burns, stamp):
    path = str(state_dir / "state.json")
    orvane.save_burn_state(path, burns, stamp)  # lone surrogates are written as escapes
    loaded = orvane.load_burn_state(path)
    assert loaded == burns and list(loaded) == sorted(burns)
    with open(path, encoding="ascii") as f:  # escapes make the file plain ASCII
        assert json.load(f)["updated_at_utc"] == stamp


@settings(max_examples=150, **SETTINGS)
@given(burns=st.dictionaries(small_text, json_value, max_size=6))
def test_a_saved_map_of_any_json_loads_back_as_texts(state_dir, burns):
    path = str(state_dir / "any.json")
    orvane.save_burn_state(path, burns, "T")
    expected = {k: str(json.loads(json.dumps(v, sort_keys=True))) for k, v in burns.items()}
    assert orvane.load_burn_state(str(path)) == expected


def load_reference(path):
    if not os.path.isfile(path):
        return {}
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, json.JSONDecodeError):
        return {}
    burns = data.get("owner_burn_rate")
    return {k: str(v) for k, v in burns.items()} if isinstance(burns, dict) else {}


file_content = st.one_of(
    st.binary(max_size=64),
    plain_json.map(lambda v: json.dumps(v).encode()),
    st.builds(lambda v: json.dumps({"owner_burn_rate": v, "updated_at_utc": 1}).encode(), plain_json),
    text.map(lambda t: t.encode("utf-8", "surrogatepass")),
)


@settings(max_examples=200, **SETTINGS)
@given(content=file_content)
@example(content=b"\xef\xbb\xbf{}")
@example(content=b"null")
def test_load_of_any_file(state_dir, content):
    path = str(state_dir / "loaded.json")
    with open(path, "wb") as f:
        f.write(content)
    kind, result = same_outcome(orvane.load_burn_state, load_reference, path)
    if kind == "ok":
        assert all(type(k) is str and type(v) is str for k, v in result.items())


@contextlib.contextmanager
def cwd(path):
    old = os.getcwd()
    os.chdir(path)
    try:
        yield
    finally:
        os.chdir(old)


@settings(max_examples=200, **SETTINGS)
@given(name=text)
@example(name="a\x00b")
@example(name="x" * 300)
@example(name="x" * 250)
@example(name="\ud800")
@example(name="\udcff")
def test_any_path(state_dir, name):
    # Paths are names inside a directory of their own, so that no text can
    # reach outside it; that directory is also the working directory.
    assume("/" not in name and name not in ("", ".", ".."))
    work = state_dir / "paths"
    work.mkdir(exist_ok=True)
    with cwd(work):
        assert orvane.load_burn_state(name) == {}
        try:
            orvane.save_burn_state(name, {"1": "0.5"}, "T")
        except (OSError, ValueError) as exc:  # too long, NUL, not encodable
            assert os.listdir(".") == []
            # Only where writing the file in place would fail as well.
            with pytest.raises(type(exc)):
                open(name, "w", encoding="utf-8").close()
            return
        assert orvane.load_burn_state(name) == {"1": "0.5"}
        assert os.listdir(".") == [os.fsdecode(os.fsencode(name))]
        os.remove(name)


def test_a_state_file_name_at_the_length_limit_can_be_saved(tmp_path):
    # The temporary file beside it cannot carry the usual suffix.
    for length in (238, 250, 255):
        path = str(tmp_path / ("n" * length))
        orvane.save_burn_state(path, {"1": "0.5"}, "T")
        assert orvane.load_burn_state(path) == {"1": "0.5"}
        assert os.listdir(tmp_path) == ["n" * length]
        os.remove(path)
    long = str(tmp_path / ("n" * 256))
    with pytest.raises(OSError, match=whole(f"[Errno {errno.ENAMETOOLONG}] File name too long: {long!r}")):
        orvane.save_burn_state(long, {}, "T")
    assert os.listdir(tmp_path) == []


# ---- reports -------------------------------------------------------------------------


@settings(max_examples=300, **SETTINGS)
@given(changes=changes, stamp=text)
def test_format_burn_alert(changes, stamp):
    same_outcome(orvane.format_burn_alert, alert, changes, stamp)


@settings(max_examples=300, **SETTINGS)
@given(rows=rows, stamp=small_text)
def test_format_burn_snapshot(rows, stamp):
    same_outcome(orvane.format_burn_snapshot, snapshot, rows, stamp)


long_text = st.one_of(
    st.lists(st.one_of(small_text, st.just("")), max_size=40).map("\n".join),
    st.lists(st.sampled_from(["", "SN1: 0.5000", "x" * 50, ARROW * 30, "\r"]), max_size=60).map("\n".join),
    huge_text,
)


@settings(max_examples=400, **SETTINGS)
@given(t=long_text, max_len=st.one_of(st.integers(-5, 300), st.sampled_from([3900, -(2**70), 2**70])))
@example(t="A\nB\nC\n\nx1\nx2\nx3", max_len=12)
@example(t="Owner burn rate changed\nT UTC\n\nSN1: a\nSN2: b", max_len=20)
def test_every_body_line_lands_in_exactly_one_chunk_in_order(t, max_len):
    chunks = orvane._chunk_text(t, max_len)
    assert type(chunks) is list and chunks and all(type(c) is str for c in chunks)
    if len(t) <= max_len:
        assert chunks == [t]
        return
    lines = t.split("\n")
    header = lines[:3]
    # The fourth line is dropped only when it is the empty separator.
    body = lines[4:] if len(lines) >= 4 and lines[3] == "" else lines[3:]
    if not body:
        assert chunks == ["\n".join(header)]
        return
    prefix = "\n".join(header) + "\n\n"
    parts = []
    for chunk in chunks:
        assert chunk.startswith(prefix)
        part = chunk[len(prefix):].split("\n")
        assert len(part) == 1 or len(chunk) <= max_len
        parts.append(part)
    assert [line for part in parts for line in part] == body
    # Greedy: a chunk is closed only when its next line would not fit.
    for chunk, following in zip(chunks, parts[1:]):
        assert len(chunk) + 1 + len(following[0]) > max_len


# ---- exact types at the call ------------------------------------------------------------

SUBCLASSES = {"str": StrSub, "dict": DictSub, "list": ListSub}


def typed_calls():
    """(function name, parameter) for every parameter that must be exactly a
    str, dict or list."""
    calls = []
    for name, fn in vars(orvane).items():
        if type(fn).__name__ != "function" or getattr(fn, "__module__", None) != orvane.__name__:
            continue
        for param in inspect.signature(fn).parameters.values():
            if param.annotation.split("[")[0] in SUBCLASSES:
                calls.append((name, param.name))
    return calls


def valid_value(annotation):
    base = annotation.split("[")[0]
    return {"str": "", "dict": {}, "list": [], "int": 1, "float": 0.0}[base]


@settings(max_examples=200, **SETTINGS)
@given(call=st.sampled_from(typed_calls()), content=st.one_of(small_text, huge_text, st.lists(json_value, max_size=3)))
def test_subclass_arguments_are_refused_before_any_work(call, content):
    name, target = call
    fn = getattr(orvane, name)
    kwargs = {p.name: valid_value(p.annotation) for p in inspect.signature(fn).parameters.values()}
    base = inspect.signature(fn).parameters[target].annotation.split("[")[0]
    cls = SUBCLASSES[base]
    if cls is StrSub:
        value = cls(content if isinstance(content, str) else repr(content))
    elif cls is DictSub:
        value = cls(enumerate(content))
    else:
        value = cls(content)
    kwargs[target] = value
    with pytest.raises(TypeError) as info:  # the note is no part of the text
        fn(**kwargs)
    assert str(info.value) == f"Argument '{target}' has incorrect type (expected {base}, got {cls.__name__})"
    assert any("ubclass" in note for note in info.value.__notes__)


# ---- the taostats client --------------------------------------------------------------


@pytest.fixture(scope="module")
def taostats():
    server = ScriptedServer()
    saved = {k: os.environ.get(k) for k in ("TAOSTATS_API_BASE", "TAOSTATS_USER_AGENT", "TAOSTATS_API_KEY")}
    os.environ["TAOSTATS_API_BASE"] = server.origin
    os.environ.pop("TAOSTATS_USER_AGENT", None)
    yield server
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v
    server.close()


@settings(max_examples=200, **SETTINGS)
@given(payload=st.one_of(st.dictionaries(small_text, json_value, max_size=4),
                         st.fixed_dictionaries({}, optional={"status_code": json_value | st.sampled_from([429, 429.0, "429"]),
                                                             "message": json_value | st.just("x Rate Limited y")}),
                         st.builds(DictSub), st.none()))
def test_is_rate_limited(payload):
    same_outcome(orvane.is_rate_limited, rate_limited, payload)


STATUSES = [200, 201, 400, 401, 403, 404, 429, 500, 502, 503]


def reply_reference(status, body):
    """What http_get_json documents for a reply of this status and body."""
    text = body.decode("utf-8")  # UnicodeDecodeError propagates, whatever the status
    if status >= 400:
        try:
            value = json.loads(text)
        except json.JSONDecodeError:
            value = {"status_code": status, "message": text or http.HTTPStatus(status).phrase}
        value["http_status"] = status  # TypeError for a value that is no object
        return value
    try:
        value = json.loads(text)
    except json.JSONDecodeError as exc:
        return {"parse_error": str(exc), "raw": text[:500]}
    if value is not None and type(value) is not dict:
        raise TypeError("Expected dict")
    return value


reply_body = st.one_of(
    plain_json.map(lambda v: json.dumps(v).encode()),
    text.map(lambda t: t.encode("utf-8", "surrogatepass")),
    st.binary(max_size=40),
)


@settings(max_examples=150, **SETTINGS)
@given(status=st.sampled_from(STATUSES), body=reply_body,
       params=st.dictionaries(small_text, json_value, max_size=4),
       key_parts=st.tuples(small_text, small_text))
@example(status=200, body=b"{}", params={}, key_parts=("a\nb", ""))
@example(status=200, body=b"{}", params={}, key_parts=("\u043a", "\r"))
@example(status=200, body=b"{}", params={}, key_parts=(" ", "\t"))
@example(status=200, body=b"{}", params={}, key_parts=("\t\u00e9", "\r\n "))
def test_http_get_json_with_any_reply_params_and_key(taostats, status, body, params, key_parts):
    key = key_parts[0] + MARK + key_parts[1]
    taostats.default = Reply(status, body, (("Content-Type", "application/json"),))
    sent_before = len(taostats.requests)
    try:
        result = orvane.http_get_json("/p", params, key)
    except Exception as exc:  # noqa: BLE001
        assert MARK not in exception_texts(exc)
        if len(taostats.requests) == sent_before:
            # Refused before sending: a key or query the HTTP client cannot send.
            assert isinstance(exc, ValueError)  # UnicodeEncodeError included
            return
        expected = outcome(reply_reference, status, body)
        assert expected[0] == "raises" and isinstance(exc, expected[1]), (exc, expected)
        return
    expected = outcome(reply_reference, status, body)
    assert expected[0] == "ok", (result, expected)
    assert json_text(result) == json_text(expected[1])
    [request] = taostats.requests[sent_before:]
    # As sent, byte for byte: the parsed value would have lost leading spaces.
    assert request.raw_header("Authorization") in (b" " + key.encode("utf-8"), b" " + key.encode("latin-1", "replace"))
    pairs = [p.split("=", 1) for p in request.query.split("&")] if request.query else []
    assert [(urllib.parse.unquote(k, errors="surrogatepass"), urllib.parse.unquote(v, errors="surrogatepass")) for k, v in pairs] == [
        (format(k), format(v)) for k, v in params.items() if v is not None and v != ""
    ]


def test_a_key_with_a_line_break_never_reaches_the_log(taostats, monkeypatch, tmp_path):
    # The HTTP client refuses such a key with an error that quotes it; the
    # poll loop writes error texts to the log.
    key = f"first-{MARK}\nsecond-line"
    monkeypatch.setenv("TAOSTATS_API_KEY", key)
    sent_before = len(taostats.requests)
    refusal = "Invalid header value for Authorization: the API key holds a line break"
    with pytest.raises(ValueError, match=whole(refusal)) as info:
        orvane.http_get_json("/p", {}, key.strip())
    assert MARK not in exception_texts(info.value)
    lines = []
    pause = tmp_path / "pause"

    def sleep(seconds):
        if len(lines):
            pause.write_text("")

    saved = orvane.sys, orvane.time
    orvane.sys = types.SimpleNamespace(stderr=types.SimpleNamespace(write=lines.append))
    orvane.time = types.SimpleNamespace(sleep=sleep)
    try:
        orvane.run_burn_poll_loop(state_path=str(tmp_path / "s.json"), threshold=0.1, interval_minutes=1,
                                  burn_token=TOKEN, burn_chat_id=CHAT, pause_path=str(pause))
    finally:
        orvane.sys, orvane.time = saved
    assert lines[0].startswith("[burn] error: Invalid header value") and lines[-1] == "[burn] monitoring paused\n"
    assert not any(MARK in line for line in lines)
    assert len(taostats.requests) == sent_before


# ---- Telegram -----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def telegram_peer():
    with TelegramServer() as server:
        yield server


@settings(max_examples=150, **SETTINGS)
@given(message=message_text, token_parts=st.tuples(small_text, small_text), chat_id=message_text)
@example(message="a&b=c+d\n" + ARROW, token_parts=("/?#", " \x00"), chat_id="@chan")
@example(message="\ud800", token_parts=("", ""), chat_id="1")
def test_send_burn_telegram_with_any_text_token_and_chat(telegram_peer, message, token_parts, chat_id):
    token = token_parts[0] + MARK + token_parts[1]
    telegram_peer.posts.clear()
    try:
        result = orvane.send_burn_telegram(message, token, chat_id)
    except UnicodeEncodeError as exc:
        # A lone surrogate in the token or the chat id cannot be sent as UTF-8;
        # nothing is sent.
        assert any("\ud800" <= ch <= "\udfff" for ch in token + chat_id)
        assert MARK not in exception_texts(exc) and telegram_peer.posts == []
        return
    if chat_id == "":
        assert result == (False, "burn telegram not configured") and telegram_peer.posts == []
        return
    assert result == (True, "")
    [post] = telegram_peer.posts
    assert post.path == "/bot" + urllib.parse.quote(token, safe=":") + "/sendMessage"
    # The text's lone surrogates go out as U+FFFD.
    sent = "".join("\ufffd" if "\ud800" <= ch <= "\udfff" else ch for ch in message)
    assert post.fields == [("chat_id", chat_id), ("text", sent), ("disable_web_page_preview", "true")]


@settings(max_examples=150, **SETTINGS)
@given(message=long_text)
def test_multi_part_send_delivers_the_chunks_in_order(message):
    sent = []
    saved = orvane.send_burn_telegram, orvane.time
    orvane.send_burn_telegram = lambda body, token, chat_id: (sent.append(body), (True, ""))[1]
    orvane.time = types.SimpleNamespace(sleep=lambda seconds: None)
    try:
        assert orvane.send_burn_telegram_messages(message, TOKEN, CHAT) == (True, "")
    finally:
        orvane.send_burn_telegram, orvane.time = saved
    chunks = orvane._chunk_text(message)
    if len(chunks) == 1:
        assert sent == chunks
    else:
        assert sent == [f"({i}/{len(chunks)})\n{chunk}" for i, chunk in enumerate(chunks, 1)]


# ---- a whole watch cycle against a hostile listing ------------------------------------------


class Lines:
    def __init__(self):
        self.lines = []

    def write(self, line):
        self.lines.append(line)
        return len(line)


listing = st.one_of(
    rows.map(lambda rows: {"data": rows}),
    st.lists(st.fixed_dictionaries({"netuid": st.integers(0, 40), "incentive_burn": st.floats(0, 1) | burn_text}), max_size=8)
    .map(lambda rows: {"data": rows}),
    plain_json,
)


@settings(max_examples=100, **SETTINGS)
@given(reply=listing, prev=st.one_of(st.none(), st.dictionaries(st.integers(0, 40).map(str), number_text, max_size=6)))
def test_watch_cycle_with_any_listing(taostats, telegram_peer, state_dir, reply, prev):
    path = state_dir / "cycle.json"
    if prev is None:
        path.unlink(missing_ok=True)
    else:
        orvane.save_burn_state(str(path), prev, "T")
    before = path.read_text() if prev is not None else None
    taostats.default = Reply.json(reply)
    err = Lines()
    saved = orvane.sys, orvane.time
    orvane.sys, orvane.time = types.SimpleNamespace(stderr=err), types.SimpleNamespace(sleep=lambda s: None)
    os.environ["TAOSTATS_API_KEY"] = API_KEY
    try:
        result = orvane.run_orvane_once(state_path=str(path), threshold=0.01, burn_token=TOKEN, burn_chat_id=CHAT)
    except (TypeError, ValueError) as exc:
        # Data of an unexpected shape propagates before the state file is written.
        assert MARK not in exception_texts(exc)
        assert (path.read_text() if path.exists() else None) == before
        return
    finally:
        orvane.sys, orvane.time = saved
        os.environ.pop("TAOSTATS_API_KEY")
    assert result in (0, 1) and type(result) is int
    assert not any(MARK in line for line in err.lines)
    assert all(line.startswith("[burn] ") and line.endswith("\n") and line.count("\n") == 1 for line in err.lines)
    if err.lines and err.lines[0].startswith("[burn] fetch failed: "):
        assert result == 1 and (path.read_text() if path.exists() else None) == before
        return
    rows = json.loads(json.dumps(reply))["data"]  # as the module got them: subclasses gone
    expected = {}
    for r in rows:
        if "netuid" in r:
            expected[str(r["netuid"])] = burn_of(r)
    assert orvane.load_burn_state(str(path)) == expected
