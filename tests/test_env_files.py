"""Settings read from files named by NAME_FILE (container secrets, systemd
credentials), and a config file among systemd's credentials: what is read,
what is refused, and that the secret reaches the requests without showing."""

import os
import pathlib

import pytest
from burn_files import reachable_dir, unprivileged  # noqa: F401
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import CHAT, TOKEN, host, listing  # noqa: F401

from bittensor_orvane.shared.env_files import FileSettingError, with_files

KEY = "key-from-a-file-0123456789"
HOOK = "json://127.0.0.1:9/hook/token-abcdef"


@pytest.mark.parametrize("content, value", [
    (b"abc-123\n", "abc-123"),            # echo's line break is no part of it
    (b"abc-123\r\n", "abc-123"),
    (b"abc-123", "abc-123"),
    (b"json://a/b json://c/d\n\n", "json://a/b json://c/d\n"),  # one line break only
])
def test_the_value_is_the_file_without_its_line_break(tmp_path, content, value):
    (tmp_path / "s").write_bytes(content)
    env = {"X_FILE": str(tmp_path / "s"), "OTHER": "o"}
    assert with_files(env, ["X", "Y"]) == {"X": value, "X_FILE": str(tmp_path / "s"), "OTHER": "o"}


def test_without_any_file_the_environment_is_left_as_it_is():
    env = {"X": "direct"}
    assert with_files(env, ["X"]) is env


def _fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("make, complaint", [
    (None, "does not exist"),
    (lambda p: p.write_bytes(b""), "is empty"),
    (lambda p: p.write_bytes(b" \n"), "is empty"),
    (lambda p: p.write_bytes(b"\xff\xfe"), "is not UTF-8 text"),
    (lambda p: p.write_bytes(b"x" * (64 * 1024 + 1)), "is larger than 64 KiB, too large for a single value"),
    (lambda p: p.mkdir(), "is not a regular file"),
    (_fifo, "is not a regular file"),   # refused at once, not read into a hang
])
def test_a_file_that_cannot_be_used_is_named_with_what_is_wrong(tmp_path, make, complaint):
    path = tmp_path / "secret"
    if make:
        make(path)
    with pytest.raises(FileSettingError) as caught:
        with_files({"X_FILE": str(path)}, ["X"])
    assert caught.value.problems == [f"X_FILE names {path}, which {complaint}"]


def test_a_file_the_user_may_not_read_says_so(reachable_dir):
    # As a container's secret owned by another user than the image's (mode
    # 000 binds its owner too, where the test does not run as root).
    path = reachable_dir / "token"
    path.write_text("t")
    path.chmod(0o000)
    with pytest.raises(FileSettingError) as caught:
        unprivileged(lambda: with_files({"X_FILE": str(path)}, ["X"]))
    assert caught.value.problems == [f"X_FILE names {path}, which cannot be read (Permission denied); "
                                     "check its owner and permissions"]


def test_every_problem_at_once_and_both_ways_is_refused(tmp_path):
    (tmp_path / "k").write_text("k")
    env = {"A": "direct", "A_FILE": str(tmp_path / "k"), "B_FILE": str(tmp_path / "none")}
    with pytest.raises(FileSettingError) as caught:
        with_files(env, ["A", "B"])
    assert caught.value.problems == ["A and A_FILE are both set; keep one of them",
                                     f"B_FILE names {tmp_path}/none, which does not exist"]


def test_the_watcher_takes_its_key_and_token_from_files(host, tmp_path, monkeypatch, capsys):
    (tmp_path / "key").write_text(KEY + "\n")
    (tmp_path / "token").write_text(TOKEN + "\n")
    for name in ("TAOSTATS_API_KEY", "TELEGRAM_BOT_TOKEN"):
        monkeypatch.delenv(name)
    monkeypatch.setenv("TAOSTATS_API_KEY_FILE", str(tmp_path / "key"))
    monkeypatch.setenv("TELEGRAM_BOT_TOKEN_FILE", str(tmp_path / "token"))
    host.taostats.script(listing({1: 0.5}), listing({1: 0.9}))
    assert host.run("--once") == 0 and host.run("--once") == 0
    assert [r.header("Authorization") for r in host.taostats.requests] == [KEY, KEY]
    [alert] = host.chat.posts
    assert TOKEN in alert.path
    out = capsys.readouterr()
    assert KEY not in out.out + out.err and TOKEN not in out.out + out.err


