import os
import shutil
import stat
import subprocess
import tempfile

import pytest
from hypothesis.configuration import set_hypothesis_home_dir

from bittensor_orvane import orvane


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Each run gets a base directory of its own for ``tmp_path``, removed when
    it ends: pytest would keep the last runs' directories in the temporary
    directory, and a run here leaves nothing behind. Workers get theirs inside
    it; a --basetemp given is kept as given."""
    if config.option.basetemp is None and not hasattr(config, "workerinput"):
        config.option.basetemp = config._orvane_basetemp = tempfile.mkdtemp(prefix="orvane-tests-")
    if config.option.basetemp is not None:
        # Hypothesis keeps what it learns in .hypothesis of the working
        # directory: in the run's own directory instead, removed with it.
        set_hypothesis_home_dir(os.path.join(config.option.basetemp, "hypothesis"))


def _changed_files(root):
    """What git sees new or changed in the checkout (ignored files aside);
    None outside a checkout or without git."""
    try:
        out = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=all", "-z"],
                             capture_output=True, timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError):
        return None
    return set(out.decode(errors="replace").split("\0")) - {""}


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    if not hasattr(session.config, "workerinput"):
        session.config._orvane_changed = _changed_files(session.config.rootpath)


def pytest_sessionfinish(session, exitstatus):
    """A run that left a file in the checkout (a test that wrote into the
    working directory, say) fails, naming it."""
    before = getattr(session.config, "_orvane_changed", None)
    if before is None:
        return
    left = sorted((_changed_files(session.config.rootpath) or set()) - before)
    if left:
        reporter = session.config.pluginmanager.get_plugin("terminalreporter")
        if reporter is not None:
            reporter.write_line("the run left these in the checkout: " + ", ".join(left), red=True)
        if session.exitstatus == pytest.ExitCode.OK:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED


def _writable_and_retry(function, path, exc):
    """rmtree's error handler: tests leave directories closed to writing."""
    os.chmod(os.path.dirname(path), stat.S_IRWXU)
    function(path)


def pytest_unconfigure(config):
    base = getattr(config, "_orvane_basetemp", None)
    if base is not None:
        shutil.rmtree(base, onexc=_writable_and_retry)


@pytest.fixture
def own_tempdir(tmp_path, monkeypatch):
    """Makes the test's ``tmp_path`` the temporary directory of this process
    and of the processes it starts, for code that leaves files there on
    purpose (the demo's chart)."""
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


@pytest.fixture
def restore_namespace():
    """Gives the module and puts every module attribute back after the test,
    for tests that rebind names in the namespace."""
    saved = dict(vars(orvane))
    yield orvane
    namespace = vars(orvane)
    if list(namespace) != list(saved):
        # A name deleted and bound again would move to the end: rebuild in order.
        namespace.clear()
    namespace.update(saved)
