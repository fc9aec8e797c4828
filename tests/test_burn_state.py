"""The burn state file (load_burn_state, save_burn_state) and the burn diff."""

import builtins
import errno
import fcntl
import grp
import importlib.util
import json
import math
import os
import random
import select
import signal
import stat
import struct
import subprocess
import sys
import textwrap
import time
import traceback
import types

import pytest
from hypothesis import given, settings, strategies as st

from bittensor_orvane import orvane
from burn_files import (files_in, open_fds, reachable_dir, state_path, state_text, umask,  # noqa: F401
                        unprivileged, unprivileged_user)
from leakcheck import assert_no_leaks
from whole_text import whole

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


def test_the_whole_document_is_in_the_file_when_fsync_runs(restore_namespace, state_path):
    # A save is durable only when its bytes have left the process's buffers
    # before fsync: what fsync sees is what survives a power cut.
    synced = []

    def fsync(fd):
        if stat.S_ISREG(os.fstat(fd).st_mode):  # a directory sync is not the point here
            with open(f"/proc/self/fd/{fd}", "rb") as f:
                synced.append(f.read())
        os.fsync(fd)

    restore_namespace.os = types.SimpleNamespace(**{**vars(os), "fsync": fsync})
    for burns in ({"1": "0.5"}, {str(n): f"0.{n:06d}" for n in range(2000)}):
        synced.clear()
        orvane.save_burn_state(state_path, burns, WHEN)
        assert synced == [state_text(burns, WHEN).encode()]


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


