"""Watch orchestration with its collaborators replaced in the module namespace:
the order of calls, the lines on the standard error stream, results and errors."""

import io
import json
import math
import traceback
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from leakcheck import assert_no_leaks
from whole_text import whole

from bittensor_orvane import orvane
from bittensor_orvane.shared import log

SOURCE = "bittensor_orvane/orvane.cpp"


def entries(exc):
    return [(f.f_code.co_name.rsplit(".", 1)[-1], line) for f, line in traceback.walk_tb(exc.__traceback__) if f.f_code.co_filename == SOURCE]


class Recorder:
    """Replaces module functions; records every call as (name, args, kwargs)."""

    def __init__(self, module):
        self.module = module
        self.calls = []

    def stub(self, name, result=None, *, raises=None, side_effect=None):
        def fake(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if side_effect is not None:
                return side_effect(*args, **kwargs)
            if raises is not None:
                raise raises
            return result

        setattr(self.module, name, fake)
        return fake

    def names(self):
        return [name for name, _, _ in self.calls]


class FakeStderr:
    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):  # the module must never flush
        raise AssertionError("flushed")


class FakeSys:
    def __init__(self):
        self.stderr = FakeStderr()


@pytest.fixture
def world(restore_namespace):
    """The module with a recorder for stubs and a private stderr."""
    rec = Recorder(orvane)
    orvane.sys = FakeSys()
    rec.stderr = orvane.sys.stderr
    return rec


ROWS = [
    {"netuid": 1, "incentive_burn": 0.5},
    {"netuid": 2, "incentive_burn": 0.1},
    {"name": "no netuid", "incentive_burn": 0.9},
]


def cycle(**overrides):
    kwargs = dict(state_path="state.json", threshold=0.1, burn_token="tok", burn_chat_id="chat")
    kwargs.update(overrides)
    return orvane.run_orvane_once(**kwargs)


def snapshot(**overrides):
    kwargs = dict(state_path="state.json", burn_token="tok", burn_chat_id="chat")
    kwargs.update(overrides)
    return orvane.run_burn_startup_snapshot(**kwargs)


def setup_cycle(world, *, rows=ROWS, prev=None, changes=(), sent=(True, "")):
    world.stub("taostats_auth", "key")
    world.stub("fetch_all_subnets_latest", rows)
    world.stub("load_burn_state", {} if prev is None else prev)
    world.stub("diff_burns", list(changes))
    world.stub("save_burn_state", None)
    world.stub("format_burn_alert", "ALERT")
    world.stub("format_burn_snapshot", "SNAPSHOT")
    world.stub("send_burn_telegram_messages", sent)


# ---- watch cycle ---------------------------------------------------------------


@pytest.mark.parametrize("entry", [cycle, snapshot])
def test_no_api_key_writes_one_line_and_stops(world, entry):
    world.stub("taostats_auth", None)
    world.stub("fetch_all_subnets_latest", raises=AssertionError("fetched"))
    assert entry() == 1
    assert world.stderr.writes == ["[burn] taostats API not available (must be bundled in package defaults)\n"]
    assert world.names() == ["taostats_auth"]


@pytest.mark.parametrize("entry, prefix", [(cycle, "[burn] fetch failed: "), (snapshot, "[burn] startup fetch failed: ")])
def test_no_rows_mapping_is_printed_as_json(world, entry, prefix):
    setup_cycle(world)
    mapping = {"error": "no_subnet_rows", "response": {"message": "Rate Limited \u2192", "status_code": 429}}
    world.stub("fetch_all_subnets_latest", mapping)
    assert entry() == 1
    assert world.stderr.writes == [prefix + json.dumps(mapping) + "\n"]
    assert world.names() == ["taostats_auth", "fetch_all_subnets_latest"]
    assert world.calls[1][1] == ("key",)


def test_first_run_saves_baseline_silently(world):
    setup_cycle(world)
    assert cycle() == 0
    assert world.names() == ["taostats_auth", "fetch_all_subnets_latest", "load_burn_state", "save_burn_state"]
    _, (path, current, stamp), _ = world.calls[-1]
    assert path == "state.json" and current == {"1": "0.5", "2": "0.1"}
    assert type(stamp) is str and len(stamp) == 20 and stamp[10] == "T" and stamp.endswith("Z")
    assert world.stderr.writes == []


