"""Reference leaks on the paths that the other test files do not measure: the
binding, conversion and exact-type errors of every module function, and the
body paths (successes and propagated exceptions) of the functions whose own
tests check only their results. Collaborators are replaced by stubs that keep
nothing, so that only the module's code runs between the measurements."""

import collections
import pathlib
import types
import urllib.error
import urllib.parse
import urllib.request

import pytest

from bittensor_orvane import orvane
from leakcheck import assert_no_leaks, fresh

pytestmark = pytest.mark.leakcheck


class StrSub(str):
    pass


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


S = fresh("state.json")
K = fresh("key")
C = fresh("chat")
P = fresh("/api/x")
PARAMS = {fresh("limit"): 1024, fresh("order"): fresh("netuid_asc")}

# One binding error per function, the kinds spread over the functions.
BINDING_ERRORS = [
    ("api_base", (1,), {}),
    ("taostats_auth", (), {"x": 1}),
    ("request_headers", (), {}),
    ("http_get_json", (P, PARAMS, K, K), {}),
    ("is_rate_limited", ({},), {"payload2": 1}),
    ("with_retries", (P, PARAMS, K, 3), {}),
    ("fetch_all_subnets_latest", (K,), {"auth": K}),
    ("owner_burn_from_row", (), {"row": {}, "extra": 1}),
    ("format_owner_burn", (), {}),
    ("load_burn_state", (S, S), {}),
    ("save_burn_state", (S, {}), {}),
    ("diff_burns", ({},), {"current": {}}),
    ("format_burn_alert", ([],), {"changes": []}),
    ("format_burn_snapshot", (), {"rows": []}),
    ("_chunk_text", (S, 5, 6), {}),
    ("send_burn_telegram_messages", (S, K), {}),
    ("send_burn_telegram", (S, K, C), {"text": S}),
    ("run_orvane_once", (S,), {}),
    ("run_burn_startup_snapshot", (), {}),
    ("_burn_is_paused", (), {}),
    ("_sleep_until_interval", (1.0,), {}),
    ("run_burn_poll_loop", (), dict(state_path=S, threshold=0.1, interval_minutes=1, burn_token=K)),
]

# One exact-type error per function with a str, dict or list parameter; some
# with a subclass, which adds a note to the error.
EXACT_TYPE_ERRORS = [
    ("request_headers", (None,), {}),
    ("http_get_json", (P, collections.OrderedDict(), K), {}),
    ("is_rate_limited", (None,), {}),
    ("with_retries", (P, PARAMS, StrSub("k")), {}),
    ("fetch_all_subnets_latest", (b"key",), {}),
    ("owner_burn_changed", (None, "1", 0.1), {}),
    ("load_burn_state", (pathlib.Path("state.json"),), {}),
    ("save_burn_state", (S, {}, 5), {}),
    ("diff_burns", (collections.OrderedDict(), {}, 0.1), {}),
    ("format_burn_alert", ((), S), {}),
    ("format_burn_snapshot", ([], None), {}),
    ("_chunk_text", (None,), {}),
    ("send_burn_telegram_messages", (S, None, C), {}),
    ("send_burn_telegram", (S, K, 42), {}),
    ("run_orvane_once", (), dict(state_path=None, threshold=0.1, burn_token=K, burn_chat_id=C)),
    ("run_burn_startup_snapshot", (), dict(state_path=pathlib.Path("s"), burn_token=K, burn_chat_id=C)),
    ("_burn_is_paused", (None,), {}),
    ("_sleep_until_interval", (1.0, StrSub("p")), {}),
    ("run_burn_poll_loop", (), dict(state_path=S, threshold=0.1, interval_minutes=1, burn_token=K, burn_chat_id=C, pause_path=None)),
]

# Failed int() and float() conversions of numeric parameters.
CONVERSION_ERRORS = [
    ("with_retries", (P, PARAMS, K), {"max_retries": "6"}, TypeError),
    ("_chunk_text", (S, "2"), {}, TypeError),
    ("_chunk_text", (S, float("inf")), {}, OverflowError),
    ("diff_burns", ({}, {}, "x"), {}, TypeError),
    ("_sleep_until_interval", (None, S), {}, TypeError),
    ("run_burn_poll_loop", (), dict(state_path=S, threshold="x", interval_minutes=1, burn_token=K, burn_chat_id=C), TypeError),
    ("run_burn_poll_loop", (), dict(state_path=S, threshold=0.1, interval_minutes=object(), burn_token=K, burn_chat_id=C), TypeError),
]


