"""The module frame: loading, namespace, function objects and the calling rules."""

import collections
import copy
import datetime as datetime_module
import inspect
import json
import math
import os
import pickle
import pydoc
import subprocess
import sys
import textwrap
import traceback
import typing
import urllib

import pytest

from bittensor_orvane import orvane
from leakcheck import assert_no_leaks
from whole_text import whole

SOURCE = "bittensor_orvane/orvane.cpp"

# name: (definition line, [(parameter, kind, annotation, default)], return annotation)
P, K = inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY
E = inspect.Parameter.empty
FUNCTIONS = {
    "api_base": (18, [], "str"),
    "request_headers": (22, [("auth", P, "str", E)], "dict[str, str]"),
    "taostats_auth": (36, [], "str | None"),
    "http_get_json": (41, [("path", P, "str", E), ("params", P, "dict[str, Any]", E), ("auth", P, "str", E)], "dict[str, Any]"),
    "is_rate_limited": (64, [("payload", P, "dict[str, Any]", E)], "bool"),
    "with_retries": (70, [("path", P, "str", E), ("params", P, "dict[str, Any]", E), ("auth", P, "str", E), ("max_retries", K, "int", 6)], "dict[str, Any]"),
    "fetch_all_subnets_latest": (89, [("auth", P, "str", E)], "list[dict[str, Any]] | dict[str, Any]"),
    "owner_burn_from_row": (101, [("row", P, "dict[str, Any]", E)], "str"),
    "format_owner_burn": (105, [("value", P, "str", E)], "str"),
    "owner_burn_changed": (112, [("old", P, "str", E), ("new", P, "str", E), ("threshold", P, "float", E)], "bool"),
    "load_burn_state": (119, [("path", P, "str", E)], "dict[str, str]"),
    "save_burn_state": (133, [("path", P, "str", E), ("burns", P, "dict[str, str]", E), ("updated_at", P, "str", E)], "None"),
    "diff_burns": (144, [("prev", P, "dict[str, str]", E), ("current", P, "dict[str, str]", E), ("threshold", P, "float", E)], "list[tuple[str, str, str]]"),
    "format_burn_alert": (158, [("changes", P, "list[tuple[str, str, str]]", E), ("updated_at", P, "str", E)], "str"),
    "format_burn_snapshot": (167, [("rows", P, "list[dict[str, Any]]", E), ("updated_at", P, "str", E)], "str"),
    "_chunk_text": (181, [("text", P, "str", E), ("max_len", P, "int", 3900)], "list[str]"),
    "send_burn_telegram_messages": (201, [("text", P, "str", E), ("token", P, "str", E), ("chat_id", P, "str", E)], "tuple[bool, str]"),
    "send_burn_telegram": (216, [("text", P, "str", E), ("token", P, "str", E), ("chat_id", P, "str", E)], "tuple[bool, str]"),
    "run_orvane_once": (250, [("state_path", K, "str", E), ("threshold", K, "float", E), ("burn_token", K, "str", E), ("burn_chat_id", K, "str", E)], "int"),
    "run_burn_startup_snapshot": (288, [("state_path", K, "str", E), ("burn_token", K, "str", E), ("burn_chat_id", K, "str", E)], "int"),
    "_burn_is_paused": (320, [("pause_path", P, "str", E)], "bool"),
    "_sleep_until_interval": (324, [("interval_seconds", P, "float", E), ("pause_path", P, "str", E)], "bool"),
    "run_burn_poll_loop": (336, [("state_path", K, "str", E), ("threshold", K, "float", E), ("interval_minutes", K, "float", E), ("burn_token", K, "str", E), ("burn_chat_id", K, "str", E), ("pause_path", K, "str", "")], "None"),
}
DOCS = {
    "run_burn_startup_snapshot": "Fetch all subnets and send full burn-rate snapshot to burn Telegram.",
    "_sleep_until_interval": "Sleep in 1s steps. Returns False if paused before interval elapsed.",
}