def test_changes_are_saved_then_alerted(world):
    changes = [("2", "0.1", "0.3"), ("7", "1", "2"), ("9", "a", "b")]
    setup_cycle(world, prev={"1": "0.5"}, changes=changes)
    assert cycle(threshold=1) == 0
    assert world.names() == [
        "taostats_auth", "fetch_all_subnets_latest", "load_burn_state", "diff_burns",
        "save_burn_state", "format_burn_alert", "send_burn_telegram_messages",
    ]
    calls = {name: args for name, args, _ in world.calls}
    prev, current, threshold = calls["diff_burns"]
    assert prev == {"1": "0.5"} and current == {"1": "0.5", "2": "0.1"}
    assert type(threshold) is float and threshold == 1.0
    stamp = calls["save_burn_state"][2]
    assert calls["format_burn_alert"] == (changes, stamp)
    assert calls["send_burn_telegram_messages"] == ("ALERT", "tok", "chat")
    assert world.stderr.writes == ["[burn] alert sent (3 subnet(s))\n"]


@pytest.mark.parametrize(
    "sent, line, result",
    [
        ((False, "burn telegram not configured"), "[burn] telegram failed: burn telegram not configured\n", 1),
        ([0, 404], "[burn] telegram failed: 404\n", 1),
        (lambda: iter([1, "x"]), "[burn] alert sent (1 subnet(s))\n", 0),
    ],
)
def test_delivery_result(world, sent, line, result):
    sent = sent() if callable(sent) else sent
    setup_cycle(world, prev={"1": "0"}, changes=[("1", "0", "1")], sent=sent)
    assert cycle() == result
    assert world.stderr.writes == [line]


KEY = "tk-secret-api-key"
TOKEN = "123456:secret-bot-token"
# Texts from outside: control characters, separators, backslashes, lone
# surrogates, the secrets (whole and cut), in runs long enough to be cut.
outside_piece = st.lists(
    st.one_of(st.characters(), st.sampled_from(["\n", "\r", "\t", "\x00", "\x1b", "\x7f", "\x85", "\x9f", "\xa0",
                                                "\u2028", "\u2029", "\\", "\ud800", "\u2026", KEY, TOKEN, KEY[:5]])),
    max_size=40).map("".join)
outside_text = st.one_of(outside_piece, st.builds(lambda piece, n: piece * n, outside_piece, st.integers(1, 300)))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=outside_text)
def test_outside_text_is_written_as_the_host_writes_it(world, monkeypatch, text):
    monkeypatch.setenv("TAOSTATS_API_KEY", KEY)
    setup_cycle(world, prev={"1": "0"}, changes=[("1", "0", "1")], sent=(False, text))
    world.stderr.writes.clear()
    assert cycle(burn_token=TOKEN) == 1
    [line] = world.stderr.writes
    assert line == "[burn] telegram failed: " + log.one_line(text, [KEY, TOKEN]) + "\n"
    assert line.count("\n") == 1 and len(line) <= 2100 and KEY not in line and TOKEN not in line


# Where the rules of a safe line change: a secret of six characters is
# redacted and one of five is not; a plain text of 2,001 characters is cut.
SAFE_LINE_EDGES = [
    ("key 12345 and token abcdef", "12345", "abcdef", "key 12345 and token ***"),
    ("key 123456 and token abcde", "123456", "abcde", "key *** and token abcde"),
    ("z" * 2001, "", "", "z" * 2000 + "\u2026 (1 more characters)"),
    ("z" * 2000, "", "", "z" * 2000),
]


@pytest.mark.parametrize("text, key, token, shown", SAFE_LINE_EDGES)
def test_safe_line_edges(world, monkeypatch, text, key, token, shown):
    monkeypatch.setenv("TAOSTATS_API_KEY", key)
    setup_cycle(world, prev={"1": "0"}, changes=[("1", "0", "1")], sent=(False, text))
    assert cycle(burn_token=token) == 1
    assert world.stderr.writes == ["[burn] telegram failed: " + shown + "\n"]
    assert log.one_line(text, [key, token]) == shown


@pytest.mark.parametrize("namespace_os, key", [
    (None, KEY),  # the real os: the process environment
    (types.SimpleNamespace(environ={"TAOSTATS_API_KEY": "\t" + KEY + "-2 "}), KEY + "-2"),  # a host's os
    (types.SimpleNamespace(), KEY),  # a stand-in the key cannot be read from: the process environment
])
def test_the_key_redacted_is_the_one_in_use(world, monkeypatch, namespace_os, key):
    monkeypatch.setenv("TAOSTATS_API_KEY", KEY)
    if namespace_os is not None:
        orvane.os = namespace_os
    setup_cycle(world, rows={"error": "no_subnet_rows", "response": {"message": f"bad key {key}"}})
    assert cycle(burn_token=TOKEN) == 1
    assert world.stderr.writes == ['[burn] fetch failed: {"error": "no_subnet_rows", "response": {"message": "bad key ***"}}\n']
    # Read without asking taostats_auth again.
    assert world.names() == ["taostats_auth", "fetch_all_subnets_latest"]


