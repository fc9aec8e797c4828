"""`orvane-watch bot`: its settings, checked all at once, and --check."""

import os
import pathlib

import pytest

from bittensor_orvane.bot.store import BotStore
from bittensor_orvane.history.store import History
from bittensor_orvane.watcher.cli import main

from bot_api_server import TOKEN, bot_api  # noqa: F401
from sqlite_race import meanwhile


def test_every_unusable_setting_is_one_line_and_exit_2(tmp_path, capsys):
    config = tmp_path / "bot.toml"
    config.write_text('poll = "often"\ncolour = "blue"\nstate = "watcher.json"\ntoken = "1:x"\n')
    status = main(["bot", "--threshold", "-1", "--rate", "0", "--allow", "12", "x", "--metrics-bind", "nowhere",
                   "--config", str(config)], {"ORVANE_BOT_API_BASE": "ftp://example"})
    lines = capsys.readouterr().err.splitlines()
    assert status == 2
    assert lines == [
        'orvane-watch bot: ' + line for line in [
            f'{config}: key "poll" must be a number',
            f'{config}: unknown key "colour" (known: history, db, threshold, max_age, allow, admin, site_url, '
            'metrics_bind, rate, poll)',
            f'{config}: key "token" is not read from a file; the token stays in the environment (ORVANE_BOT_TOKEN)',
            "ORVANE_BOT_TOKEN (or TELEGRAM_BOT_TOKEN) is not set in the environment; BotFather gives the token",
            "ORVANE_BOT_API_BASE must be an http(s) origin such as https://api.telegram.org, not 'ftp://example'",
            "no history database given: use --history PATH or set ORVANE_HISTORY",
            "--threshold (or ORVANE_THRESHOLD) must be a number of at least 0, not '-1'",
            "--rate (or ORVANE_BOT_RATE) must be a number above 0, not '0'",
            "--allow (or ORVANE_BOT_ALLOW) takes chat ids (whole numbers), not 'x'",
            "--metrics-bind (or ORVANE_BOT_METRICS_BIND) must be HOST:PORT, such as 127.0.0.1:9788, not 'nowhere'",
        ]]


def test_check_names_the_bot_and_the_last_look_and_hides_the_token(tmp_path, capsys, bot_api):
    path = str(tmp_path / "history.sqlite")
    with History.writer(path) as history:
        history.record({"5": "0.1"}, "2026-12-15T08:00:00Z")
    env = {"ORVANE_BOT_TOKEN": TOKEN, "ORVANE_BOT_API_BASE": bot_api.origin}
    assert main(["bot", "--check", "--history", path], env) == 0
    assert capsys.readouterr().out == ("orvane-watch bot: bot: @orvane_test_bot\n"
                                       "orvane-watch bot: history: last look 2026-12-15T08:00:00Z (1 subnets)\n")
    assert main(["bot", "--check", "--history", path], {**env, "ORVANE_BOT_TOKEN": "999:wrong-token"}) == 1
    out = capsys.readouterr().out
    assert "bot: " in out and "wrong-token" not in out


def test_a_wrong_token_stops_the_bot_with_one_line(tmp_path, capsys, bot_api):
    path = str(tmp_path / "history.sqlite")
    with History.writer(path) as history:
        history.record({"5": "0.1"}, "2026-12-15T08:00:00Z")
    env = {"TELEGRAM_BOT_TOKEN": "999:wrong-token", "ORVANE_BOT_API_BASE": bot_api.origin}
    assert main(["bot", "--history", path], env) == 1
    assert capsys.readouterr().err == ("[bot] Telegram refused the token; check ORVANE_BOT_TOKEN "
                                       "(BotFather gives it)\n")
    with BotStore.open(path + ".bot.sqlite") as store:  # the database beside the history
        assert store.stats().chats == 0


def test_the_bot_never_takes_the_history_or_another_file_for_its_database(tmp_path, capsys, bot_api):
    path = str(tmp_path / "history.sqlite")
    with History.writer(path) as history:
        history.record({"5": "0.1"}, "2026-12-15T08:00:00Z")
    env = {"ORVANE_BOT_TOKEN": TOKEN, "ORVANE_BOT_API_BASE": bot_api.origin}
    assert main(["bot", "--history", path, "--db", path], env) == 2
    assert "names the history database" in capsys.readouterr().err
    other = tmp_path / "other.sqlite"
    with History.writer(str(other)):
        pass
    assert main(["bot", "--history", path, "--db", str(other)], env) == 2
    assert capsys.readouterr().err == f"orvane-watch bot: the bot database {other}: {other} is not a bot database\n"


@pytest.mark.parametrize("at", range(5))
def test_a_bot_database_created_by_another_process_meanwhile_is_taken_as_its_own(tmp_path, at):
    path = str(tmp_path / "bot.sqlite")
    with meanwhile(at, lambda: BotStore.open(path, busy_timeout=0).close()) as (seen, done):
        with BotStore.open(path) as store:
            assert store.stats().chats == 0
    assert done, seen


def test_the_shipped_units_credential_gives_the_bot_its_token(tmp_path, capsys, bot_api):
    """orvane-bot.service's LoadCredential= and Environment= lines, with %d as
    systemd expands it: the token reaches the bot from the credentials
    directory, and nowhere else."""
    unit = (pathlib.Path(__file__).resolve().parents[1] / "deploy" / "systemd" / "orvane-bot.service").read_text()
    lines = [line.split("=", 1) for line in unit.splitlines() if "=" in line and not line.startswith("#")]
    loaded = dict(value.split(":", 1) for key, value in lines if key == "LoadCredential")
    creds = tmp_path / "credentials"
    creds.mkdir()
    for name in loaded:
        (creds / name).write_text(TOKEN + "\n")
        (creds / name).chmod(0o440)
    env = {"ORVANE_BOT_API_BASE": bot_api.origin, "CREDENTIALS_DIRECTORY": str(creds)}
    env.update(value.replace("%d", str(creds)).split("=", 1) for key, value in lines if key == "Environment")
    assert "ORVANE_BOT_TOKEN" not in env and "ORVANE_BOT_TOKEN_FILE" in env
    path = str(tmp_path / "history.sqlite")
    with History.writer(path) as history:
        history.record({"5": "0.1"}, "2026-12-15T08:00:00Z")
    assert main(["bot", "--check", "--history", path], env) == 0
    assert capsys.readouterr().out.startswith("orvane-watch bot: bot: @orvane_test_bot\n")
    (creds / next(iter(loaded))).write_text("")
    assert main(["bot", "--check", "--history", path], env) == 2
    assert "ORVANE_BOT_TOKEN_FILE" in capsys.readouterr().err


@pytest.mark.parametrize("make, problem", [
    (os.mkfifo, "the config file is a FIFO, not a regular file; give the path of a TOML file"),
    (lambda path: open(path, "w").write("x = " + "[" * 5000 + "]" * 5000 + "\n"), "not valid TOML: nested too deeply"),
    (lambda path: open(path, "w").write("x = " + "[" * 9 + "]" * 9 + "\n"), "arrays or tables nested more than 8 deep; no setting needs that"),
])
@pytest.mark.timeout(10)  # a FIFO opened for reading would wait for a writer for ever
def test_a_config_file_the_bot_cannot_use_is_one_line(tmp_path, capsys, make, problem):
    config = str(tmp_path / "bot.toml")
    make(config)
    assert main(["bot", "--config", config, "--history", str(tmp_path / "h.sqlite")], {"ORVANE_BOT_TOKEN": TOKEN}) == 2
    assert capsys.readouterr().err.splitlines() == [f"orvane-watch bot: {config}: {problem}"]