def test_symlinked_state_file_is_rewritten_where_it_points(tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    target = real / "burns.json"
    target.write_text("old")
    link = tmp_path / "state.json"
    link.symlink_to(target)
    orvane.save_burn_state(str(link), {"1": "0.5"}, "T")
    assert link.is_symlink()
    assert target.read_text() == state_text({"1": "0.5"}, "T")
    assert files_in(real) == ["burns.json"] and files_in(tmp_path) == ["real", "state.json"]


def kill_while_saving(path, saves, rng):
    """Starts a process that makes ``saves`` (burns and time) in turn without pause and SIGKILLs
    it at a random moment after its saving began (a loaded machine starts it
    slowly, and a kill before the first save would land in no save); gives
    its wait status."""
    ready, told = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: save until killed
        try:
            orvane.save_burn_state(path, *saves[0])
            os.write(told, b"x")
            while True:
                for save in saves:
                    orvane.save_burn_state(path, *save)
        finally:
            os._exit(1)
    os.close(told)
    try:
        if select.select([ready], [], [], 20)[0]:
            time.sleep(rng.uniform(0, 0.01))
        os.kill(pid, signal.SIGKILL)
        return os.waitpid(pid, 0)[1]
    finally:
        os.close(ready)


LARGE = {str(n): f"0.{n:07d}" for n in range(2000)}


def test_save_survives_sigkill_at_random_moments(tmp_path):
    """A child saves two maps in turn without pause and is killed with SIGKILL
    at random moments: each time the file must hold one complete document, and
    only the save that was cut short may have left its temporary file."""
    path = str(tmp_path / "state.json")
    small = {str(n): f"0.{n:04d}" for n in range(5)}
    complete = {state_text(small, "small"), state_text(LARGE, "large")}
    orvane.save_burn_state(path, small, "small")
    rng = random.Random(7)
    interrupted = 0
    for _ in range(40):
        status = kill_while_saving(path, [(LARGE, "large"), (small, "small")], rng)
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL
        with open(path, encoding="utf-8") as f:
            assert f.read() in complete
        assert orvane.load_burn_state(path) in (small, LARGE)
        leftovers = [name for name in files_in(tmp_path) if name != "state.json"]
        assert len(leftovers) <= 1
        for name in leftovers:
            assert name.startswith("state.json.") and name.endswith(".tmp")
            os.remove(tmp_path / name)
        interrupted += len(leftovers)
    # The kills did land inside saves, not only between them.
    assert interrupted > 0


# ---- saving: where the directory takes no new file, owners, error names, leftovers ----


def set_owner(path, uid, gid, mode):
    os.chown(path, uid, gid)
    os.chmod(path, mode)


def owner_and_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


NEW_BURNS = {"1": "0.7", "3": "0.1"}


@pytest.mark.parametrize("case", ["writable file", "no file", "read-only file"])
def test_a_directory_that_takes_no_new_file(reachable_dir, case):
    """The watcher may write the state file but not its directory (a
    root-owned directory, for instance): the file is rewritten in place. Where
    that cannot work either, the error names the state file."""
    path = str(reachable_dir / "state.json")
    user = unprivileged_user() if os.geteuid() == 0 else None
    if case != "no file":
        orvane.save_burn_state(path, OLD_BURNS, "old")
        uid, gid = (user.pw_uid, user.pw_gid) if user else (os.getuid(), os.getgid())
        set_owner(path, uid, gid, 0o640 if case == "writable file" else 0o444)
    before = os.stat(path) if case != "no file" else None
    os.chmod(reachable_dir, 0o555)

    def save():
        try:
            orvane.save_burn_state(path, NEW_BURNS, WHEN)
        except OSError as exc:
            return type(exc), exc.errno, exc.filename, exc.filename2
        return None

    outcome = unprivileged(save)
    if case == "writable file":
        assert outcome is None
        with open(path, encoding="utf-8") as f:
            assert f.read() == state_text(NEW_BURNS, WHEN)
        after = os.stat(path)
        assert (after.st_ino, after.st_uid, after.st_gid, after.st_mode) == (
            before.st_ino, before.st_uid, before.st_gid, before.st_mode)
    else:
        assert outcome == (PermissionError, errno.EACCES, path, None)
    if case == "read-only file":
        with open(path, encoding="utf-8") as f:
            assert f.read() == state_text(OLD_BURNS, "old")
    assert files_in(reachable_dir) == ([] if case == "no file" else ["state.json"])


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_IMMUTABLE_FL = 0x80086601, 0x40086602, 0x10


def set_immutable(directory, on):
    """Sets or clears a directory's immutable flag (chattr +i / -i)."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        flags = struct.unpack("l", fcntl.ioctl(fd, FS_IOC_GETFLAGS, bytes(8)))[0]
        flags = flags | FS_IMMUTABLE_FL if on else flags & ~FS_IMMUTABLE_FL
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("l", flags))
    finally:
        os.close(fd)


@pytest.fixture
def immutable_dir(tmp_path):
    """A directory that takes no new entry, even from root: creating a file
    there fails with EPERM. Its flag is cleared after the test."""
    directory = tmp_path / "immutable"
    directory.mkdir()
    (directory / "state.json").write_text(state_text(OLD_BURNS, "old"), encoding="utf-8")
    try:
        set_immutable(directory, True)
    except OSError as exc:
        pytest.skip(f"cannot make a directory immutable here: {exc}")
    try:
        yield directory
    finally:
        set_immutable(directory, False)


def test_a_directory_refusing_with_eperm_gets_a_synced_rewrite_in_place(restore_namespace, immutable_dir):
    path = str(immutable_dir / "state.json")
    before = os.stat(path)
    synced = []

    def fsync(fd):
        with open(f"/proc/self/fd/{fd}", "rb") as f:
            synced.append(f.read())
        os.fsync(fd)

    restore_namespace.os = types.SimpleNamespace(**{**vars(os), "fsync": fsync})
    orvane.save_burn_state(path, NEW_BURNS, WHEN)
    assert synced == [state_text(NEW_BURNS, WHEN).encode()]
    assert os.stat(path).st_ino == before.st_ino and files_in(immutable_dir) == ["state.json"]


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
@pytest.mark.parametrize("saver", ["root", "a member of the file's group", "another user"])
def test_the_replaced_file_keeps_owner_and_group_where_the_saver_may_set_them(reachable_dir, saver):
    user = unprivileged_user()
    if user is None:
        pytest.skip("needs the user nobody")
    try:
        group = grp.getgrnam("users").gr_gid
    except KeyError:
        pytest.skip("needs the group users")
    path = str(reachable_dir / "state.json")
    orvane.save_burn_state(path, OLD_BURNS, "old")
    os.chmod(reachable_dir, 0o777)
    if saver == "root":
        set_owner(path, user.pw_uid, group, 0o640)
        orvane.save_burn_state(path, NEW_BURNS, WHEN)
        expected = (user.pw_uid, group, 0o640)
    else:
        # Written by nobody, who may not give the file back to root; a member
        # of its group can still keep that.
        set_owner(path, 0, group, 0o666)
        groups = [group] if saver == "a member of the file's group" else []
        unprivileged(lambda: orvane.save_burn_state(path, NEW_BURNS, WHEN), groups=groups)
        expected = (user.pw_uid, group if groups else user.pw_gid, 0o666)
    assert owner_and_mode(path) == expected
    assert orvane.load_burn_state(path) == NEW_BURNS
    assert files_in(reachable_dir) == ["state.json"]


def missing_directory(tmp_path):
    return str(tmp_path / "missing" / "state.json")


def directory_in_the_way(tmp_path):
    (tmp_path / "state.json").mkdir()
    return str(tmp_path / "state.json")


def directory_with_a_slash(tmp_path):
    (tmp_path / "state.json").mkdir()
    return str(tmp_path / "state.json") + "/"


def link_to_a_directory(tmp_path):
    (tmp_path / "burns").mkdir()
    (tmp_path / "state.json").symlink_to(tmp_path / "burns")
    return str(tmp_path / "state.json")


def link_into_a_missing_directory(tmp_path):
    (tmp_path / "state.json").symlink_to(tmp_path / "gone" / "burns.json")
    return str(tmp_path / "state.json")


def name_too_long(tmp_path):
    return str(tmp_path / ("n" * 256))


def empty_path(tmp_path):
    return ""


def nul_in_the_name(tmp_path):
    return str(tmp_path / "state\0.json")


def as_read(exc):
    """What a caller sees of an error: its type, text, arguments and names."""
    return (type(exc), str(exc), exc.args, getattr(exc, "errno", None), getattr(exc, "filename", None),
            getattr(exc, "filename2", None))


def what_open_raises(path):
    """The interpreter's own error for writing ``path``."""
    try:
        open(path, "w", encoding="utf-8").close()
    except (OSError, ValueError) as exc:
        return as_read(exc)
    raise AssertionError(f"open({path!r}) succeeded")


@pytest.mark.parametrize("setup", [missing_directory, directory_in_the_way, directory_with_a_slash, link_to_a_directory,
                                   link_into_a_missing_directory, name_too_long, empty_path, nul_in_the_name])
def test_save_errors_read_as_the_interpreters_own_for_the_path(tmp_path, setup):
    path = setup(tmp_path)
    before = files_in(tmp_path)
    with pytest.raises((OSError, ValueError)) as exc_info:
        orvane.save_burn_state(path, NEW_BURNS, WHEN)
    assert as_read(exc_info.value) == what_open_raises(path)
    assert " -> " not in str(exc_info.value) and ".tmp" not in str(exc_info.value)
    assert files_in(tmp_path) == before


def look_alikes(stray):
    """Names that are not temporary files of the state file whose temporary
    file is ``stray``: another state file's, and near misses of the form."""
    stem = stray[:-16]  # up to the 12 hex digits and ".tmp"
    if stem.startswith(".orvane."):  # the form for long names carries a hash of the name
        other = f".orvane.{int(stem[8:16], 16) ^ 1:08x}."
    else:
        other = "other.json."
    return [other + "0123456789ab.tmp", stem + "0123456789AB.tmp", stem + "0123456789a.tmp",
            stem + "0123456789abc.tmp", stray + ".bak", "x" + stray]


@pytest.mark.parametrize("name", ["state.json", "n" * 250], ids=["usual name", "name too long for the suffix"])
def test_strays_of_killed_saves_are_removed_by_the_next_save(tmp_path, name):
    path = str(tmp_path / name)
    orvane.save_burn_state(path, OLD_BURNS, "old")
    rng = random.Random(name)
    deadline = time.monotonic() + 15
    strays = []
    while len(strays) <= 10 and time.monotonic() < deadline:  # kill until enough landed inside saves
        kill_while_saving(path, [(LARGE, "large")], rng)
        strays = [n for n in files_in(tmp_path) if n != name]
    assert len(strays) > 10
    # One stray stays young, as the file of a save still running would be;
    # the others and the look-alikes are made older than ten minutes.
    running, *old = strays
    others = look_alikes(running)
    for other in others:
        (tmp_path / other).write_text("not a stray of this state file")
    others.append(running[:-16] + "fedcba987654.tmp")
    (tmp_path / others[-1]).mkdir()  # named as one, but not a regular file
    long_ago = time.time() - 11 * 60
    for other in old + others:
        os.utime(tmp_path / other, (long_ago, long_ago))
    orvane.save_burn_state(path, NEW_BURNS, WHEN)
    assert files_in(tmp_path) == sorted([name, running] + others)
    assert orvane.load_burn_state(path) == NEW_BURNS


RAISING_HANDLER = """
import json, signal, sys, time
from bittensor_orvane import orvane
path, wanted = sys.argv[1], int(sys.argv[2])
burns = {str(n): f"0.{n:04d}" for n in range(300)}
armed = False

def interrupt(signum, frame):
    # Raises into a save only: armed just before the call, disarmed after it.
    global armed
    if armed:
        armed = False
        raise KeyboardInterrupt

signal.signal(signal.SIGALRM, interrupt)
signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
interrupted = saved = 0
deadline = time.monotonic() + 40
while interrupted < wanted and time.monotonic() < deadline:
    try:
        armed = True
        orvane.save_burn_state(path, burns, "new")
        armed = False
        saved += 1
    except KeyboardInterrupt:
        interrupted += 1
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"interrupted": interrupted, "saved": saved}))
"""


def test_saves_interrupted_by_a_raising_signal_handler_leave_no_file(tmp_path):
    path = str(tmp_path / "state.json")
    orvane.save_burn_state(path, OLD_BURNS, "old")
    done = subprocess.run([sys.executable, "-c", RAISING_HANDLER, path, "1000"],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    counts = json.loads(done.stdout)
    assert counts["interrupted"] == 1000
    assert files_in(tmp_path) == ["state.json"]
    with open(path, encoding="utf-8") as f:
        assert f.read() in {state_text(OLD_BURNS, "old"),
                            state_text({str(n): f"0.{n:04d}" for n in range(300)}, "new")}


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


# ---- diff ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prev, current, threshold, expected",
    [
        ({"1": "0.5", "2": "0.1", "4": "0.2"}, {"2": "0.3", "10": "0.2", "1": "0.5", "3": "0.7"}, 0.1,
         [("2", "0.1", "0.3")]),
        ({"9": "0", "10": "0"}, {"10": "1", "9": "1"}, 0.0, [("9", "0", "1"), ("10", "0", "1")]),
        ({"5": "abc"}, {"5": "abd"}, 1e9, [("5", "abc", "abd")]),
        ({"5": "abc"}, {"5": "abc"}, -1.0, []),
        ({"1": "0.2", "2": "1.0"}, {"1": "0.3", "2": "1.1"}, 0.1, [("2", "1.0", "1.1")]),
        ({"1": "0.10"}, {"1": "0.1"}, 0.0, []),
        ({"1": "0.5"}, {"1": "0.5"}, -1.0, [("1", "0.5", "0.5")]),
        ({"1": "0.5"}, {"1": "n/a"}, 100.0, [("1", "0.5", "n/a")]),
        ({"1": "inf"}, {"1": "inf"}, 0.0, []),
        ({"1": "0.5"}, {"1": "0.9"}, float("nan"), []),
        ({}, {"3": "0.5", "1": "0.1"}, 0.0, []),
        ({"1": "0.5"}, {}, 0.0, []),
        ({" 1": "0.1", "01": "0.1"}, {"1": "0.9"}, 0.0, []),
        ({"1": None}, {"1": "0.9"}, 0.0, []),
    ],
    ids=["mixed", "integer order", "texts", "equal texts", "double rounding", "equal numbers",
         "negative threshold", "one text", "infinities", "nan threshold", "empty prev",
         "empty current", "no numeric matching", "stored None"],
)
def test_diff_cases(prev, current, threshold, expected):
    before = (dict(prev), list(prev.items()), list(current.items()))
    assert orvane.diff_burns(prev, current, threshold) == expected
    assert (dict(prev), list(prev.items()), list(current.items())) == before


def test_diff_orders_by_int_value_stably():
    big = str(2**70)
    current = {"07": "1", " 3": "1", big: "1", "+7": "1", "-1": "1", "1_0": "1",
               "\u0661\u0662": "1", "-" + big: "1", "7": "1", str(2**63): "1", "2": "1"}
    prev = {k: "0" for k in current}
    netuids = [change[0] for change in orvane.diff_burns(prev, current, 0.0)]
    assert netuids == ["-" + big, "-1", "2", " 3", "07", "+7", "7", "1_0", "\u0661\u0662", str(2**63), big]
    assert netuids == sorted(current, key=int)
    reordered = dict(reversed(current.items()))
    assert [c[0] for c in orvane.diff_burns(prev, reordered, 0.0)] == sorted(reordered, key=int)


# Equal netuid values spelled in several ways, sparse (far apart, and beyond 64
# bits), and more than sixteen of them: many enough for a general sort, which
# is stable only when told to be.
SPELLINGS = [
    spelling
    for value in (7, -3, 10**6, 2**70, 12, 10**12)
    for sign in ["-" if value < 0 else ""]
    for spelling in (str(value), f" {value}", f"{value}\n", f"{sign or '+'}0{abs(value)}", f"{sign}00{abs(value)}")
]


@settings(max_examples=60, deadline=None)
@given(st.permutations(SPELLINGS))
def test_diff_orders_many_sparse_keys_as_sorted_by_int(netuids):
    current = {netuid: "1" for netuid in netuids}
    prev = {netuid: "0" for netuid in reversed(netuids)}
    assert [change[0] for change in orvane.diff_burns(prev, current, 0.0)] == sorted(current, key=int)


def test_diff_accepts_keys_that_int_reads():
    assert orvane.diff_burns({5: "0", 2.5: "0"}, {5: "1", 2.5: "1"}, 0.0) == [(2.5, "0", "1"), (5, "0", "1")]


@pytest.mark.parametrize("prev", [{}, {"1": "0.5"}])
def test_unparsable_netuid_raises_before_any_comparison(restore_namespace, prev):
    calls = []
    restore_namespace.owner_burn_changed = lambda *args: calls.append(args) or True
    with pytest.raises(ValueError, match=whole("invalid literal for int() with base 10: 'x'")):
        orvane.diff_burns(prev, {"1": "0.9", "x": "0.1", "2": "0.3"}, 0.0)
    assert calls == []
    with pytest.raises(TypeError):
        orvane.diff_burns(prev, {"1": "0.9", None: "0.1"}, 0.0)
    assert calls == []


def test_diff_reports_the_failing_statement():
    with pytest.raises(ValueError) as exc_info:
        orvane.diff_burns({}, {"x": "1"}, 0.0)
    assert entries(exc_info)[1:] == [(MODULE + "diff_burns", 149)]
    old_text = "Argument 'old' has incorrect type (expected str, got float)"
    with pytest.raises(TypeError, match=whole(old_text)) as exc_info:
        orvane.diff_burns({"1": 0.5}, {"1": "0.5"}, 0.0)
    assert entries(exc_info)[1:] == [(MODULE + "diff_burns", 153)]
    with pytest.raises(TypeError, match=whole("Argument 'new' has incorrect type (expected str, got float)")):
        orvane.diff_burns({"1": "0.5"}, {"1": 0.5}, 0.0)


def test_diff_asks_the_namespace_owner_burn_changed_at_each_use(restore_namespace):
    calls = []

    def first(*args, **kwargs):
        calls.append(("first", args, kwargs))
        restore_namespace.owner_burn_changed = second
        return "yes"

    def second(*args, **kwargs):
        calls.append(("second", args, kwargs))
        return len(calls) % 2  # truth of a non-bool result decides

    restore_namespace.owner_burn_changed = first
    prev = {"1": "a", "2": "b", "3": "c", "4": "d"}
    current = {"4": "D", "3": "C", "5": "E", "2": "B", "1": "A"}
    assert orvane.diff_burns(prev, current, 2) == [("1", "a", "A"), ("3", "c", "C")]
    assert calls == [
        ("first", ("a", "A", 2.0), {}),
        ("second", ("b", "B", 2.0), {}),
        ("second", ("c", "C", 2.0), {}),
        ("second", ("d", "D", 2.0), {}),
    ]
    assert all(type(args[2]) is float for _, args, _ in calls)


class RebindsOnCompare(str):
    """A netuid whose comparison (made by the dict lookup of a pair) binds
    ``owner_burn_changed`` to ``replacement``."""

    __hash__ = str.__hash__
    replacement = None

    def __eq__(self, other):
        orvane.owner_burn_changed = type(self).replacement
        return str.__eq__(self, other)


@pytest.mark.parametrize("rebinding_in", ["prev", "current"])
@pytest.mark.parametrize("start, then", [("own", "stub"), ("stub", "own")])
def test_diff_follows_a_rebinding_made_by_a_netuid_comparison(restore_namespace, rebinding_in, start, then):
    calls = []

    def stub(old, new, threshold):
        calls.append((old, new))
        return False

    own = orvane.owner_burn_changed
    functions = {"own": own, "stub": stub}
    restore_namespace.owner_burn_changed = functions[start]
    RebindsOnCompare.replacement = functions[then]
    prev = {"1": "0.1", "2": "0.2", "3": "0.3"}
    current = {"1": "0.5", "2": "0.6", "3": "0.7"}
    maps = {"prev": prev, "current": current}
    side = maps[rebinding_in]
    maps[rebinding_in] = {RebindsOnCompare(k) if k == "2" else k: v for k, v in side.items()}
    changes = orvane.diff_burns(maps["prev"], maps["current"], 0.01)
    # Pair 1 is decided by the function bound at the start; the lookup of
    # pair 2 rebinds the name, and pairs 2 and 3 are decided by the new one.
    decided_by = [start] + [then] * 2
    assert [c[0] for c in changes] == [n for n, f in zip("123", decided_by) if f == "own"]
    assert calls == [(prev[n], current[n]) for n, f in zip("123", decided_by) if f == "stub"]


@pytest.fixture
def builtins_restored():
    """Gives the builtins module and removes what a test bound there."""
    before = set(vars(builtins))
    yield builtins
    for name in set(vars(builtins)) - before:
        delattr(builtins, name)


class CollidesWithName:
    """A dict key with the hash of a module-level name: a lookup of that name
    compares it first and so runs ``then`` (once, when armed) while the
    lookup is under way."""

    def __init__(self, name, then):
        self.name, self.then = name, then

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        then, self.then = self.then, None
        if then is not None:
            then()
        return False


def test_a_name_bound_while_a_lookup_of_it_is_under_way_is_seen_by_the_next_use(restore_namespace,
                                                                               builtins_restored):
    calls = []

    def never(old, new, threshold):
        calls.append("never")
        return False

    own = orvane.owner_burn_changed
    del restore_namespace.owner_burn_changed
    # Ahead of the name in the builtins' probe order: the lookup for pair 1
    # has passed the namespace when the key's comparison binds the name
    # there, and answers the builtins' function; the next pair's lookup must
    # not take that answer as still current.
    key = CollidesWithName("owner_burn_changed", None)
    vars(builtins_restored)[key] = None
    try:
        builtins_restored.owner_burn_changed = never
        key.then = lambda: setattr(orvane, "owner_burn_changed", own)  # armed now that the name is bound
        changes = orvane.diff_burns({"1": "0.1", "2": "0.2", "3": "0.3"}, {"1": "0.5", "2": "0.6", "3": "0.7"}, 0.01)
        assert key.then is None and calls == ["never"]
        assert changes == [("2", "0.2", "0.6"), ("3", "0.3", "0.7")]
    finally:
        del vars(builtins_restored)[key]


def test_diff_sees_every_rebinding_between_and_during_calls(restore_namespace, builtins_restored):
    prev = {"1": "0.1", "2": "0.2", "3": "0.3", "4": "0.4", "5": "0.5"}
    current = {"1": "0.9", "2": "0.9", "3": "0.9", "4": "0.9", "5": "0.9"}
    everything = [(n, prev[n], current[n]) for n in current]
    own = orvane.owner_burn_changed

    def never(old, new, threshold):
        return False

    # Between calls: each change is seen by the next call.
    assert orvane.diff_burns(prev, current, 0.01) == everything
    orvane.owner_burn_changed = never
    assert orvane.diff_burns(prev, current, 0.01) == []
    orvane.owner_burn_changed = own
    assert orvane.diff_burns(prev, current, 0.01) == everything
    del orvane.owner_burn_changed
    with pytest.raises(NameError, match=whole("name 'owner_burn_changed' is not defined")):
        orvane.diff_burns(prev, current, 0.01)
    builtins_restored.owner_burn_changed = never  # found in the builtins
    assert orvane.diff_burns(prev, current, 0.01) == []
    builtins_restored.owner_burn_changed = own
    assert orvane.diff_burns(prev, current, 0.01) == everything
    builtins_restored.owner_burn_changed = never
    assert orvane.diff_burns(prev, current, 0.01) == []
    orvane.owner_burn_changed = own  # the namespace shadows the builtins again
    assert orvane.diff_burns(prev, current, 0.01) == everything
    del orvane.owner_burn_changed
    assert orvane.diff_burns(prev, current, 0.01) == []
    del builtins_restored.owner_burn_changed
    with pytest.raises(NameError):
        orvane.diff_burns(prev, current, 0.01)
    orvane.owner_burn_changed = own
    assert orvane.diff_burns(prev, current, 0.01) == everything
    namespace, diff = vars(orvane), orvane.diff_burns
    saved = dict(namespace)
    namespace.clear()
    with pytest.raises(NameError):
        diff(prev, current, 0.01)
    namespace.update(saved, owner_burn_changed=never)
    assert diff(prev, current, 0.01) == []
    namespace["owner_burn_changed"] = own
    assert diff(prev, current, 0.01) == everything

    # During a call: each pair is decided by what the name means at that moment.
    calls = []

    def first(old, new, threshold):  # leaves the namespace, the builtins one takes over
        calls.append("first")
        del orvane.owner_burn_changed
        builtins_restored.owner_burn_changed = second
        return True

    def second(old, new, threshold):  # binds the namespace name, which shadows the builtins
        calls.append("second")
        orvane.owner_burn_changed = third
        return False

    def third(old, new, threshold):  # the builtins one is replaced, then unshadowed
        calls.append("third")
        builtins_restored.owner_burn_changed = fourth
        del orvane.owner_burn_changed
        return False

    def fourth(old, new, threshold):  # the module's own comes back
        calls.append("fourth")
        orvane.owner_burn_changed = own
        return False

    orvane.owner_burn_changed = first
    assert orvane.diff_burns(prev, current, 0.01) == [everything[0], everything[4]]
    assert calls == ["first", "second", "third", "fourth"]


def test_diff_reads_prev_as_it_is_when_each_pair_is_decided(restore_namespace):
    prev = {"1": "0.1", "2": "0.2", "3": "0.3", "4": "0.4"}
    current = {"1": "0.9", "2": "0.9", "3": "0.9", "4": "0.9"}
    own = orvane.owner_burn_changed

    def first(old, new, threshold):  # prev rebuilt in another order, then the module's own decides
        prev.clear()
        prev.update({"4": "0.9", "3": "0.3", "2": "0.5"})
        orvane.owner_burn_changed = own
        return True

    orvane.owner_burn_changed = first
    assert orvane.diff_burns(prev, current, 0.01) == [("1", "0.1", "0.9"), ("2", "0.5", "0.9"), ("3", "0.3", "0.9")]


@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None, reason="needs _testcapi to take every dict watcher")
def test_names_are_looked_up_where_no_dict_watcher_is_left():
    code = """
        import _testcapi
        try:
            while True:
                _testcapi.add_dict_watcher(0)
        except RuntimeError:
            pass
        from bittensor_orvane import orvane
        prev, current = {"1": "0.1", "2": "0.2"}, {"1": "0.9", "2": "0.2"}
        own = orvane.owner_burn_changed
        assert orvane.diff_burns(prev, current, 0.01) == [("1", "0.1", "0.9")]
        orvane.owner_burn_changed = lambda old, new, threshold: True
        assert len(orvane.diff_burns(prev, current, 0.01)) == 2
        del orvane.owner_burn_changed
        try:
            orvane.diff_burns(prev, current, 0.01)
        except NameError:
            pass
        else:
            raise AssertionError("no NameError")
        orvane.owner_burn_changed = own
        assert orvane.diff_burns(prev, current, 0.01) == [("1", "0.1", "0.9")]
        print("ok")
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")


def test_diff_with_owner_burn_changed_replaced_or_gone(restore_namespace):
    restore_namespace.owner_burn_changed = orvane.format_owner_burn
    with pytest.raises(TypeError, match=whole("format_owner_burn() takes exactly 1 positional argument (3 given)")):
        orvane.diff_burns({"1": "0.5"}, {"1": "0.6"}, 0.0)

    def boom(old, new, threshold):
        raise KeyError(old)

    restore_namespace.owner_burn_changed = boom
    with pytest.raises(KeyError):
        orvane.diff_burns({"1": "0.5"}, {"1": "0.6"}, 0.0)

    del restore_namespace.owner_burn_changed
    assert orvane.diff_burns({}, {"1": "0.6"}, 0.0) == []
    with pytest.raises(NameError, match=whole("name 'owner_burn_changed' is not defined")):
        orvane.diff_burns({"1": "0.5"}, {"1": "0.6"}, 0.0)


def reference_diff(prev, current, threshold):
    """diff_burns written plainly, asking the module's owner_burn_changed."""
    changes = []
    for netuid, new in sorted(current.items(), key=lambda kv: int(kv[0])):
        old = prev.get(netuid)
        if old is not None and orvane.owner_burn_changed(old, new, float(threshold)):
            changes.append((netuid, old, new))
    return changes


