"""Settings are checked before any request, every problem on a line of its
own, and refused rather than adjusted: exit 2, never a traceback."""

import argparse
import os

import pytest
from burn_files import reachable_dir, unprivileged  # noqa: F401
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, state_text  # noqa: F401

from bittensor_orvane.watcher import settings

NOT_OBJECT = "; move it aside to start a new baseline, or point --state (or ORVANE_STATE_PATH) at the right file"


def state_file(content: bytes):
    def make(tmp_path):
        (tmp_path / "burns.json").write_bytes(content)

    return make


def text_file(name: str, content: bytes):
    def make(tmp_path):
        (tmp_path / name).write_bytes(content)

    return make


def directory_at(name: str):
    def make(tmp_path):
        (tmp_path / name).mkdir()

    return make


def fifo_at(name: str):
    def make(tmp_path):
        os.mkfifo(tmp_path / name)

    return make


# (flags, environment changes, files made in tmp_path, the line after "orvane-watch: ")
REFUSALS = [
    pytest.param([], {"TAOSTATS_API_KEY": None, "TELEGRAM_BOT_TOKEN": " ", "TELEGRAM_CHAT_ID": ""}, None,
                 "TAOSTATS_API_KEY, TELEGRAM_BOT_TOKEN and TELEGRAM_CHAT_ID are not set in the environment",
                 id="every missing variable"),
    pytest.param([], {"TELEGRAM_CHAT_ID": None}, None, "TELEGRAM_CHAT_ID is not set in the environment",
                 id="one missing variable"),
    pytest.param(["--threshold", "-1"], {}, None,
                 "--threshold (or ORVANE_THRESHOLD) must be a number of at least 0, not '-1'", id="negative threshold"),
    pytest.param([], {"ORVANE_THRESHOLD": "nan"}, None,
                 "--threshold (or ORVANE_THRESHOLD) must be a number of at least 0, not 'nan'", id="threshold nan"),
    pytest.param(["--threshold", "abc"], {}, None,
                 "--threshold (or ORVANE_THRESHOLD) must be a number of at least 0, not 'abc'", id="threshold text"),
    *[pytest.param(["--interval", value], {}, None,
                   f"--interval (or ORVANE_INTERVAL_MINUTES) must be a number of minutes of at least 1, not '{value}'",
                   id=f"interval {value}") for value in ("0", "-5", "0.5", "inf")],
    pytest.param(["--state", "{tmp}/missing/burns.json"], {}, None,
                 "--state (or ORVANE_STATE_PATH): the directory {tmp}/missing does not exist; "
                 "create it or choose another path", id="no state directory"),
    pytest.param(["--state", "{tmp}/burns.json"], {}, directory_at("burns.json"),
                 "--state (or ORVANE_STATE_PATH): {tmp}/burns.json is a directory; give the path of a file in it",
                 id="state path is a directory"),
    pytest.param(["--state", ""], {}, None, "--state (or ORVANE_STATE_PATH) is empty; give the path of a file",
                 id="empty state path"),
    pytest.param([], {}, state_file(b"[]\n"), "state file {tmp}/burns.json holds an array, not a JSON object" + NOT_OBJECT,
                 id="state holds an array"),
    pytest.param([], {}, state_file(b"null"), "state file {tmp}/burns.json holds null, not a JSON object" + NOT_OBJECT,
                 id="state holds null"),
    pytest.param([], {}, state_file(b""), "state file {tmp}/burns.json is empty" + NOT_OBJECT, id="empty state"),
    pytest.param([], {}, state_file(b'{"owner_burn_rate": {'),
                 "state file {tmp}/burns.json is not JSON (Expecting property name enclosed in double quotes "
                 "at line 1 column 22)" + NOT_OBJECT, id="state cut short"),
    pytest.param([], {}, state_file(b"\xef\xbb\xbf{}"),
                 "state file {tmp}/burns.json is not JSON (Unexpected UTF-8 BOM (decode using utf-8-sig) "
                 "at line 1 column 1)" + NOT_OBJECT, id="state with a byte-order mark"),
    pytest.param([], {}, state_file(b'{"owner_burn_rate": {"1": "\xff"}}'),
                 "state file {tmp}/burns.json is not UTF-8 text" + NOT_OBJECT, id="state not UTF-8"),
    pytest.param([], {"ORVANE_PAUSE_FILE": "{tmp}/run/PAUSE"}, None,
                 "--pause-file (or ORVANE_PAUSE_FILE): the directory {tmp}/run does not exist; "
                 "create it or choose another path", id="no pause directory"),
    pytest.param(["--history", "{tmp}/db/history.sqlite"], {}, None,
                 "--history (or ORVANE_HISTORY): the directory {tmp}/db does not exist; "
                 "create it or choose another path", id="no history directory"),
    pytest.param([], {"ORVANE_HISTORY": "{tmp}/notes.txt"}, text_file("notes.txt", b"not a database\n" * 64),
                 "--history (or ORVANE_HISTORY): {tmp}/notes.txt is not a history database (file is not a database); "
                 "choose another path", id="history is another file"),
    *[pytest.param(["--interval", value], {}, None,
                   "--interval (or ORVANE_INTERVAL_MINUTES) must be a number of minutes of at most 525,600 (a year), "
                   f"not '{value}'", id=f"interval {value}") for value in ("1e12", "525601", "525600.001")],
    pytest.param([], {"TELEGRAM_BOT_TOKEN": "123:abc\udcff"}, None,
                 "TELEGRAM_BOT_TOKEN holds bytes that are no UTF-8 text; set it again", id="token not UTF-8"),
    pytest.param([], {"TELEGRAM_CHAT_ID": "-100\udce9"}, None,
                 "TELEGRAM_CHAT_ID holds bytes that are no UTF-8 text; set it again", id="chat id not UTF-8"),
    pytest.param([], {"TELEGRAM_BOT_TOKEN": "123:abc\x1bdef"}, None,
                 "TELEGRAM_BOT_TOKEN holds control characters; set it again", id="token with a control character"),
    pytest.param([], {"TAOSTATS_API_KEY": "key-\u043a\u043b\u044e\u0447"}, None,
                 "TAOSTATS_API_KEY holds characters that an HTTP header cannot carry; set it again",
                 id="key no header can carry"),
    pytest.param(["--state", "{tmp}/package.json"], {},
                 text_file("package.json", b'{"name": "app", "version": "1.0.0", "scripts": {}, "private": true}'),
                 'state file {tmp}/package.json holds a JSON object that is no burn state file (other members: '
                 '"name", "private", "scripts", ...)' + NOT_OBJECT, id="state is another JSON object"),
    pytest.param([], {}, state_file(b'{"owner_burn_rate": [1]}'),
                 'state file {tmp}/burns.json holds a JSON object that is no burn state file ("owner_burn_rate" '
                 'holds an array, not an object of burns)' + NOT_OBJECT, id="state burns are an array"),
    pytest.param([], {}, state_file(b'{"owner_burn_rate": {"1": {"burn": "0.5"}}}'),
                 'state file {tmp}/burns.json holds a JSON object that is no burn state file ("owner_burn_rate" '
                 'holds more than burns)' + NOT_OBJECT, id="state burns are objects"),
    pytest.param(["--history", "{tmp}/history.fifo"], {}, fifo_at("history.fifo"),
                 "--history (or ORVANE_HISTORY): history database {tmp}/history.fifo is a FIFO, not a regular file; "
                 "choose another path", id="history is a FIFO"),
    pytest.param(["--pause-file", "{tmp}/pause.d"], {}, directory_at("pause.d"),
                 "--pause-file (or ORVANE_PAUSE_FILE): {tmp}/pause.d is a directory; give the path of a file in it",
                 id="pause path is a directory"),
]