@pytest.mark.parametrize(
    "name, args, kwargs, raises",
    [(n, a, k, TypeError) for n, a, k in BINDING_ERRORS + EXACT_TYPE_ERRORS] + CONVERSION_ERRORS,
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_call_errors_leave_nothing(name, args, kwargs, raises):
    assert_no_leaks(getattr(orvane, name), *args, raises=raises, **kwargs)


# ---- body paths -------------------------------------------------------------------


class Discard:
    """A stderr that keeps nothing."""

    def write(self, text):
        return len(text)


def quiet_sys():
    return types.SimpleNamespace(stderr=Discard())


NO_SLEEP = types.SimpleNamespace(sleep=lambda seconds: None)
REFUSAL = {"status_code": 429, "message": "Rate Limited"}
ROWS = [{"netuid": n, "incentive_burn": n / 10} for n in range(5)] + [{"name": "no netuid"}]


def raising(error, *args):
    """A stand-in that raises a new ``error(*args)`` at every call (one
    instance raised again and again would collect every traceback)."""

    def fn(*_args, **_kwargs):
        raise error(*args)

    return fn


def replies(*values):
    """A stand-in that answers with the values in turn, over and over."""
    state = {"i": 0}

    def fn(*args, **kwargs):
        value = values[state["i"] % len(values)]
        state["i"] += 1
        return value

    return fn


def fake_urllib(urlopen):
    return types.SimpleNamespace(
        parse=urllib.parse,
        request=types.SimpleNamespace(Request=urllib.request.Request, urlopen=urlopen),
        error=urllib.error,
    )


def http_error_without_body(req, timeout):
    raise urllib.error.HTTPError(req.full_url, 503, "Service Unavailable", {}, None)


def watch(*, auth=K, result=ROWS, prev=None, sent=(True, ""), **raises):
    """Rebinds for a cycle or snapshot whose collaborators are stubs; the names
    in ``raises`` raise, each given (exception type, *arguments)."""
    stubs = {
        "sys": quiet_sys(),
        "taostats_auth": lambda: auth,
        "fetch_all_subnets_latest": lambda auth: result,
        "load_burn_state": lambda path: prev or {},
        "diff_burns": lambda prev, current, threshold: [("1", "0.1", "0.2")],
        "save_burn_state": lambda path, burns, stamp: None,
        "format_burn_alert": lambda changes, stamp: "ALERT",
        "format_burn_snapshot": lambda rows, stamp: "SNAPSHOT",
        "send_burn_telegram_messages": lambda text, token, chat: sent,
    }
    stubs.update({name: raising(*error) for name, error in raises.items()})
    return stubs


CYCLE = dict(state_path=S, threshold=0.1, burn_token=K, burn_chat_id=C)
SNAPSHOT = dict(state_path=S, burn_token=K, burn_chat_id=C)
PAUSE = object()  # stands for the path of an existing pause file
GONE = object()  # a rebind to this deletes the name
ALERT_TEXT = fresh("Owner burn rate changed\nT UTC\n\n" + "\n".join(f"SN{n}: 0.1 -> 0.2" for n in range(300)))
NO_ROWS = {"error": "no_subnet_rows", "response": {"x": [1]}}


def env(**values):
    return {"os": types.SimpleNamespace(environ=values)}


# An outside text to be made safe: line breaks and control characters to escape,
# the secrets in use to redact, and more than 2000 characters to cut.
HOSTILE = fresh(("refused\n\x1b[2J\u2028 secret-api-key 123456:token-secret " * 200))
SECRET_CYCLE = dict(CYCLE, burn_token=fresh("123456:token-secret"))
SECRET_SNAPSHOT = dict(SNAPSHOT, burn_token=fresh("123456:token-secret"))


# label: (function, namespace rebinds, args, kwargs, exception or None)
BODY_PATHS = {
    "api_base: value without rstrip": ("api_base", env(TAOSTATS_API_BASE=5), (), {}, AttributeError),
    "taostats_auth: no key": ("taostats_auth", env(), (), {}, None),
    "taostats_auth: value without strip": ("taostats_auth", env(TAOSTATS_API_KEY=None), (), {}, AttributeError),
    "request_headers: os gone": ("request_headers", {"os": GONE}, (K,), {}, NameError),
    "http_get_json: error status without a body stream": (
        "http_get_json", {"urllib": fake_urllib(http_error_without_body)}, (P, PARAMS, K), {}, None),
    "is_rate_limited: message without text": ("is_rate_limited", {}, ({"message": Unprintable()},), {}, ValueError),
    "with_retries: answer after two refusals": (
        "with_retries", {"time": NO_SLEEP, "http_get_json": replies(REFUSAL, REFUSAL, {"data": []})}, (P, PARAMS, K), {}, None),
    "with_retries: refused throughout": (
        "with_retries", {"time": NO_SLEEP, "http_get_json": replies(REFUSAL)}, (P, PARAMS, K), {"max_retries": 3}, None),
    "with_retries: request raises": (
        "with_retries", {"http_get_json": raising(ConnectionResetError, "reset")}, (P, PARAMS, K), {}, ConnectionResetError),
    "with_retries: null reply": ("with_retries", {"http_get_json": replies(None)}, (P, PARAMS, K), {}, TypeError),
    "fetch_all_subnets_latest: other data passed on": (
        "fetch_all_subnets_latest", {"with_retries": replies({"data": "x"})}, (K,), {}, None),
    "fetch_all_subnets_latest: request raises": (
        "fetch_all_subnets_latest", {"with_retries": raising(TimeoutError, "slow")}, (K,), {}, TimeoutError),
    "owner_burn_from_row: burn without truth": ("owner_burn_from_row", {}, ({"incentive_burn": BadBool()},), {}, ValueError),
    "format_owner_burn: decimals as text": ("format_owner_burn", {"OWNER_BURN_DECIMALS": "3"}, ("0.5",), {}, None),
    "format_owner_burn: decimals that make no format": ("format_owner_burn", {"OWNER_BURN_DECIMALS": "x"}, ("0.5",), {}, None),
    "diff_burns: owner_burn_changed raises": (
        "diff_burns", {"owner_burn_changed": raising(KeyError, "k")}, ({"1": "0.1"}, {"1": "0.2"}, 0.0), {}, KeyError),
    "format_burn_alert: netuid without text": ("format_burn_alert", {}, ([(Unprintable(), "1", "2")], S), {}, ValueError),
    "format_burn_alert: format_owner_burn raises": (
        "format_burn_alert", {"format_owner_burn": raising(KeyError, "k")}, ([("1", "1", "2")], S), {}, KeyError),
    "format_burn_snapshot: row without get": ("format_burn_snapshot", {}, ([5], S), {}, AttributeError),
    "format_burn_snapshot: row not a dict": (
        "format_burn_snapshot", {}, ([collections.UserDict({"netuid": 1})], S), {}, TypeError),
    "format_burn_snapshot: rebound helper": ("format_burn_snapshot", {"format_owner_burn": lambda v: v}, (ROWS, S), {}, None),
    "_chunk_text: alert layout": ("_chunk_text", {}, (ALERT_TEXT, 500), {}, None),
    "send_burn_telegram_messages: not configured": ("send_burn_telegram_messages", {}, (S, "", C), {}, None),
    "send_burn_telegram_messages: send raises": (
        "send_burn_telegram_messages", {"send_burn_telegram": raising(ConnectionResetError, "reset")}, (S, K, C), {},
        ConnectionResetError),
    "send_burn_telegram_messages: result not a pair": (
        "send_burn_telegram_messages", {"send_burn_telegram": replies((True,))}, (S, K, C), {}, ValueError),
    "run_orvane_once: no API key": ("run_orvane_once", watch(auth=None), (), CYCLE, None),
    "run_orvane_once: fetch failed": ("run_orvane_once", watch(result=NO_ROWS), (), CYCLE, None),
    "run_orvane_once: first run": ("run_orvane_once", watch(), (), CYCLE, None),
    "run_orvane_once: alert delivered": ("run_orvane_once", watch(prev={"1": "0"}), (), CYCLE, None),
    "run_orvane_once: rows not a list": ("run_orvane_once", watch(result="rows"), (), CYCLE, TypeError),
    "run_orvane_once: save raises": ("run_orvane_once", watch(save_burn_state=(OSError, 28, "No space left on device")), (), CYCLE, OSError),
    "run_orvane_once: hostile refusal text": (
        "run_orvane_once", {**watch(prev={"1": "0"}, sent=(False, HOSTILE)), **env(TAOSTATS_API_KEY=" secret-api-key ")},
        (), SECRET_CYCLE, None),
    "run_burn_startup_snapshot: hostile no-rows mapping": (
        "run_burn_startup_snapshot",
        {**watch(result={"error": "no_subnet_rows", "response": {"message": HOSTILE}}), **env(TAOSTATS_API_KEY="secret-api-key")},
        (), SECRET_SNAPSHOT, None),
    "run_burn_poll_loop: hostile error text, key from the process": (
        "run_burn_poll_loop",
        {"sys": quiet_sys(), "os": types.SimpleNamespace(), "_sleep_until_interval": replies(True, False),
         "run_orvane_once": raising(ValueError, HOSTILE)},
        (), dict(SECRET_CYCLE, interval_minutes=1), None),
    "send_burn_telegram: text with lone surrogates": (
        "send_burn_telegram", {"urllib": fake_urllib(http_error_without_body)}, (fresh("a\ud800b\udfff" * 50), K, C), {},
        None),
    "run_burn_startup_snapshot: no API key": ("run_burn_startup_snapshot", watch(auth=""), (), SNAPSHOT, None),
    "run_burn_startup_snapshot: fetch failed": ("run_burn_startup_snapshot", watch(result=NO_ROWS), (), SNAPSHOT, None),
    "run_burn_startup_snapshot: delivered": ("run_burn_startup_snapshot", watch(), (), SNAPSHOT, None),
    "run_burn_startup_snapshot: format raises": (
        "run_burn_startup_snapshot", watch(format_burn_snapshot=(TypeError, "bad row")), (), SNAPSHOT, TypeError),
    "_burn_is_paused: no pause file set": ("_burn_is_paused", {}, ("",), {}, None),
    "_burn_is_paused: present": ("_burn_is_paused", {}, (PAUSE,), {}, None),
    "_burn_is_paused: absent": ("_burn_is_paused", {}, (fresh("/nonexistent/pause"),), {}, None),
    "_burn_is_paused: os raises": (
        "_burn_is_paused", {"os": types.SimpleNamespace(path=types.SimpleNamespace(isfile=raising(PermissionError, 13, "denied")))},
        (S,), {}, PermissionError),
    "_sleep_until_interval: slept": ("_sleep_until_interval", {"time": NO_SLEEP}, (2.5, S), {}, None),
    "_sleep_until_interval: paused": ("_sleep_until_interval", {}, (2.5, PAUSE), {}, None),
    "_sleep_until_interval: sleep interrupted": (
        "_sleep_until_interval", {"time": types.SimpleNamespace(sleep=raising(KeyboardInterrupt))}, (2.5, ""), {},
        KeyboardInterrupt),
    "run_burn_poll_loop: paused at the call": (
        "run_burn_poll_loop", {"sys": quiet_sys()}, (), dict(CYCLE, interval_minutes=1, pause_path=PAUSE), None),
    "run_burn_poll_loop: cycle interrupted": (
        "run_burn_poll_loop", {"time": NO_SLEEP, "run_orvane_once": raising(KeyboardInterrupt)}, (),
        dict(CYCLE, interval_minutes=1), KeyboardInterrupt),
}


@pytest.mark.parametrize("case", list(BODY_PATHS))
def test_body_paths_leave_nothing(restore_namespace, tmp_path, case):
    name, rebinds, args, kwargs, raises = BODY_PATHS[case]
    for attr, value in rebinds.items():
        if value is GONE:
            delattr(restore_namespace, attr)
        else:
            setattr(restore_namespace, attr, value)
    pause = tmp_path / "pause"
    pause.write_text("")
    pause = fresh(str(pause))
    args = [pause if a is PAUSE else a for a in args]
    kwargs = {k: pause if v is PAUSE else v for k, v in kwargs.items()}
    assert_no_leaks(getattr(orvane, name), *args, raises=raises, repeat=500, warmup=50, **kwargs)


# ---- unpacking errors ---------------------------------------------------------------


class Items:
    """An iterable that is neither a tuple nor a list, so that it is unpacked by
    iterating it: each item then arrives as a new reference."""

    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


# label: (function, rebinds for a given value, args for it, kwargs, items expected)
UNPACKING = {
    "format_burn_alert: a change": ("format_burn_alert", lambda v: {}, lambda v: ([v], S), {}, 3),
    "send_burn_telegram_messages: a send result": (
        "send_burn_telegram_messages", lambda v: {"send_burn_telegram": lambda text, token, chat: v},
        lambda v: (S, K, C), {}, 2),
    "run_orvane_once: a delivery result": (
        "run_orvane_once", lambda v: watch(prev={"1": "0"}, sent=v), lambda v: (), CYCLE, 2),
    "run_burn_startup_snapshot: a delivery result": (
        "run_burn_startup_snapshot", lambda v: watch(sent=v), lambda v: (), SNAPSHOT, 2),
}


@pytest.mark.parametrize("shape", [tuple, list, Items])
@pytest.mark.parametrize("surplus", [1, -1], ids=["too many", "too few"])
@pytest.mark.parametrize("case", list(UNPACKING))
def test_unpacking_errors_keep_no_item(restore_namespace, case, surplus, shape):
    # Fresh items: a reference kept on one shows in its count (True, None and
    # short texts are immortal, so a leak on them would never show).
    name, rebinds, args, kwargs, expected = UNPACKING[case]
    items = [object() for _ in range(expected + surplus)]
    value = shape(items)
    for attr, stub in rebinds(value).items():
        setattr(restore_namespace, attr, stub)
    assert_no_leaks(getattr(orvane, name), *args(value), raises=ValueError, repeat=300, warmup=30,
                    watch=items, **kwargs)