# Texts near and far from the numbers the change test reads quickly: plain
# decimals of any length, exponents, signs and spaces, words, Unicode digits,
# underscores and junk.
space = st.sampled_from(["", " ", "\t", "\n", "\x0b", "\x1c", "\u2003"])
plain_number = st.builds(
    lambda sign, whole, fraction, exponent: sign + whole + fraction + exponent,
    st.sampled_from(["", "+", "-", "--"]),
    st.text("0123456789", max_size=25),
    st.one_of(st.just(""), st.text("0123456789", max_size=25).map(lambda d: "." + d)),
    st.one_of(st.just(""), st.builds(lambda e, s, d: e + s + d, st.sampled_from("eE"),
                                     st.sampled_from(["", "+", "-"]), st.text("0123456789", max_size=6))),
)
burn_text = st.one_of(
    st.builds(lambda a, n, b: a + n + b, space, plain_number, space),
    st.floats(allow_nan=True).map(repr),
    st.sampled_from(["inf", "-Infinity", "nan", "1_000.5", "0x10", "", "abc", "1\x00", "\u0661.\u0665",
                     "9007199254740993", "9007199254740993.0", "4.9e-324", "2e-324", "1e-400",
                     "1e400", "1.7976931348623157e308", "1.7976931348623159e308", "0.1e23",
                     "123456789012345678e-5", "1e22", "1e23", "0." + "0" * 30 + "1"]),
    st.text(max_size=8),
)


