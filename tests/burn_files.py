"""Helpers for tests that read or write burn state files.

Import what a test module needs, fixtures included (pytest finds fixtures that
are imported into a test module):

    from burn_files import state_path, state_text, open_fds, umask, files_in
"""

import contextlib
import json
import os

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
