"""The orvane-watch command: flags, environment and defaults, clear errors,
--once, and room for subcommands."""

import signal
import subprocess
import sys
import types

import pytest

from bittensor_orvane import orvane
from bittensor_orvane.watcher import cli

SECRETS = {"TAOSTATS_API_KEY": "key", "TELEGRAM_BOT_TOKEN": "123:abc", "TELEGRAM_CHAT_ID": "42"}


@pytest.fixture(autouse=True)
def own_directory(tmp_path, monkeypatch):
    """A working directory of the test's own: the watcher locks its outbox
    beside the state file, which most tests here name relatively."""
    monkeypatch.chdir(tmp_path)


@pytest.fixture
def calls(restore_namespace):
    """Replaces the module's entry points with recorders."""
    seen = []

    def recorder(name, result):
        def fake(**kwargs):
            seen.append((name, kwargs))
            return result

        return fake

    orvane.run_orvane_once = recorder("once", 1)
    orvane.run_burn_startup_snapshot = recorder("snapshot", 0)
    orvane.run_burn_poll_loop = recorder("loop", None)
    return seen


@pytest.mark.parametrize(
    "argv, env, expected",
    [
        ([], {}, dict(state_path="orvane-burns.json", threshold=0.01, interval_minutes=10.0, pause_path="")),
        (["--state", "s.json", "--threshold", "0.5", "--interval", "2.5", "--pause-file", "P"], {},
         dict(state_path="s.json", threshold=0.5, interval_minutes=2.5, pause_path="P")),
        ([], {"ORVANE_STATE_PATH": "e.json", "ORVANE_THRESHOLD": "1e-3", "ORVANE_INTERVAL_MINUTES": "3", "ORVANE_PAUSE_FILE": "/run/pause"},
         dict(state_path="e.json", threshold=0.001, interval_minutes=3.0, pause_path="/run/pause")),
        (["--threshold", "0.2"], {"ORVANE_THRESHOLD": "0.9"}, dict(state_path="orvane-burns.json", threshold=0.2, interval_minutes=10.0, pause_path="")),
    ],
)
def test_flags_then_environment_then_defaults(calls, argv, env, expected):
    assert cli.main(argv, {**SECRETS, **env}) == 0
    assert [name for name, _ in calls] == ["snapshot", "loop"]
    snapshot, loop = calls[0][1], calls[1][1]
    assert snapshot == dict(state_path=expected["state_path"], burn_token="123:abc", burn_chat_id="42")
    assert loop == dict(expected, burn_token="123:abc", burn_chat_id="42")


def test_once_and_no_snapshot(calls):
    assert cli.main(["--once", "--threshold", "2"], SECRETS) == 1
    assert calls == [("once", dict(state_path="orvane-burns.json", threshold=2.0, burn_token="123:abc", burn_chat_id="42"))]
    calls.clear()
    assert cli.main(["--no-snapshot"], SECRETS) == 0
    assert [name for name, _ in calls] == ["loop"]


@pytest.mark.parametrize("missing", list(SECRETS))
@pytest.mark.parametrize("value", [None, "", "   "])
def test_missing_secret_is_named(calls, capsys, missing, value):
    env = dict(SECRETS)
    if value is None:
        del env[missing]
    else:
        env[missing] = value
    assert cli.main([], env) == 2
    assert capsys.readouterr().err == f"orvane-watch: {missing} is not set in the environment\n"
    assert calls == []


@pytest.mark.parametrize("argv, complaint", [
    (["--send-test"], "--send-test goes with --check"),
    (["--verbose"], "--verbose goes with --demo"),
    (["--check", "--once"], "--check runs on its own, without --once"),
    (["--dry-run", "--check"], "--check runs on its own, without --dry-run"),
    (["--demo", "--no-snapshot"], "--demo runs on its own, without --no-snapshot"),
    # The demo keeps its own state, threshold and timing: flags it would ignore are refused.
    (["--demo", "--state", "burns.json"], "--demo runs on its own, without --state"),
    (["--threshold=0.5", "--demo"], "--demo runs on its own, without --threshold"),
    (["--demo", "--interval", "5"], "--demo runs on its own, without --interval"),
    (["--demo", "--pause", "PAUSE"], "--demo runs on its own, without --pause-file"),
    (["--demo", "--notify-timeout", "5"], "--demo runs on its own, without --notify-timeout"),
    (["--demo", "--outbox-max-age", "5"], "--demo runs on its own, without --outbox-max-age"),
    # Its route posts to a stand-in webhook: a URL of the user's would get nothing, and is not shown.
    (["--demo", "--notify", "json://user:secret@example.com/hook"], "--demo runs on its own, without --notify"),
])
def test_flags_that_do_not_go_together(calls, capsys, argv, complaint):
    with pytest.raises(SystemExit) as info:
        cli.main(argv, SECRETS)
    assert info.value.code == 2 and capsys.readouterr().err.endswith(f"orvane-watch: error: {complaint}\n")
    assert calls == []


