"""The burn state file: load_burn_state and save_burn_state."""

import json
import os
import random
import signal
import stat
import time
import traceback
import types

import pytest

from bittensor_orvane import orvane
from burn_files import files_in, open_fds, state_path, state_text, umask  # noqa: F401
from leakcheck import assert_no_leaks

MODULE = "bittensor_orvane.orvane."
WHEN = "2025-01-02T03:04:05Z"


def entries(exc_info):
    """(function, line) of each traceback entry of an exception."""
    return [(f.name, f.lineno) for f in traceback.extract_tb(exc_info.value.__traceback__)]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


# ---- saving: the file's form ------------------------------------------------------


def test_saved_file_has_sorted_members_and_loads_back_in_file_order(state_path):
    orvane.save_burn_state(state_path, {"2": "0.18", "10": "0", "1": "0.5"}, WHEN)
    with open(state_path, "rb") as f:
        data = f.read()
    assert data == (
        b"{\n"
        b'  "owner_burn_rate": {\n'
        b'    "1": "0.5",\n'
        b'    "10": "0",\n'
        b'    "2": "0.18"\n'
        b"  },\n"
        b'  "updated_at_utc": "2025-01-02T03:04:05Z"\n'
        b"}\n"
    )
    assert list(orvane.load_burn_state(state_path).items()) == [("1", "0.5"), ("10", "0"), ("2", "0.18")]


@pytest.mark.parametrize(
    "burns, member_line",
    [
        ({}, '  "owner_burn_rate": {},'),
        ({"1": "0.5\u00e9"}, '    "1": "0.5\\u00e9"'),
        ({"7": "\U0001f525 \"q\" \\ \t"}, '    "7": "\\ud83d\\udd25 \\"q\\" \\\\ \\t"'),
    ],
    ids=["empty map", "non-ASCII", "astral, quote, backslash, tab"],
)
def test_saved_file_escapes_and_round_trips(state_path, burns, member_line):
    orvane.save_burn_state(state_path, burns, WHEN)
    with open(state_path, "rb") as f:
        data = f.read()
    assert data.isascii()
    assert data.decode() == state_text(burns, WHEN)
    assert member_line in data.decode().splitlines()
    assert orvane.load_burn_state(state_path) == burns


def test_save_replaces_the_whole_previous_content(state_path):
    orvane.save_burn_state(state_path, {str(n): "0.5" for n in range(50)}, "old")
    orvane.save_burn_state(state_path, {"3": "0.1"}, WHEN)
    with open(state_path, encoding="utf-8") as f:
        assert f.read() == state_text({"3": "0.1"}, WHEN)


def test_save_writes_through_the_namespace_json(restore_namespace, state_path):
    calls = []

    def dump(obj, f, **kwargs):
        calls.append((obj, kwargs))
        f.write("{}")

    restore_namespace.json = types.SimpleNamespace(dump=dump)
    burns = {"1": "0.5"}
    orvane.save_burn_state(state_path, burns, WHEN)
    assert calls == [({"updated_at_utc": WHEN, "owner_burn_rate": burns}, {"indent": 2, "sort_keys": True})]
    assert calls[0][0]["owner_burn_rate"] is burns
    with open(state_path, encoding="utf-8") as f:
        assert f.read() == "{}\n"


# ---- saving: atomic replacement -----------------------------------------------------


OLD_BURNS = {"1": "0.5", "2": "0.25"}


@pytest.fixture
def old_state(state_path):
    """A state file holding OLD_BURNS; gives its path and exact text."""
    orvane.save_burn_state(state_path, OLD_BURNS, "old")
    return state_path, state_text(OLD_BURNS, "old")


