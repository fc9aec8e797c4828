"""The shipped systemd units, as systemd 252 reads them: they load without a
complaint and their sandboxing scores an exposure of at most 2.0 each."""

import pathlib
import re
import shutil
import subprocess
import sys

import pytest

UNITS = pathlib.Path(__file__).resolve().parents[1] / "deploy" / "systemd"
NAMES = ["orvane-watch.service", "orvane-serve.service", "orvane-bot.service"]
INSTALLED = "/opt/orvane/.venv/bin/orvane-watch"

analyze = shutil.which("systemd-analyze")
pytestmark = pytest.mark.skipif(analyze is None, reason="systemd-analyze is not installed (apt-get install systemd)")


def run(*args, cwd):
    return subprocess.run([analyze, *args], cwd=cwd, capture_output=True, text=True, timeout=25)


@pytest.fixture
def installed_units(tmp_path):
    """Copies of the units whose ExecStart names an executable that exists
    here, as it will after the README's install: `verify` checks the binary."""
    command = pathlib.Path(sys.executable).with_name("orvane-watch")
    command = command if command.exists() else pathlib.Path(sys.executable)
    for name in NAMES:
        text = (UNITS / name).read_text()
        assert INSTALLED in text
        (tmp_path / name).write_text(text.replace(INSTALLED, str(command)))
    return tmp_path


def test_units_verify(installed_units):
    done = run("verify", *NAMES, cwd=installed_units)
    assert done.returncode == 0 and done.stderr.strip() == "", done.stderr


@pytest.mark.parametrize("name", NAMES)
def test_unit_exposure_is_low(name):
    done = run("security", "--offline=yes", "--no-pager", name, cwd=UNITS)
    last = done.stdout.strip().splitlines()[-1]
    match = re.search(rf"Overall exposure level for {re.escape(name)}: (\d+\.\d+)", last)
    assert match, done.stdout[-500:] + done.stderr
    assert float(match[1]) <= 2.0, last


@pytest.mark.parametrize("name", NAMES)
def test_unit_is_a_notify_service_of_a_dynamic_user(name):
    settings = dict(line.split("=", 1) for line in (UNITS / name).read_text().splitlines()
                    if "=" in line and not line.startswith("#"))
    assert settings["Type"] == "notify" and settings["DynamicUser"] == "yes"
    assert settings["StateDirectory"] == "orvane" and settings["User"] == "orvane"