@settings(max_examples=400, deadline=None)
@given(
    st.dictionaries(st.integers(-5, 40).map(str), burn_text, max_size=12),
    st.dictionaries(st.integers(-5, 40).map(str), burn_text, max_size=12),
    st.one_of(st.floats(allow_nan=True), st.sampled_from([0.0, 0.1, -1.0])),
)
def test_diff_matches_the_plain_definition(prev, current, threshold):
    assert orvane.diff_burns(prev, current, threshold) == reference_diff(prev, current, threshold)


@settings(max_examples=400, deadline=None)
@given(burn_text)
def test_a_text_and_the_repr_of_its_value_are_no_change(text):
    try:
        value = float(text)
    except ValueError:
        return
    # One rounding step apart would count as a change at threshold 0.
    assert orvane.diff_burns({"1": text}, {"1": repr(value)}, 0.0) == []
    assert orvane.diff_burns({"1": text}, {"1": repr(value)}, -0.5) == (
        [] if value != value or value in (float("inf"), float("-inf")) else [("1", text, repr(value))]
    )


# "+"-signed decimals with 17 or more significant digits: the quick reading
# takes no "+" and the quick exact one only 19 digits that fit a double's
# mantissa, so these must reach the interpreter's own parser. The first four
# read one unit in the last place off when their digits are first made a
# double and then divided by the power of ten.
PLUS_LONG = [
    "+0.9309340448879952184",
    "+0.00099052548295967466",
    "+0.721682330673244456",
    "+0.013295274741208063",
    "+0.12345678901234567",
    "+1234567.8901234567891",
    "+0.10000000000000000555111512312578271",  # just above the tie between two doubles
    "+0.50000000000000005551115123125782702118",
    "+0.9999999999999999444888487687421729788184",
    "  +0.30000000000000004440892098500626162\n",
    "+000.000000000000000000012345678901234567890123",
]