@pytest.mark.parametrize(
    "sent, message",
    [
        ((True,), "need more than 1 value to unpack"),
        ((), "need more than 0 values to unpack"),
        ((True, "", 3), "too many values to unpack (expected 2)"),
        (lambda: iter([True]), "need more than 1 value to unpack"),
        (lambda: iter([True, "", None]), "too many values to unpack (expected 2)"),
    ],
)
@pytest.mark.parametrize("entry, line", [(cycle, 280), (snapshot, 312)])
def test_send_result_must_unpack_into_two(world, sent, message, entry, line):
    sent = sent() if callable(sent) else sent
    setup_cycle(world, prev={"1": "0"}, changes=[("1", "0", "1")], sent=sent)
    with pytest.raises(ValueError) as info:
        entry()
    assert str(info.value) == message
    assert entries(info.value)[0] == (entry.__name__.replace("cycle", "run_orvane_once").replace("snapshot", "run_burn_startup_snapshot"), line)


@pytest.mark.parametrize("result", [{"data": []}, {"error": ""}, "rows", ("a",)])
@pytest.mark.parametrize("entry, line", [(cycle, 270), (snapshot, 308)])
def test_rows_must_be_a_list(world, result, entry, line):
    setup_cycle(world, rows=result)
    with pytest.raises(TypeError) as info:
        entry()
    assert str(info.value) == f"Expected list, got {type(result).__name__}"
    assert entries(info.value) == [(entry.__name__.replace("cycle", "run_orvane_once").replace("snapshot", "run_burn_startup_snapshot"), line)]
    assert world.names() == ["taostats_auth", "fetch_all_subnets_latest"]


def test_rows_of_none_fail_when_iterated(world):
    setup_cycle(world, rows=None)
    with pytest.raises(TypeError, match=whole("'NoneType' object is not iterable")) as info:
        cycle()
    assert entries(info.value) == [("run_orvane_once", 271)]


def test_burn_map_keys_and_duplicates(world):
    rows = [{"netuid": 7, "incentive_burn": 1}, {"netuid": 3}, {"netuid": "7", "incentive_burn": 2}, {}]
    setup_cycle(world, rows=rows)
    cycle()
    assert world.calls[-1][1][1] == {"7": "2", "3": "0"}
    assert list(world.calls[-1][1][1]) == ["7", "3"]


def test_errors_propagate_with_the_line_of_the_step(world):
    setup_cycle(world, prev={"1": "0"}, changes=[("1", "0", "1")])
    world.stub("save_burn_state", raises=FileNotFoundError("no dir"))
    with pytest.raises(FileNotFoundError) as info:
        cycle()
    assert entries(info.value) == [("run_orvane_once", 274)]
    assert "send_burn_telegram_messages" not in world.names()


def test_dict_subclass_result_uses_its_get(world):
    class Reply(dict):
        def get(self, key, default=None):
            return "yes" if key == "error" else default

    setup_cycle(world, rows=Reply())
    assert cycle() == 1
    assert world.stderr.writes == ["[burn] fetch failed: {}\n"]


def test_module_names_are_looked_up_per_call(world):
    setup_cycle(world)
    del orvane.load_burn_state
    with pytest.raises(NameError, match=whole("name 'load_burn_state' is not defined")) as info:
        cycle()
    assert entries(info.value) == [("run_orvane_once", 272)]


# ---- startup snapshot ------------------------------------------------------------


def test_snapshot_saves_without_loading_and_counts_all_rows(world):
    setup_cycle(world)
    world.stub("load_burn_state", raises=AssertionError("loaded"))
    assert snapshot() == 0
    assert world.names() == ["taostats_auth", "fetch_all_subnets_latest", "save_burn_state", "format_burn_snapshot", "send_burn_telegram_messages"]
    calls = {name: args for name, args, _ in world.calls}
    assert calls["save_burn_state"][1] == {"1": "0.5", "2": "0.1"}
    assert calls["format_burn_snapshot"] == (ROWS, calls["save_burn_state"][2])
    assert calls["send_burn_telegram_messages"] == ("SNAPSHOT", "tok", "chat")
    assert world.stderr.writes == ["[burn] startup snapshot sent (3 subnets)\n"]


def test_snapshot_not_delivered(world):
    setup_cycle(world, sent=(False, "burn telegram not configured"))
    assert snapshot(burn_chat_id="") == 1
    assert world.stderr.writes == ["[burn] startup telegram failed: burn telegram not configured\n"]
    assert "save_burn_state" in world.names()