@pytest.mark.parametrize("argv, env, files, line", REFUSALS)
def test_refusal(host, capsys, monkeypatch, tmp_path, argv, env, files, line):
    if files:
        files(tmp_path)
    for name, value in env.items():
        if value is None:
            monkeypatch.delenv(name)
        else:
            monkeypatch.setenv(name, value.format(tmp=tmp_path))
    before = sorted(os.listdir(tmp_path))
    assert host.run(*[arg.format(tmp=tmp_path) for arg in argv]) == 2
    assert capsys.readouterr() == ("", f"orvane-watch: {line.format(tmp=tmp_path)}\n")
    assert host.taostats.requests == [] and host.chat.posts == []
    assert sorted(os.listdir(tmp_path)) == before


def test_every_problem_in_one_run(host, capsys, monkeypatch, tmp_path):
    monkeypatch.delenv("TELEGRAM_BOT_TOKEN")
    monkeypatch.setenv("ORVANE_INTERVAL_MINUTES", "0.5")
    host.state.write_text("[]")
    assert host.run("--threshold", "-1", "--pause-file", str(tmp_path / "no" / "PAUSE")) == 2
    lines = capsys.readouterr().err.splitlines()
    assert [line.split(" ")[1] for line in lines] == [
        "TELEGRAM_BOT_TOKEN", "--threshold", "--interval", "state", "--pause-file"]
    assert host.taostats.requests == [] and host.state.read_text() == "[]"