@pytest.mark.parametrize("text", PLUS_LONG)
def test_long_plus_signed_decimals_are_read_as_the_interpreter_reads_them(restore_namespace, text):
    value = float(text)
    assert orvane.format_owner_burn(text) == format(value, ".4f")
    restore_namespace.OWNER_BURN_DECIMALS = 40  # shows the double itself
    assert orvane.format_owner_burn(text) == format(value, ".40f")
    up, down = math.nextafter(value, math.inf), math.nextafter(value, -math.inf)
    current = {"1": repr(value), "2": repr(up), "3": repr(down), "4": "0"}
    assert orvane.diff_burns({n: text for n in current}, current, 0.0) == [
        (n, text, new) for n, new in current.items() if n != "1"]
    # The threshold at the difference itself: no change; a step below it: one.
    assert orvane.diff_burns({"4": text}, {"4": "0"}, value) == []
    assert orvane.diff_burns({"4": text}, {"4": "0"}, down) == [("4", text, "0")]


# ---- references and files ------------------------------------------------------------


# Opening, decoding and encoding files (json's encoder with indent runs in Python)
# can leave some blocks on the interpreter's free lists in a round, whatever
# the number of calls; measured over the whole suite that stays below twenty.
# Rounds of 2000 calls put the bar (200 blocks) ten times above that, while a
# leak of one block per call still shows as 2000.
LONG = dict(warmup=200, repeat=2000)