# ---- pause file and interval sleep ------------------------------------------------


class FakeTime:
    """A `time` replacement that records sleeps and can act at the n-th one."""

    def __init__(self, at=None):
        self.sleeps = []
        self.at = at or {}

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        action = self.at.get(len(self.sleeps))
        if action is not None:
            action()


def test_burn_is_paused(tmp_path, restore_namespace):
    target = tmp_path / "pause"
    target.write_text("")
    (tmp_path / "link").symlink_to(target)
    (tmp_path / "broken").symlink_to(tmp_path / "missing")

    class NoOs:
        def __getattr__(self, name):
            raise AssertionError("file system touched")

    orvane.os = NoOs()
    assert orvane._burn_is_paused("") is False
    del orvane.os
    orvane.os = __import__("os")
    assert orvane._burn_is_paused(str(tmp_path)) is False
    assert orvane._burn_is_paused(str(target)) is True
    assert orvane._burn_is_paused(str(tmp_path / "link")) is True
    assert orvane._burn_is_paused(str(tmp_path / "broken")) is False


@pytest.mark.parametrize(
    "seconds, sleeps",
    [(0, []), (-3, []), (math.nan, []), (2.5, [1.0, 1.0, 0.5]), (1, [1.0]), (0.25, [0.25])],
)
def test_sleep_until_interval_steps(restore_namespace, seconds, sleeps):
    fake = orvane.time = FakeTime()
    tests = []
    orvane._burn_is_paused = lambda path: tests.append(path) or False
    assert orvane._sleep_until_interval(seconds, "p") is True
    assert fake.sleeps == sleeps and all(type(s) is float for s in fake.sleeps)
    assert tests == ["p"] * (len(sleeps) + 1)


def test_sleep_until_interval_stops_at_the_pause_file(restore_namespace, tmp_path):
    pause = tmp_path / "pause"
    fake = orvane.time = FakeTime(at={3: lambda: pause.write_text("")})
    assert orvane._sleep_until_interval(10, str(pause)) is False
    assert fake.sleeps == [1.0, 1.0, 1.0]
    orvane.time = FakeTime()
    assert orvane._sleep_until_interval(0, str(pause)) is False
    assert orvane._sleep_until_interval(5, str(pause)) is False and orvane.time.sleeps == []


# ---- poll loop ------------------------------------------------------------------------


def loop(pause_path, **overrides):
    kwargs = dict(state_path="s.json", threshold=1, interval_minutes=0, burn_token="t", burn_chat_id="c", pause_path=pause_path)
    kwargs.update(overrides)
    return orvane.run_burn_poll_loop(**kwargs)


def test_pause_file_present_at_the_call(world, tmp_path):
    pause = tmp_path / "pause"
    pause.write_text("")
    orvane.time = FakeTime()
    world.stub("run_orvane_once", raises=AssertionError("cycled"))
    assert loop(str(pause)) is None
    assert world.stderr.writes == ["[burn] monitoring paused\n"]
    assert orvane.time.sleeps == []


@pytest.mark.parametrize("minutes, steps", [(0.25, 60), (0, 60), (-5, 60), (math.nan, 60), (2.5, 150), (1, 60)])
def test_interval_rule(world, tmp_path, minutes, steps):
    pause = tmp_path / "pause"
    # The pause file appears at the end of the second wait.
    fake = orvane.time = FakeTime(at={2 * steps: lambda: pause.write_text("")})
    world.stub("run_orvane_once", 1)
    assert loop(str(pause), interval_minutes=minutes) is None
    assert fake.sleeps == [1.0] * (2 * steps)
    assert world.names() == ["run_orvane_once"]
    assert world.stderr.writes == ["[burn] monitoring paused\n"]


def test_cycles_are_called_by_keyword_with_a_float_threshold(world, tmp_path):
    pause = tmp_path / "pause"
    orvane.time = FakeTime(at={180: lambda: pause.write_text("")})
    world.stub("run_orvane_once", 0)
    loop(str(pause), threshold=2)
    assert len(world.calls) == 2
    for _, args, kwargs in world.calls:
        assert args == ()
        assert list(kwargs.items()) == [("state_path", "s.json"), ("threshold", 2.0), ("burn_token", "t"), ("burn_chat_id", "c")]
        assert type(kwargs["threshold"]) is float