@pytest.mark.parametrize("threshold, interval, minutes", [
    ("0", "1", 1.0), ("-0.0", "1.0", 1.0), ("0e5", " 1 ", 1.0),
    ("0", "525600", 525_600.0), ("0", "5.256e5", 525_600.0),  # a year, the longest
])
def test_the_bounds_themselves_are_accepted(tmp_path, threshold, interval, minutes):
    args = argparse.Namespace(state=str(tmp_path / "burns.json"), threshold=threshold, interval=interval,
                              pause_file="", history="")
    loaded = settings.load(args, {"TAOSTATS_API_KEY": "k", "TELEGRAM_BOT_TOKEN": "t", "TELEGRAM_CHAT_ID": "c"},
                           settings.Uses())
    assert (loaded.threshold, loaded.interval_minutes) == (0.0, minutes)


def test_directories_that_are_not_writable(reachable_dir):
    # Run where permissions bind: as root, in a child that drops to nobody.
    locked = reachable_dir / "locked"
    locked.mkdir()
    locked.chmod(0o555)
    args = argparse.Namespace(state=str(locked / "burns.json"), threshold="0.01", interval="10", pause_file="",
                              history=str(locked / "history.sqlite"))

    def problems():
        try:
            settings.load(args, {"TAOSTATS_API_KEY": "k", "TELEGRAM_BOT_TOKEN": "t", "TELEGRAM_CHAT_ID": "c"},
                                settings.Uses())
        except settings.SettingsError as e:
            return e.problems
        return []

    assert unprivileged(problems) == [
        f"--state (or ORVANE_STATE_PATH): the directory {locked} is not writable for this user; "
        "the state file is replaced there on every cycle",
        f"--history (or ORVANE_HISTORY): the directory {locked} is not writable for this user; "
        "the history database and its journal are written there",
    ]
    assert list(locked.iterdir()) == []


@pytest.mark.parametrize("content", ["{}", state_text({"1": "0.5"}), '{"owner_burn_rate": null}'])
def test_a_state_file_holding_an_object_is_accepted(host, content):
    host.state.write_text(content)
    host.pause.touch()
    assert host.run("--no-snapshot") == 0
    assert host.state.read_text() == content


def test_a_state_file_behind_a_link_is_checked_where_it_points(host, capsys, tmp_path):
    host.state.symlink_to(tmp_path / "gone" / "burns.json")
    assert host.run("--once") == 2
    assert f"the directory {tmp_path / 'gone'} does not exist" in capsys.readouterr().err


@pytest.mark.timeout(10)  # opening a FIFO blocks for ever: the path must be refused before that
@pytest.mark.parametrize("flags", [["--check"], ["--once"], ["--no-snapshot"]])
def test_a_fifo_as_history_is_refused_before_any_request(host, capsys, tmp_path, flags):
    fifo = tmp_path / "history.sqlite"
    os.mkfifo(fifo)
    assert host.run(*flags, "--history", str(fifo)) == 2
    assert capsys.readouterr().err == (f"orvane-watch: --history (or ORVANE_HISTORY): history database {fifo} is "
                                       "a FIFO, not a regular file; choose another path\n")
    assert host.taostats.requests == [] and host.chat.posts == []


def test_a_writable_state_file_in_a_locked_directory_is_rewritten_in_place(reachable_dir):
    locked = reachable_dir / "locked"
    locked.mkdir()
    state = locked / "burns.json"
    state.write_text(state_text({"1": "0.5"}))
    state.chmod(0o666)
    locked.chmod(0o555)
    args = argparse.Namespace(state=str(state), threshold="0.01", interval="10", pause_file="", history=None)

    def start_line():
        from datetime import datetime, timezone

        from bittensor_orvane.watcher import service

        loaded = settings.load(args, {"TAOSTATS_API_KEY": "k", "TELEGRAM_BOT_TOKEN": "t", "TELEGRAM_CHAT_ID": "c"},
                               settings.Uses())
        return service.start_line(loaded, datetime(2025, 1, 2, tzinfo=timezone.utc))

    assert unprivileged(start_line) == (
        f"orvane-watch: every 10 min, threshold 0.01, state {state} (rewritten in place: its directory takes no "
        "new file), no pause file; first cycle at 00:10 UTC")
