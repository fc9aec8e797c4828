"""Helpers for tests that read or write burn state files.

Import what a test module needs, fixtures included (pytest finds fixtures that
are imported into a test module):

    from burn_files import state_path, state_text, open_fds, umask, files_in

For saves where file permissions must bind although the tests run as root:
``reachable_dir`` (a directory every user can reach) and ``unprivileged``
(runs a function as the user nobody).
"""

import contextlib
import json
import os
import pathlib
import pickle
import pwd
import select
import shutil
import signal
import stat
import tempfile
import time

import pytest


@pytest.fixture
def state_path(tmp_path):
    """Path (str) of a state file that does not exist yet, alone in its own
    temporary directory, so that any other file appearing there (a temporary
    file left behind) can be seen with ``files_in(tmp_path)``."""
    return str(tmp_path / "state.json")


def state_text(burns, updated_at):
    """The exact text that save_burn_state(path, burns, updated_at) writes."""
    document = {"updated_at_utc": updated_at, "owner_burn_rate": burns}
    return json.dumps(document, indent=2, sort_keys=True) + "\n"


def files_in(directory):
    """Sorted names of the entries of a directory."""
    return sorted(os.listdir(directory))


def open_fds():
    """Number of file descriptors this process has open (Linux)."""
    return len(os.listdir("/proc/self/fd"))


@contextlib.contextmanager
def umask(mask):
    """Run the block with the process umask set to ``mask``."""
    old = os.umask(mask)
    try:
        yield
    finally:
        os.umask(old)


def _open_to_all(directory):
    """Whether every user may pass through ``directory`` and all above it."""
    path = pathlib.Path(directory).resolve()
    try:
        return all(os.stat(d).st_mode & stat.S_IXOTH for d in (path, *path.parents))
    except OSError:
        return False


def reachable_base():
    """Where directories every user can reach are made: the temporary
    directory when all above it is open to all (``/tmp``), otherwise a shared
    one. A private temporary directory (``mktemp -d``, systemd's PrivateTmp)
    sits inside a directory only its owner may enter."""
    for base in (tempfile.gettempdir(), "/dev/shm", "/var/tmp", "/tmp"):
        if os.path.isdir(base) and os.access(base, os.W_OK) and _open_to_all(base):
            return base
    pytest.skip("no directory that every user can reach")


@pytest.fixture
def reachable_dir():
    """A new directory (pathlib.Path) that every user can reach: the parents of
    ``tmp_path`` are closed to all but its owner. Removed after the test,
    whatever permissions the test left on it."""
    path = tempfile.mkdtemp(prefix="orvane-test-", dir=reachable_base())
    os.chmod(path, 0o755)
    yield pathlib.Path(path)
    os.chmod(path, 0o755)
    shutil.rmtree(path)


def unprivileged_user():
    """The user nobody's passwd entry (what ``unprivileged`` drops to when
    running as root), or None where there is no such user."""
    try:
        return pwd.getpwnam("nobody")
    except KeyError:
        return None


def unprivileged(fn, groups=(), timeout=60):
    """``fn()`` run where file permissions bind: as root, in a forked child that
    has dropped to the user nobody (with ``groups`` as its supplementary
    groups); otherwise in this process. Gives what ``fn`` returned and raises
    what it raised (both pickled across). Skips the test when root has no
    nobody to become."""
    if os.geteuid() != 0:
        return fn()
    user = unprivileged_user()
    if user is None:
        pytest.skip("needs the user nobody to run without root's privileges")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns into pytest
        try:
            os.close(read)
            os.setgroups(list(groups))
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            try:
                outcome = ("returned", fn())
            except BaseException as exc:  # noqa: BLE001 - handed to the parent
                outcome = ("raised", exc)
            with os.fdopen(write, "wb") as out:
                pickle.dump(outcome, out)
        finally:
            os._exit(0)
    os.close(write)
    data = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([read], [], [], max(0.0, deadline - time.monotonic()))[0]:
                chunk = os.read(read, 65536)
                if not chunk:
                    break
                data += chunk
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(read)
        os.waitpid(pid, 0)
    assert data, "the unprivileged child gave no outcome within the time-out"
    kind, value = pickle.loads(data)
    if kind == "raised":
        raise value
    return value