def test_a_subcommand_is_a_module_and_one_line(calls, capsys, monkeypatch):
    seen = []
    module = types.ModuleType("orvane_test_subcommand")
    module.main = lambda argv, env: seen.append((argv, env)) or 3
    monkeypatch.setitem(sys.modules, module.__name__, module)
    monkeypatch.setitem(cli.SUBCOMMANDS, "hello", (module.__name__, "says hello"))
    assert cli.main(["hello", "--state", "x"], SECRETS) == 3
    assert seen == [(["--state", "x"], SECRETS)] and calls == []
    with pytest.raises(SystemExit):
        cli.main(["--help"], SECRETS)
    assert "hello     says hello" in capsys.readouterr().out
    assert cli.main(["--no-snapshot", "--state", "hello"], SECRETS) == 0  # top-level flags stay the watcher's
    assert [name for name, _ in calls] == ["loop"]


@pytest.mark.parametrize("word, flag", [("history", "--csv"), ("serve", "--bind")])
def test_the_shipped_subcommands(capsys, word, flag):
    with pytest.raises(SystemExit) as info:
        cli.main([word, "--help"], SECRETS)
    assert info.value.code == 0 and flag in capsys.readouterr().out


def test_secrets_are_not_flags(capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(["--token", "x"], SECRETS)
    assert info.value.code == 2


def test_interrupt_exits_130_quietly(restore_namespace, capsys):
    def interrupted(**kwargs):
        raise KeyboardInterrupt

    orvane.run_burn_startup_snapshot = interrupted
    assert cli.main([], SECRETS) == 130
    assert capsys.readouterr().err == ""


def test_failures_are_one_line(restore_namespace, capsys):
    def broken(**kwargs):
        raise ConnectionRefusedError(111, "Connection refused")

    orvane.run_orvane_once = broken
    assert cli.main(["--once"], SECRETS) == 1
    assert capsys.readouterr().err == "orvane-watch: ConnectionRefusedError: [Errno 111] Connection refused\n"


def test_runs_as_a_module():
    result = subprocess.run([sys.executable, "-m", "bittensor_orvane", "--help"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and "TELEGRAM_BOT_TOKEN" in result.stdout
    assert all(flag in result.stdout for flag in ("--demo", "--check", "--send-test", "--dry-run", "--verbose"))



def test_a_reader_that_goes_away_ends_the_command_quietly(own_tempdir):
    # `orvane-watch --demo | head -1`: the demo writes many lines after the reader is gone.
    with subprocess.Popen([sys.executable, "-m", "bittensor_orvane", "--demo"], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, cwd=own_tempdir) as demo:
        assert demo.stdout is not None and demo.stderr is not None
        assert demo.stdout.readline()
        demo.stdout.close()
        err = demo.stderr.read()
        assert demo.wait(timeout=60) == 128 + signal.SIGPIPE
    assert b"BrokenPipe" not in err and b"Traceback" not in err

# ---- against the loopback peers ------------------------------------------------------

from taostats_server import Reply, scripted_server, taostats_server  # noqa: E402,F401
from telegram_server import telegram  # noqa: E402,F401


@pytest.fixture
def live(taostats_server, telegram, monkeypatch, tmp_path):
    for name, value in SECRETS.items():
        monkeypatch.setenv(name, value)
    state = tmp_path / "burns.json"

    def once(*extra):
        return cli.main(["--once", "--state", str(state), "--threshold", "0.1", *extra])

    return taostats_server, telegram, state, once


def rows(burns):
    return Reply.json({"data": [{"netuid": n, "incentive_burn": b} for n, b in burns.items()]})


def test_once_exit_statuses(live, capsys):
    taostats, chat, state, once = live
    taostats.script(rows({1: 0.1, 2: 0.2}), rows({1: 0.5, 2: 0.2}), rows({1: 0.9}), Reply.json({"data": None}))
    assert once() == 0 and state.exists() and chat.posts == []  # baseline
    assert once() == 0 and len(chat.posts) == 1  # alert delivered
    chat.reply(status=400, json={"ok": False, "description": "Bad Request: chat not found"})
    assert once() == 1  # alert refused
    assert once() == 1  # no rows
    err = capsys.readouterr().err.splitlines()
    assert err[:3] == [f"[burn] baseline set: 2 subnets saved in {state}; from the next cycle on, burns that move "
                       "are alerted", "[burn] alert sent (1 subnet(s))",
                       "[burn] telegram failed: Bad Request: chat not found"]
    # The refused alert waits in the outbox; subnet 2 left the listing: a notice; the kept alert goes again
    # after the next cycle's own work, though that cycle's fetch failed.
    assert err[3:5] == ["[notify] listing notice sent to the main chat",
                        "[notify] the main chat: 1 message(s) kept in the outbox for the next cycle"]
    assert err[5].startswith("[burn] fetch failed: ")
    assert err[6:] == ["[notify] the main chat: sent 1 delayed message(s)"]


def test_once_with_an_unreachable_taostats_is_one_line(live, capsys, monkeypatch):
    from taostats_server import refused_origin

    monkeypatch.setenv("TAOSTATS_API_BASE", refused_origin())
    _, _, _, once = live
    assert once() == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane-watch: URLError: ") and err.count("\n") == 1
    assert SECRETS["TAOSTATS_API_KEY"] not in err and SECRETS["TELEGRAM_BOT_TOKEN"] not in err


def test_version_names_the_distribution_and_the_modules_build(capsys):
    import hashlib
    import importlib.metadata
    import os

    with pytest.raises(SystemExit) as info:
        cli.main(["--version"], {})
    out = capsys.readouterr().out.splitlines()
    assert info.value.code == 0 and len(out) == 2
    assert out[0] == f"orvane-watch {importlib.metadata.version('bittensor-orvane')}"
    with open(orvane.__file__, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    assert out[1].startswith(f"module {os.path.basename(orvane.__file__)}, sha256 {digest}, built 20")


def test_environment_defaults_do_not_count_against_the_demo(monkeypatch):
    from bittensor_orvane.watcher import demo

    seen = []
    monkeypatch.setattr(demo, "run_demo", lambda **kw: seen.append(kw) or 0)
    env = {"ORVANE_STATE_PATH": "s.json", "ORVANE_THRESHOLD": "0.5", "ORVANE_INTERVAL_MINUTES": "5",
           "ORVANE_PAUSE_FILE": "P"}
    assert cli.main(["--demo"], env) == 0
    assert seen == [dict(verbose=False, history_path=None)]


@pytest.mark.parametrize("make, problem", [
    (lambda tmp_path: tmp_path / "missing" / "h.db", "the directory {tmp_path}/missing does not exist"),
    (lambda tmp_path: (tmp_path / "junk.db").write_bytes(b"junk" * 100) and tmp_path / "junk.db",
     "{tmp_path}/junk.db is not a history database"),
])
def test_the_demo_refuses_a_history_it_could_not_record_into(calls, capsys, tmp_path, make, problem):
    path = make(tmp_path)
    assert cli.main(["--demo", "--history", str(path)], {}) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("orvane-watch: --history (or ORVANE_HISTORY): ") and err.count("\n") == 1
    assert problem.format(tmp_path=tmp_path) in err and calls == []


def test_a_usage_error_is_one_bounded_line(capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(["--threshold", "0.1", "--bogus\n\x1b[2J" + "x" * 5000], SECRETS)
    last = capsys.readouterr().err.splitlines()[-1]
    assert info.value.code == 2 and "\x1b" not in last and len(last) < 2100
    assert last.startswith("orvane-watch: error: unrecognized arguments: --bogus\\n\\x1b[2Jxxx")



@pytest.mark.parametrize("argv, where", [
    (["--check"], "check"),  # raised outside the service's own last line
    (["--no-snapshot"], "loop"),
])
def test_an_unexpected_failure_is_one_line_without_any_secret(restore_namespace, monkeypatch, capsys, argv, where):
    """Whatever no part of the command expected ends it with one line that
    hides the key, the bot token and every piece of a route's URL."""
    route = "json://127.0.0.1:9/hooks/route-token-77?key=route-password-88"

    def fail(*args, **kwargs):
        raise RuntimeError(f"could not reach {route} with api-key-66 and {SECRETS['TELEGRAM_BOT_TOKEN']}")

    if where == "check":
        monkeypatch.setattr(cli.check, "run_checks", fail)
    else:
        orvane.run_burn_poll_loop = fail
    assert cli.main(argv, {**SECRETS, "TAOSTATS_API_KEY": "api-key-66", "ORVANE_NOTIFY": route}) == 1
    err = capsys.readouterr().err.splitlines()
    assert err[-1].startswith("orvane-watch: RuntimeError: could not reach ")
    assert not any(secret in line for line in err
                   for secret in ("route-token-77", "route-password-88", "api-key-66", "123:abc"))