def test_the_watcher_names_a_bad_file_and_exits_2(host, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("TELEGRAM_BOT_TOKEN_FILE", str(tmp_path / "none"))
    assert host.run("--once") == 2
    assert capsys.readouterr().err == ("orvane-watch: TELEGRAM_BOT_TOKEN and TELEGRAM_BOT_TOKEN_FILE are both set; "
                                       "keep one of them\n")
    assert host.taostats.requests == []


def write_config(directory, mode):
    directory.mkdir(exist_ok=True)
    path = directory / "orvane.toml"
    path.write_text(f'[[route]]\nname = "ops"\nurl = "{HOOK}"\n')
    path.chmod(mode)
    return str(path)


@pytest.mark.parametrize("where, credentials, accepted", [
    ("creds", "creds", True),        # systemd's copy for this service: its mode says nothing of others
    ("creds/sub", "creds", False),   # only the directory itself is the service's alone
    ("elsewhere", "creds", False),
    ("creds", "", False),
])
def test_a_config_file_among_the_credentials_may_have_group_bits(host, tmp_path, monkeypatch, capsys,
                                                                 where, credentials, accepted):
    (tmp_path / "creds").mkdir()
    path = write_config(tmp_path / where, 0o440)
    if credentials:
        monkeypatch.setenv("CREDENTIALS_DIRECTORY", str(tmp_path / credentials))
    host.taostats.script(listing({1: 0.5}))
    status = host.run("--once", "--config", path)
    err = capsys.readouterr().err
    assert (status, "other users may read" in err) == ((0, False) if accepted else (2, True))


def test_a_route_url_from_a_file(host, tmp_path, monkeypatch, capsys):
    (tmp_path / "hook").write_text(HOOK + "\n")
    monkeypatch.setenv("OPS_HOOK_FILE", str(tmp_path / "hook"))
    path = tmp_path / "orvane.toml"
    path.write_text('[[route]]\nname = "ops"\nurl_env = "OPS_HOOK"\n[[route]]\nname = "b"\nurl_env = "B_HOOK"\n')
    monkeypatch.setenv("B_HOOK_FILE", str(tmp_path / "none"))
    assert host.run("--once", "--config", str(path)) == 2
    assert capsys.readouterr().err == (f'orvane-watch: {path}: route "b": key "url_env" names B_HOOK: '
                                       f"B_HOOK_FILE names {tmp_path}/none, which does not exist\n")
    monkeypatch.delenv("B_HOOK_FILE")
    path.write_text('[[route]]\nname = "ops"\nurl_env = "OPS_HOOK"\n')
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--once", "--dry-run", "--config", str(path)) == 0
    assert "token-abcdef" not in capsys.readouterr().out
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--check", "--config", str(path)) == 0
    [route] = [line for line in capsys.readouterr().out.splitlines() if line.startswith("route ops")]
    assert "json://" in route and "token-abcdef" not in route


UNITS = pathlib.Path(__file__).resolve().parents[1] / "deploy" / "systemd"


def unit_lines(name):
    return [line.split("=", 1) for line in (UNITS / name).read_text().splitlines()
            if "=" in line and not line.startswith("#")]


def test_the_shipped_units_credentials_reach_the_watcher(host, tmp_path, monkeypatch, capsys):
    """The watcher unit's LoadCredential= and Environment= lines, with %d as
    systemd expands it, over copies as systemd makes them (the service's user
    may be given them through the group bits), and the example files."""
    settings = unit_lines("orvane-watch.service")
    loaded = dict(value.split(":", 1) for key, value in settings if key == "LoadCredential")
    assert loaded == {name: f"/etc/orvane/{name}" for name in ("taostats-api-key", "telegram-bot-token", "orvane.toml")}
    creds = tmp_path / "credentials"
    creds.mkdir()
    config = (UNITS / "orvane.toml.example").read_text().replace("#[[route]]\n#name = \"discord", "[[route]]\nname = \"discord")
    config = config.replace('#url = "discord', 'url = "discord').replace("#subnets", "subnets")
    for name, text in (("taostats-api-key", KEY + "\n"), ("telegram-bot-token", TOKEN + "\n"), ("orvane.toml", config)):
        (creds / name).write_text(text)
        (creds / name).chmod(0o440)
    for name in ("TAOSTATS_API_KEY", "TELEGRAM_BOT_TOKEN", "TELEGRAM_CHAT_ID"):
        monkeypatch.delenv(name)
    for key, value in unit_lines("orvane.env.example"):
        monkeypatch.setenv(key, value)
    monkeypatch.setenv("TELEGRAM_CHAT_ID", CHAT)  # what the operator fills in
    monkeypatch.setenv("CREDENTIALS_DIRECTORY", str(creds))
    for key, value in settings:
        if key == "Environment":
            name, text = value.split("=", 1)
            monkeypatch.setenv(name, text.replace("%d", str(creds)))
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--check") == 0
    out = capsys.readouterr().out
    assert [line.split()[:2] for line in out.splitlines()] == [
        ["taostats", "ok"], ["telegram", "bot"], ["telegram", "chat"], ["route", "discord-stakers"]]
    assert "webhook_token" not in out
    assert [r.header("Authorization") for r in host.taostats.requests] == [KEY]
    assert host.chat.posts and all(TOKEN in post.path for post in host.chat.posts)