def failing_dump_after_half(obj, f, **kwargs):
    """A json.dump that writes half of the document, then runs out of disk."""
    text = json.dumps(obj, **kwargs)
    f.write(text[: len(text) // 2])
    f.flush()
    raise OSError(28, "No space left on device")


@pytest.mark.parametrize(
    "burns, rebind, error",
    [
        ({"1": "0.5", "2": object()}, None, TypeError),
        ({1: "0.5", "2": "0.1"}, None, TypeError),
        ({"1": "0.5"}, ("json", "dump", failing_dump_after_half), OSError),
        ({"1": "0.5"}, ("os", "replace", OSError(13, "Permission denied")), OSError),
        ({"1": "0.5"}, ("os", "fsync", OSError(5, "Input/output error")), OSError),
    ],
    ids=["unserialisable value", "mixed key types", "disk full", "replace fails", "fsync fails"],
)
def test_failed_save_leaves_old_file_and_no_temporary(restore_namespace, old_state, burns, rebind, error):
    path, old_text = old_state
    raised = None
    if rebind is not None:
        module_name, attr, behaviour = rebind
        real = getattr(restore_namespace, module_name)
        if isinstance(behaviour, BaseException):
            raised = behaviour

            def behaviour(*args, **kwargs):
                raise raised

        setattr(restore_namespace, module_name, types.SimpleNamespace(**{**vars(real), attr: behaviour}))
    fds = open_fds()
    with pytest.raises(error) as exc_info:
        orvane.save_burn_state(path, burns, WHEN)
    if raised is not None:
        assert exc_info.value is raised
        assert exc_info.value.__context__ is None
    assert open_fds() == fds
    assert files_in(os.path.dirname(path)) == ["state.json"]
    with open(path, encoding="utf-8") as f:
        assert f.read() == old_text


def test_save_reports_the_failing_statement(state_path):
    with pytest.raises(TypeError) as exc_info:
        orvane.save_burn_state(state_path, {"1": {1, 2}}, WHEN)
    assert entries(exc_info)[1] == (MODULE + "save_burn_state", 136)


def test_save_into_missing_directory_creates_nothing(tmp_path):
    with pytest.raises(FileNotFoundError):
        orvane.save_burn_state(str(tmp_path / "missing" / "state.json"), {"1": "0.5"}, WHEN)
    assert files_in(tmp_path) == []


def test_save_over_a_directory_fails_and_leaves_nothing(tmp_path):
    (tmp_path / "state.json").mkdir()
    with pytest.raises(OSError):
        orvane.save_burn_state(str(tmp_path / "state.json"), {"1": "0.5"}, WHEN)
    assert files_in(tmp_path) == ["state.json"]
    assert files_in(tmp_path / "state.json") == []


@pytest.mark.parametrize("mask", [0o022, 0o077, 0o002])
def test_new_file_gets_permissions_of_a_plain_open(state_path, mask):
    with umask(mask):
        orvane.save_burn_state(state_path, {"1": "0.5"}, WHEN)
    assert stat.S_IMODE(os.stat(state_path).st_mode) == 0o666 & ~mask


def test_existing_file_keeps_its_permissions(state_path):
    orvane.save_burn_state(state_path, {"1": "0.5"}, WHEN)
    os.chmod(state_path, 0o640)
    with umask(0o022):
        orvane.save_burn_state(state_path, {"1": "0.7"}, WHEN)
    assert stat.S_IMODE(os.stat(state_path).st_mode) == 0o640
    assert orvane.load_burn_state(state_path) == {"1": "0.7"}


def test_save_survives_sigkill_at_random_moments(tmp_path):
    """A child saves two maps in turn without pause and is killed with SIGKILL
    at random moments: each time the file must hold one complete document, and
    only the save that was cut short may have left its temporary file."""
    path = str(tmp_path / "state.json")
    small = {str(n): f"0.{n:04d}" for n in range(5)}
    large = {str(n): f"0.{n:07d}" for n in range(2000)}
    complete = {state_text(small, "small"), state_text(large, "large")}
    orvane.save_burn_state(path, small, "small")
    rng = random.Random(7)
    interrupted = 0
    for _ in range(40):
        pid = os.fork()
        if pid == 0:  # the child: save until killed
            try:
                while True:
                    orvane.save_burn_state(path, large, "large")
                    orvane.save_burn_state(path, small, "small")
            finally:
                os._exit(1)
        time.sleep(rng.uniform(0.001, 0.03))
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        with open(path, encoding="utf-8") as f:
            assert f.read() in complete
        assert orvane.load_burn_state(path) in (small, large)
        leftovers = [name for name in files_in(tmp_path) if name != "state.json"]
        assert len(leftovers) <= 1
        for name in leftovers:
            assert name.startswith("state.json.") and name.endswith(".tmp")
            os.remove(tmp_path / name)
        interrupted += len(leftovers)
    # The kills did land inside saves, not only between them.
    assert interrupted > 0


# ---- loading ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "content",
    [
        None,
        "directory",
        b"",
        b"{}",
        b'{"owner_burn_rate": {"1": "0.5"',
        b'\xef\xbb\xbf{"owner_burn_rate": {"1": "0.5"}}',
        b'{"owner_burn_rate": ["1", "0.5"]}',
        b'{"owner_burn_rate": null}',
        b'{"owner_burn_rate": "1"}',
        b'{"updated_at_utc": "x"}',
        "broken link",
    ],
    ids=["missing", "directory", "empty", "empty object", "malformed", "byte-order mark",
         "array map", "null map", "text map", "no map", "broken link"],
)
def test_unusable_files_load_as_a_new_empty_map(state_path, content):
    if content == "directory":
        os.mkdir(state_path)
    elif content == "broken link":
        os.symlink(state_path + ".gone", state_path)
    elif content is not None:
        write(state_path, content)
    first = orvane.load_burn_state(state_path)
    second = orvane.load_burn_state(state_path)
    assert first == {} and type(first) is dict
    assert first is not second


@pytest.mark.skipif(not os.path.isfile("/proc/self/mem"), reason="needs /proc/self/mem")
def test_read_error_loads_as_empty_map():
    # A regular file whose reading fails with EIO.
    assert orvane.load_burn_state("/proc/self/mem") == {}


def test_values_load_as_their_str_in_file_order(state_path):
    write(
        state_path,
        '{"owner_burn_rate": {"b": 0.18, "a": null, "c": true, "d": false, "e": 10,'
        ' "f": 1e-05, "g": NaN, "h": [1, "x"], "i": {"k": 1}, "j": "s"}, "other": 1}',
    )
    assert list(orvane.load_burn_state(state_path).items()) == [
        ("b", "0.18"), ("a", "None"), ("c", "True"), ("d", "False"), ("e", "10"),
        ("f", "1e-05"), ("g", "nan"), ("h", "[1, 'x']"), ("i", "{'k': 1}"), ("j", "s"),
    ]


def test_crlf_file_loads_like_lf(state_path):
    write(state_path, state_text({"2": "0.1", "1": "0.5"}, WHEN).replace("\n", "\r\n"))
    assert list(orvane.load_burn_state(state_path).items()) == [("1", "0.5"), ("2", "0.1")]


@pytest.mark.parametrize(
    "content, error, line",
    [
        (b'{"owner_burn_rate": {"1": "\xff"}}', UnicodeDecodeError, 124),
        (b"[]", AttributeError, 127),
        (b"null", AttributeError, 127),
        (b'"text"', AttributeError, 127),
        (b"3", AttributeError, 127),
    ],
    ids=["invalid UTF-8", "array", "null", "string", "number"],
)
def test_other_load_errors_propagate_and_close_the_file(state_path, content, error, line):
    write(state_path, content)
    fds = open_fds()
    with pytest.raises(error) as exc_info:
        orvane.load_burn_state(state_path)
    assert entries(exc_info)[1] == (MODULE + "load_burn_state", line)
    assert open_fds() == fds


def test_load_uses_the_namespace_os_and_json(restore_namespace, state_path):
    orvane.save_burn_state(state_path, {"1": "0.5"}, WHEN)

    restore_namespace.os = types.SimpleNamespace(path=types.SimpleNamespace(isfile=lambda p: False))
    assert orvane.load_burn_state(state_path) == {}
    restore_namespace.os = os

    class OwnDecodeError(Exception):
        pass

    def load(f):
        raise OwnDecodeError(f.read())

    restore_namespace.json = types.SimpleNamespace(load=load, JSONDecodeError=OwnDecodeError)
    assert orvane.load_burn_state(state_path) == {}

    # json.JSONDecodeError is what the namespace's json has now: the real
    # decoder's error is not it, so it propagates.
    restore_namespace.json = types.SimpleNamespace(load=json.load, JSONDecodeError=OwnDecodeError)
    write(state_path, b"{")
    with pytest.raises(json.JSONDecodeError):
        orvane.load_burn_state(state_path)

    # A json without JSONDecodeError fails the except clause itself.
    restore_namespace.json = types.SimpleNamespace(load=json.load)
    with pytest.raises(AttributeError) as exc_info:
        orvane.load_burn_state(state_path)
    assert isinstance(exc_info.value.__context__, json.JSONDecodeError)
    assert entries(exc_info)[-1] == (MODULE + "load_burn_state", 125)


# ---- references and files ------------------------------------------------------------


# Opening, decoding and encoding files (json's encoder with indent runs in Python)
# leave a varying number of blocks on the interpreter's free lists, up to a couple
# of hundred after memory-hungry tests, whatever the number of calls; the same
# code written in Python does the same. So these checks run enough calls for a
# leak of one block per call to stand far above that.
LONG = dict(warmup=1000, repeat=10000)


def test_no_leaks_on_load_paths(tmp_path):
    good = str(tmp_path / "good.json")
    orvane.save_burn_state(good, {str(n): "0.5" for n in range(20)}, WHEN)
    malformed = str(tmp_path / "malformed.json")
    write(malformed, b"{")
    undecodable = str(tmp_path / "undecodable.json")
    write(undecodable, b'{"\xff": 1}')
    array = str(tmp_path / "array.json")
    write(array, b"[1]")
    fds = open_fds()
    assert_no_leaks(orvane.load_burn_state, good, **LONG)
    assert_no_leaks(orvane.load_burn_state, str(tmp_path / "missing.json"), **LONG)
    assert_no_leaks(orvane.load_burn_state, malformed, **LONG)
    assert_no_leaks(orvane.load_burn_state, undecodable, raises=UnicodeDecodeError, **LONG)
    assert_no_leaks(orvane.load_burn_state, array, raises=AttributeError, **LONG)
    assert open_fds() == fds


def test_no_leaks_on_save_paths(restore_namespace, tmp_path):
    path = str(tmp_path / "state.json")
    burns = {str(n): "0.5" for n in range(20)}
    # Ten thousand real fsyncs would take seconds; the call to os.fsync stays.
    restore_namespace.os = types.SimpleNamespace(fsync=lambda fd: None, replace=os.replace)
    fds = open_fds()
    assert_no_leaks(orvane.save_burn_state, path, burns, WHEN, **LONG)
    assert_no_leaks(orvane.save_burn_state, path, {"1": object()}, WHEN, raises=TypeError, **LONG)
    assert_no_leaks(orvane.save_burn_state, str(tmp_path / "no" / "s.json"), burns, WHEN,
                    raises=FileNotFoundError, **LONG)
    assert open_fds() == fds
    assert files_in(tmp_path) == ["state.json"]