@pytest.mark.leakcheck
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


@pytest.mark.leakcheck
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


@pytest.mark.leakcheck
def test_no_leaks_on_in_place_saves(restore_namespace, reachable_dir):
    path = str(reachable_dir / "state.json")
    burns = {str(n): "0.5" for n in range(20)}
    orvane.save_burn_state(path, burns, WHEN)
    user = unprivileged_user() if os.geteuid() == 0 else None
    if user is not None:
        os.chown(path, user.pw_uid, user.pw_gid)
    os.chmod(reachable_dir, 0o555)  # the directory takes no temporary file
    restore_namespace.os = types.SimpleNamespace(fsync=lambda fd: None, replace=os.replace)

    def measure():
        fds = open_fds()
        assert_no_leaks(orvane.save_burn_state, path, burns, WHEN, **LONG)
        assert_no_leaks(orvane.save_burn_state, str(reachable_dir / "new.json"), burns, WHEN,
                        raises=PermissionError, **LONG)
        assert open_fds() == fds

    unprivileged(measure, timeout=150)
    assert files_in(reachable_dir) == ["state.json"]


@pytest.mark.leakcheck
def test_no_leaks_on_diff_paths(restore_namespace):
    prev = {str(n): f"0.{n:03d}" for n in range(60)}
    current = {str(n): f"0.{n + (50 if n % 10 == 0 else 0):03d}" for n in reversed(range(70))}
    current[str(2**80)] = "0.5"
    prev[str(2**80)] = "junk"
    assert_no_leaks(orvane.diff_burns, prev, current, 0.01)
    assert_no_leaks(orvane.diff_burns, prev, {"1": "0.5", "x": "1"}, 0.01, raises=ValueError)
    assert_no_leaks(orvane.diff_burns, {"1": 0.5}, {"1": "0.5"}, 0.01, raises=TypeError)
    # Maps in netuid order: prev walked in step; a failure after a change was found.
    in_order = dict(sorted(current.items(), key=lambda item: int(item[0])))
    assert_no_leaks(orvane.diff_burns, prev, in_order, 0.01)
    assert_no_leaks(orvane.diff_burns, {"1": "0.1", "2": "0.2"}, {"1": "0.5", "2": 0.5}, 0.01, raises=TypeError)
    restore_namespace.owner_burn_changed = lambda old, new, threshold: [old]
    assert_no_leaks(orvane.diff_burns, prev, current, 0.01)


@pytest.mark.parametrize(
    "burn, threshold, changed",
    [("0.5", 0.0, False), ("0.5", -1.0, True), ("inf", -1.0, False), ("nan", -1.0, False),
     ("abc", -1.0, False), ("0.5", float("nan"), False)],
)
def test_diff_of_equal_texts(burn, threshold, changed):
    # Equal texts are equal numbers: a change only below a negative threshold.
    expected = [("1", burn, burn)] if changed else []
    assert orvane.diff_burns({"1": burn}, {"1": burn}, threshold) == expected
    assert orvane.owner_burn_changed(burn, burn, threshold) is changed