def test_cycle_exceptions_are_reported_and_the_loop_goes_on(world, tmp_path):
    pause = tmp_path / "pause"
    orvane.time = FakeTime(at={240: lambda: pause.write_text("")})
    errors = iter([ValueError("boom"), OSError(), None])

    def flaky(**kwargs):
        world.calls.append(("run_orvane_once", (), kwargs))
        error = next(errors)
        if error:
            raise error
        return 1

    orvane.run_orvane_once = flaky
    loop(str(pause))
    assert world.stderr.writes == ["[burn] error: boom\n", "[burn] error: \n", "[burn] monitoring paused\n"]
    assert len(world.calls) == 3


@pytest.mark.parametrize("state", ["directory", "", "nul\0byte"])
def test_a_cycle_that_cannot_save_logs_the_interpreters_own_error(world, tmp_path, state):
    (tmp_path / "directory").mkdir()
    state_path = str(tmp_path / state) if state else ""
    try:
        open(state_path, "w")
    except (OSError, ValueError) as exc:
        expected = str(exc)
    save = orvane.save_burn_state
    setup_cycle(world)
    orvane.save_burn_state = save  # the real save, refusing the path
    pause = tmp_path / "pause"
    orvane.time = FakeTime(at={120: lambda: pause.write_text("")})  # during the second wait
    loop(str(pause), state_path=state_path)
    assert world.stderr.writes == ["[burn] error: " + expected + "\n", "[burn] monitoring paused\n"]
    assert " -> " not in expected


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_end_the_loop(world, tmp_path, exc):
    orvane.time = FakeTime()
    world.stub("run_orvane_once", raises=exc())
    with pytest.raises(exc) as info:
        loop(str(tmp_path / "pause"))
    assert world.stderr.writes == []
    assert entries(info.value)[0] == ("run_burn_poll_loop", 354)


def test_default_pause_path_never_touches_the_file_system(world):
    orvane.time = FakeTime(at={120: lambda: (_ for _ in ()).throw(KeyboardInterrupt())})
    world.stub("run_orvane_once", 0)

    class NoOs:
        def __getattr__(self, name):
            raise AssertionError("file system touched")

    orvane.os = NoOs()
    with pytest.raises(KeyboardInterrupt) as info:
        orvane.run_burn_poll_loop(state_path="s", threshold=0.1, interval_minutes=1, burn_token="t", burn_chat_id="c")
    assert len(world.calls) == 1
    # The interrupt came from the sleep inside _sleep_until_interval.
    assert entries(info.value)[:2] == [("run_burn_poll_loop", 362), ("_sleep_until_interval", 331)]


def test_failed_error_line_keeps_the_cycle_error_as_context(world, tmp_path):
    orvane.time = FakeTime()
    world.stub("run_orvane_once", raises=ValueError("boom"))

    class BrokenStderr:
        def write(self, text):
            raise OSError("stderr closed")

    orvane.sys.stderr = BrokenStderr()
    with pytest.raises(OSError, match="stderr closed") as info:
        loop(str(tmp_path / "pause"))
    assert isinstance(info.value.__context__, ValueError)
    assert entries(info.value)[0] == ("run_burn_poll_loop", 361)


@pytest.mark.leakcheck
def test_no_leaks_in_the_loop_and_cycle_paths(world, tmp_path):
    # Stubs that keep nothing, so that only the module could leave objects behind.
    stubs = {
        "taostats_auth": lambda: "key",
        "fetch_all_subnets_latest": lambda auth: ROWS,
        "load_burn_state": lambda path: {"1": "0"},
        "diff_burns": lambda prev, current, threshold: [("1", "0", "1")],
        "save_burn_state": lambda path, burns, stamp: None,
        "format_burn_alert": lambda changes, stamp: "ALERT",
        "format_burn_snapshot": lambda rows, stamp: "SNAPSHOT",
        "send_burn_telegram_messages": lambda text, token, chat: (False, "nope"),
    }
    for name, stub in stubs.items():
        setattr(orvane, name, stub)
    writes = world.stderr.writes

    def quiet(fn):
        def run():
            fn()
            writes.clear()
        return run

    assert_no_leaks(quiet(cycle), repeat=300)
    assert_no_leaks(quiet(snapshot), repeat=300)
    stubs["send_burn_telegram_messages"] = None
    orvane.send_burn_telegram_messages = lambda text, token, chat: (True,)
    assert_no_leaks(quiet(cycle), raises=ValueError, repeat=300)

    pause = tmp_path / "pause"

    def boom(**kwargs):
        raise ValueError("boom")

    orvane.run_orvane_once = boom

    def one_loop():
        orvane.time = FakeTime(at={120: lambda: pause.write_text("")})
        loop(str(pause))
        pause.unlink()
        writes.clear()

    assert_no_leaks(one_loop, repeat=200, warmup=20)