def traceback_entries(exc):
    """(function name, file, line) of every traceback entry, outermost first."""
    return [(f.f_code.co_name, f.f_code.co_filename, line) for f, line in traceback.walk_tb(exc.__traceback__)]


def module_entries(exc):
    return [(name, line) for name, filename, line in traceback_entries(exc) if filename == SOURCE]


def run_python(code):
    """Runs code in a fresh interpreter; returns its stdout."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


# ---- loading and namespace -------------------------------------------------------


def test_namespace_in_source_order():
    names = [n for n in vars(orvane) if not n.startswith("__")]
    assert names == ["json", "os", "sys", "time", "urllib", "datetime", "timezone", "Any", "OWNER_BURN_DECIMALS", *FUNCTIONS]
    assert orvane.json is json and orvane.os is os and orvane.sys is sys
    assert orvane.urllib is urllib
    assert {"request", "parse", "error"} <= set(vars(orvane.urllib))
    assert orvane.datetime is datetime_module.datetime and orvane.timezone is datetime_module.timezone
    assert orvane.Any is typing.Any
    assert type(orvane.OWNER_BURN_DECIMALS) is int and orvane.OWNER_BURN_DECIMALS == 4
    assert orvane.__doc__.startswith("Bittensor subnet owner burn rate monitoring via taostats")
    assert orvane.__name__ == "bittensor_orvane.orvane"
    assert orvane.__file__ == orvane.__spec__.origin and orvane.__package__ == "bittensor_orvane"
    assert "__builtins__" not in vars(orvane)


def test_reimport_gives_the_same_module(restore_namespace):
    orvane.host_marker = "kept"
    del sys.modules["bittensor_orvane.orvane"]
    try:
        import bittensor_orvane.orvane as again
    finally:
        sys.modules["bittensor_orvane.orvane"] = orvane
    assert again is orvane and again.host_marker == "kept"


def test_second_interpreter_is_refused():
    out = run_python(
        """
        import _interpreters
        import bittensor_orvane.orvane as first
        interp = _interpreters.create("legacy")
        try:
            _interpreters.exec(interp, '''
        try:
            import bittensor_orvane.orvane
        except ImportError as e:
            print("child", e)
        ''')
        finally:
            _interpreters.destroy(interp)
        print("main", first.OWNER_BURN_DECIMALS)
        """
    )
    assert out.splitlines() == [
        "child Interpreter change detected - this module can only be loaded into one interpreter per process.",
        "main 4",
    ]


def test_executing_a_second_module_object_is_refused():
    out = run_python(
        """
        import importlib.util
        spec = importlib.util.find_spec("bittensor_orvane.orvane")
        first, second = importlib.util.module_from_spec(spec), importlib.util.module_from_spec(spec)
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as e:
            print(e)
        print(first.OWNER_BURN_DECIMALS, hasattr(second, "api_base"))
        spec.loader.exec_module(first)  # the registered module itself: nothing happens
        print(importlib.util.module_from_spec(spec) is first)
        """
    )
    assert out.splitlines() == [
        "Module 'orvane' has already been imported. Re-initialisation is not supported.",
        "4 False",
        "True",
    ]


def test_failed_exec_reports_the_line_and_a_later_import_starts_over():
    out = run_python(
        """
        import sys, traceback
        sys.modules["json"] = None
        try:
            import bittensor_orvane.orvane
        except ImportError as e:
            last = list(traceback.walk_tb(e.__traceback__))[-1]
            print(type(e).__name__, last[0].f_code.co_name, last[0].f_code.co_filename, last[1])
        del sys.modules["json"]
        import bittensor_orvane.orvane as o
        print(o.json.__name__, o.format_owner_burn("1"))
        """
    )
    assert out.splitlines() == [
        "ModuleNotFoundError init bittensor_orvane.orvane bittensor_orvane/orvane.cpp 5",
        "json 1.0000",
    ]


def test_failed_from_import_names_the_missing_name():
    out = run_python(
        """
        import sys, types, traceback
        sys.modules["typing"] = types.ModuleType("typing")
        try:
            import bittensor_orvane.orvane
        except ImportError as e:
            print(e, list(traceback.walk_tb(e.__traceback__))[-1][1])
        """
    )
    assert out.strip() == "cannot import name 'Any' from 'typing' (unknown location) 13"


# ---- function objects -------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes_and_signature(name):
    line, params, returns = FUNCTIONS[name]
    fn = getattr(orvane, name)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "bittensor_orvane.orvane"
    assert fn.__doc__ == DOCS.get(name)
    positional_defaults = tuple(d for _, kind, _, d in params if kind is P and d is not E)
    assert fn.__defaults__ == (positional_defaults or None)
    assert fn.__kwdefaults__ == ({p: d for p, kind, _, d in params if kind is K and d is not E} or None)
    assert fn.__annotations__ == {**{p: a for p, _, a, _ in params}, "return": returns}
    assert list(fn.__annotations__) == [p for p, *_ in params] + ["return"]
    assert fn.__code__.co_firstlineno == line and fn.__code__.co_filename == SOURCE
    sig = inspect.signature(fn)
    assert [(p.name, p.kind, p.annotation, p.default) for p in sig.parameters.values()] == params
    assert sig.return_annotation == returns
    assert repr(fn).startswith(f"<function {name} at 0x")
    assert pickle.loads(pickle.dumps(fn)) is fn
    assert copy.deepcopy(fn) is fn


def test_help_shows_signature_and_doc():
    text = pydoc.render_doc(orvane._sleep_until_interval, renderer=pydoc.plaintext)
    assert "_sleep_until_interval(interval_seconds: 'float', pause_path: 'str') -> 'bool'" in text
    assert "Sleep in 1s steps." in text


def test_binds_as_a_method_on_a_class():
    class Holder:
        fmt = orvane.format_owner_burn

    assert Holder.fmt is orvane.format_owner_burn
    with pytest.raises(TypeError, match=whole("Argument 'value' has incorrect type (expected str, got Holder)")):
        Holder().fmt()

    assert list(inspect.signature(Holder().fmt).parameters) == []


def test_functions_cannot_be_made_or_changed_from_python():
    with pytest.raises(TypeError):
        type(orvane.api_base)()
    with pytest.raises(AttributeError):
        orvane.api_base.__name__ = "other"
    assert not hasattr(orvane.api_base, "__text_signature__")


# ---- binding ----------------------------------------------------------------------

BINDING_ERRORS = [
    ("run_orvane_once", (1,), {}, "run_orvane_once() takes exactly 0 positional arguments (1 given)"),
    ("run_orvane_once", (1,), {"state_path": "s"}, "run_orvane_once() takes exactly 0 positional arguments (1 given)"),
    ("run_orvane_once", (), {}, "run_orvane_once() needs keyword-only argument state_path"),
    ("run_orvane_once", (), {"state_path": "s", "threshold": 1, "burn_token": "t"}, "run_orvane_once() needs keyword-only argument burn_chat_id"),
    ("run_orvane_once", (), {"state_path": "s", "threshold": 1, "burn_token": "t", "burn_chat_id": "c", "x": 1}, "run_orvane_once() got an unexpected keyword argument 'x'"),
    ("run_burn_poll_loop", (), {"bogus": 1}, "run_burn_poll_loop() needs keyword-only argument state_path"),
    ("api_base", (1,), {}, "api_base() takes no arguments (1 given)"),
    ("api_base", (1, 2), {}, "api_base() takes no arguments (2 given)"),
    ("api_base", (), {"x": 1}, "api_base() takes no keyword arguments"),
    ("taostats_auth", (1,), {"x": 1}, "taostats_auth() takes no keyword arguments"),
    ("owner_burn_changed", (), {}, "owner_burn_changed() takes exactly 3 positional arguments (0 given)"),
    ("owner_burn_changed", ("a",), {}, "owner_burn_changed() takes exactly 3 positional arguments (1 given)"),
    ("owner_burn_changed", ("a",), {"threshold": 1.0}, "owner_burn_changed() takes exactly 3 positional arguments (1 given)"),
    ("owner_burn_changed", (), {"new": "b", "threshold": 1.0}, "owner_burn_changed() takes exactly 3 positional arguments (0 given)"),
    ("owner_burn_changed", ("a", "b", 1.0, 2), {}, "owner_burn_changed() takes exactly 3 positional arguments (4 given)"),
    ("owner_burn_changed", ("a", "b", 1.0), {"old": "c"}, "owner_burn_changed() got multiple values for keyword argument 'old'"),
    ("owner_burn_changed", ("a", "b", 1.0), {"other": 1}, "owner_burn_changed() got an unexpected keyword argument 'other'"),
    ("request_headers", (), {}, "request_headers() takes exactly 1 positional argument (0 given)"),
    ("_chunk_text", (), {}, "_chunk_text() takes at least 1 positional argument (0 given)"),
    ("_chunk_text", ("a", 1, 2), {}, "_chunk_text() takes at most 2 positional arguments (3 given)"),
    ("_chunk_text", (), {"max_len": 5}, "_chunk_text() takes at least 1 positional argument (0 given)"),
    ("with_retries", ("/p", {}, "k", 3), {}, "with_retries() takes exactly 3 positional arguments (4 given)"),
    ("with_retries", ("/p",), {"auth": "k"}, "with_retries() takes exactly 3 positional arguments (1 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(orvane, name)(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(f"bittensor_orvane.orvane.{name}", FUNCTIONS[name][0])]


def test_keywords_must_be_strings():
    with pytest.raises(TypeError, match=whole("keywords must be strings")):
        orvane.format_owner_burn(**{1: "x"})


def test_keyword_arguments_bind_by_name():
    assert orvane.owner_burn_changed(threshold=0.05, new="0.2", old="0.1") is True
    assert orvane.format_owner_burn(value="1") == "1.0000"


# ---- conversions and exact types ----------------------------------------------------

SUBCLASS_NOTE = "Subclasses of the built-in types are not accepted here; pass the built-in type itself."


class StrSub(str):
    pass


@pytest.mark.parametrize(
    "name, kwargs, param, expected, got",
    [
        ("run_orvane_once", {"state_path": None, "threshold": 1.0, "burn_token": "t", "burn_chat_id": "c"}, "state_path", "str", "NoneType"),
        ("diff_burns", {"prev": collections.OrderedDict(), "current": {}, "threshold": 1}, "prev", "dict", "collections.OrderedDict"),
        ("format_burn_alert", {"changes": (), "updated_at": "t"}, "changes", "list", "tuple"),
        ("format_owner_burn", {"value": StrSub("1")}, "value", "str", "StrSub"),
        ("owner_burn_from_row", {"row": [("incentive_burn", 1)]}, "row", "dict", "list"),
        ("_chunk_text", {"text": "x", "max_len": "2"}, "max_len", "int", "str"),
    ],
)
def test_exact_type_errors(name, kwargs, param, expected, got):
    with pytest.raises(TypeError) as info:
        getattr(orvane, name)(**kwargs)
    assert str(info.value) == f"Argument '{param}' has incorrect type (expected {expected}, got {got})"
    value = kwargs[param]
    is_subclass = isinstance(value, (str, dict, list)) and type(value) not in (str, dict, list)
    assert getattr(info.value, "__notes__", []) == ([SUBCLASS_NOTE] if is_subclass else [])
    # A failed exact-type check adds no entry; a failed int conversion adds one at the parameter line.
    assert module_entries(info.value) == ([("bittensor_orvane.orvane._chunk_text", 181)] if param == "max_len" else [])


@pytest.mark.parametrize(
    "name, kwargs, exc, line",
    [
        ("run_orvane_once", {"state_path": "s", "threshold": "0.1", "burn_token": "t", "burn_chat_id": "c"}, TypeError, 253),
        ("run_burn_poll_loop", {"state_path": "s", "threshold": 1, "interval_minutes": [], "burn_token": "t", "burn_chat_id": "c"}, TypeError, 340),
        ("diff_burns", {"prev": None, "current": None, "threshold": "x"}, TypeError, 147),
        ("owner_burn_changed", {"old": "1", "new": "2", "threshold": None}, TypeError, 112),
        ("owner_burn_changed", {"old": "1", "new": "2", "threshold": 10**400}, OverflowError, 112),
        ("with_retries", {"path": "/", "params": {}, "auth": "k", "max_retries": float("nan")}, ValueError, 75),
        ("with_retries", {"path": "/", "params": {}, "auth": "k", "max_retries": float("inf")}, OverflowError, 75),
        ("with_retries", {"path": "/", "params": {}, "auth": "k", "max_retries": 1j}, TypeError, 75),
        ("_chunk_text", {"text": "x", "max_len": None}, TypeError, 181),
    ],
)
def test_conversion_errors_are_entered_at_the_parameter_line(name, kwargs, exc, line):
    with pytest.raises(exc) as info:
        getattr(orvane, name)(**kwargs)
    assert module_entries(info.value) == [(f"bittensor_orvane.orvane.{name}", line)]


def test_float_conversion_before_exact_types():
    # The threshold is converted first, so its error wins over the None state path.
    with pytest.raises(TypeError, match=whole("must be real number, not str")):
        orvane.run_orvane_once(state_path=None, threshold="0.1", burn_token="t", burn_chat_id="c")


class Half:
    def __index__(self):
        return 1


@pytest.mark.parametrize("max_len, same_as", [(2.5, 2), (True, 1), (Half(), 1), (15.9, 15), (-0.5, 0)])
def test_int_parameters_go_through_int(max_len, same_as):
    text = "A\nB\nC\n\nx1\nx2\nx3"  # 15 characters: one chunk at 15, two at 14
    assert orvane._chunk_text(text, max_len) == orvane._chunk_text(text, same_as)
    assert len(orvane._chunk_text(text, 15.9)) == 1 and len(orvane._chunk_text(text, 14)) == 2


@pytest.mark.parametrize("threshold", [1, True, Half(), 0.5])
def test_float_parameters_accept_numbers(threshold):
    expected = abs(0.0 - 2.0) > float(threshold)
    assert orvane.owner_burn_changed("0", "2", threshold) is expected


# ---- traceback entries and name lookups ------------------------------------------------


def test_printed_traceback_shows_no_unrelated_source_line(tmp_path, monkeypatch):
    # A checkout of this project in the working directory holds a file at the entry's path.
    (tmp_path / "bittensor_orvane").mkdir()
    (tmp_path / "bittensor_orvane" / "orvane.cpp").write_text("UNRELATED LINE\n" * 400)
    monkeypatch.chdir(tmp_path)
    import linecache

    linecache.clearcache()
    try:
        orvane.run_orvane_once(state_path="s", threshold="0.1", burn_token="t", burn_chat_id="c")
    except TypeError as e:
        printed = "".join(traceback.format_exception(e))
    assert 'File "bittensor_orvane/orvane.cpp", line 253, in bittensor_orvane.orvane.run_orvane_once' in printed
    assert "UNRELATED" not in printed


def test_module_names_are_looked_up_at_call_time(restore_namespace):
    orvane.OWNER_BURN_DECIMALS = 2
    assert orvane.format_owner_burn("0.18") == "0.18"
    assert orvane.format_owner_burn("1") == "1.00"
    del orvane.OWNER_BURN_DECIMALS
    with pytest.raises(NameError, match=whole("name 'OWNER_BURN_DECIMALS' is not defined")) as info:
        orvane.format_owner_burn("1")
    assert module_entries(info.value) == [("bittensor_orvane.orvane.format_owner_burn", 107)]
    # Texts that are not numbers return before the name is needed.
    assert orvane.format_owner_burn("abc") == "abc"


def test_vectorcall_is_used():
    # Calls with positional and keyword arguments take the fast path without a tuple.
    assert type(orvane.api_base).__flags__ & (1 << 11)  # Py_TPFLAGS_HAVE_VECTORCALL


# ---- burn values -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "row, burn",
    [
        ({}, "0"),
        ({"incentive_burn": None}, "0"),
        ({"incentive_burn": 0}, "0"),
        ({"incentive_burn": 0.0}, "0"),
        ({"incentive_burn": ""}, "0"),
        ({"incentive_burn": []}, "0"),
        ({"incentive_burn": "0.0"}, "0.0"),
        ({"incentive_burn": 0.18}, "0.18"),
        ({"incentive_burn": 1e-05}, "1e-05"),
        ({"incentive_burn": 5}, "5"),
        ({"incentive_burn": True}, "True"),
        ({"netuid": 3, "burn": 0.5}, "0"),
    ],
)
def test_owner_burn_from_row(row, burn):
    assert orvane.owner_burn_from_row(row) == burn


def test_owner_burn_from_row_propagates_truth_errors():
    class Odd:
        def __bool__(self):
            raise ValueError("no truth")

    with pytest.raises(ValueError, match="no truth") as info:
        orvane.owner_burn_from_row({"incentive_burn": Odd()})
    assert module_entries(info.value) == [("bittensor_orvane.orvane.owner_burn_from_row", 102)]


@pytest.mark.parametrize(
    "value, shown",
    [
        ("0.18", "0.1800"),
        ("0", "0.0000"),
        ("1e-05", "0.0000"),
        ("0.00005", "0.0001"),
        ("0.12345", "0.1235"),
        ("0.99995", "1.0000"),
        ("0.03125", "0.0312"),
        ("0.09375", "0.0938"),
        (" 0.5\n", "0.5000"),
        ("1_000.5", "1000.5000"),
        ("-0", "-0.0000"),
        ("1e400", "inf"),
        ("-1e400", "-inf"),
        ("nan", "nan"),
        ("-NaN", "nan"),
        ("Infinity", "inf"),
        ("\u0663.5", "3.5000"),  # Arabic-Indic digit, as float() reads it
        ("\u20030.25\u2003", "0.2500"),  # Unicode whitespace
        ("abc", "abc"),
        ("0x10", "0x10"),
        ("", ""),
        ("1__0", "1__0"),
        ("1\x000", "1\x000"),
    ],
)
def test_format_owner_burn(value, shown):
    result = orvane.format_owner_burn(value)
    assert result == shown
    try:
        assert result == format(float(value), ".4f")
    except ValueError:
        assert result is value


@pytest.mark.parametrize("decimals, shown", [(2, "0.18"), (0, "0"), ("3", "0.180"), (-1, "0.18"), (2.5, "0.18"), (10**30, "0.18"), (None, "0.18")])
def test_format_owner_burn_with_rebound_decimals(restore_namespace, decimals, shown):
    orvane.OWNER_BURN_DECIMALS = decimals
    assert orvane.format_owner_burn("0.18") == shown


@pytest.mark.parametrize(
    "old, new, threshold, changed",
    [
        ("0.2", "0.3", 0.1, False),
        ("1.0", "1.1", 0.1, True),
        ("0.10", "0.1", 0.0, False),
        ("0.5", "0.5", -1.0, True),
        ("abc", "abc", 0.0, False),
        ("0.5", "n/a", 100.0, True),
        ("inf", "inf", 0.0, False),
        ("1", "2", float("nan"), False),
        ("0.1", "0.2", 0.05, True),
        ("0.1", " 0.1 ", 0.0, False),
        ("1", "1.5", 0.5, False),
        ("", "", 0.0, False),
        ("x", "X", 0.0, True),
    ],
)
def test_owner_burn_changed(old, new, threshold, changed):
    assert orvane.owner_burn_changed(old, new, threshold) is changed


# ---- references --------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, args, kwargs, raises",
    [
        (orvane.owner_burn_changed, ("0.1", "0.2", 0.05), {}, None),
        (orvane.owner_burn_changed, ("abc", "0.2", 0.05), {}, None),
        (orvane.owner_burn_changed, ("0.1",), {}, TypeError),
        (orvane.owner_burn_changed, ("0.1", "0.2", "x"), {}, TypeError),
        (orvane.owner_burn_changed, ("a", "b", 1.0), {"old": "c"}, TypeError),
        (orvane.owner_burn_changed, ("a", "b", 1.0), {"zzz": "c"}, TypeError),
        (orvane.format_owner_burn, ("0.18",), {}, None),
        (orvane.format_owner_burn, ("abc",), {}, None),
        (orvane.format_owner_burn, (StrSub("x"),), {}, TypeError),
        (orvane.owner_burn_from_row, ({"incentive_burn": 0.18},), {}, None),
        (orvane.owner_burn_from_row, (None,), {}, TypeError),
        (orvane.run_orvane_once, (), {"state_path": "s", "threshold": "x", "burn_token": "t", "burn_chat_id": "c"}, TypeError),
        (orvane.api_base, (1,), {}, TypeError),
        (orvane.with_retries, ("/", {}, "k"), {"max_retries": float("nan")}, ValueError),
    ],
)
@pytest.mark.leakcheck
def test_no_reference_leaks(fn, args, kwargs, raises):
    assert_no_leaks(fn, *args, raises=raises, **kwargs)


@pytest.mark.leakcheck
def test_no_leak_when_a_rebound_name_is_missing(restore_namespace):
    del orvane.OWNER_BURN_DECIMALS
    assert_no_leaks(orvane.format_owner_burn, "1", raises=NameError)


# ---- burn texts parse exactly as float() parses them -----------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

number_texts = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True).map(repr),
    st.decimals(allow_nan=False, allow_infinity=False).map(str),
    st.integers(min_value=-(10**40), max_value=10**40).map(str),
    st.text(alphabet="0123456789.eE+-_ \tinfatyINF\u0660\u0663", max_size=24),
    st.from_regex(r"\A-?[0-9]{0,25}(\.[0-9]{0,25})?([eE][+-]?[0-9]{1,4})?\Z"),
)


@settings(max_examples=1500, deadline=None)
@given(number_texts, number_texts)
def test_burn_texts_follow_float(old, new):
    try:
        expected = format(float(old), ".4f")
    except ValueError:
        expected = old
    assert orvane.format_owner_burn(old) == expected
    try:
        changed = abs(float(old) - float(new)) > 0.001
    except ValueError:
        changed = old != new
    assert orvane.owner_burn_changed(old, new, 0.001) is changed


# Plain decimals of up to 19 digits, read quickly unless their difference lies
# at the threshold: thresholds at the double difference itself and one step
# either side of it must give what float() gives.
plain_decimals = st.from_regex(r"\A-?[0-9]{1,10}\.[0-9]{0,9}\Z") | st.floats(-1e6, 1e6).map(repr)


@settings(max_examples=1500, deadline=None)
@given(plain_decimals, plain_decimals, st.sampled_from([-1, 0, 1]))
def test_change_at_the_threshold_follows_float(old, new, step):
    difference = abs(float(old) - float(new))
    threshold = math.nextafter(difference, math.copysign(math.inf, step)) if step else difference
    changed = difference > threshold
    assert orvane.owner_burn_changed(old, new, threshold) is changed
    assert orvane.diff_burns({"1": old}, {"1": new}, threshold) == ([("1", old, new)] if changed else [])
