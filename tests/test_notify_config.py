"""The config file: precedence of flags, environment, file and defaults; every
mistake in it at once, one line each; the refusal of a file that others can
read while it holds a route URL."""

import os

import pytest
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from watch_host import host, listing  # noqa: F401

from bittensor_orvane.watcher import cli, config_file, settings

HOOK = "json://127.0.0.1:9/hook/token-abcdef"


def settings_of(argv, env):
    layers = config_file.layered(argv, env)
    args = cli.build_parser(layers.env).parse_args(argv)
    return settings.load(args, layers.env, cli.USES["dry_run"], layers.routes, layers.keys, layers.problems)


def write(tmp_path, text, mode=0o600):
    path = tmp_path / "orvane.toml"
    path.write_text(text)
    path.chmod(mode)
    return str(path)


def test_flags_beat_the_environment_which_beats_the_file_which_beats_the_defaults(tmp_path):
    config = write(tmp_path, f'threshold = 0.3\ninterval = 30\nnotify_timeout = 4\nstate = "{tmp_path}/f.json"\n'
                   f'[[route]]\nname = "ops"\nurl = "{HOOK}"\nsubnets = [1, 5]\nthreshold = 0.2\n')
    env = {"TAOSTATS_API_KEY": "k", "ORVANE_CONFIG": config, "ORVANE_THRESHOLD": "0.2", "ORVANE_INTERVAL_MINUTES": "20"}
    got = settings_of(["--threshold", "0.1"], env)
    assert (got.threshold, got.interval_minutes, got.notify_timeout, got.outbox_max_age) == (0.1, 20.0, 4.0, 24.0)
    assert got.state_path == f"{tmp_path}/f.json"
    [route] = got.routes
    assert (route.name, route.subnets, route.threshold, route.snapshot, route.listing) == (
        "ops", frozenset({1, 5}), 0.2, False, True)
    # --notify adds routes with the defaults, and beats ORVANE_NOTIFY
    got = settings_of(["--config", config, "--notify", HOOK, "--notify", HOOK], {"TAOSTATS_API_KEY": "k",
                                                                                  "ORVANE_NOTIFY": "json://x/y"})
    assert [(r.name, r.subnets, r.threshold) for r in got.routes] == [
        ("ops", frozenset({1, 5}), 0.2), ("json", None, None), ("json-2", None, None)]
    got = settings_of([], {"TAOSTATS_API_KEY": "k", "ORVANE_NOTIFY": f"{HOOK}  {HOOK}"})
    assert [r.name for r in got.routes] == ["json", "json-2"]


MISTAKES = [
    ('thresold = 0.1', 'unknown key "thresold"'),
    ('threshold = "high"', 'key "threshold" must be a number, not a text'),
    ('bot_token = "123:abc"', 'key "bot_token" is not read from a file'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\ncolour = "red"', 'route "a": key "colour" is unknown'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nthreshold = "0.1"', 'route "a": key "threshold" must be a number of at least 0, not a text'),
    ('[[route]]\nname = "a"\nurl = "bogus://x/y"', 'route "a": key "url" has the unknown service scheme "bogus"'),
    ('[[route]]\nname = "a"\nurl = "discord://only-one-part"', 'route "a": key "url" is not a valid discord:// URL'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nsubnets = [1, 2.5]', 'route "a": key "subnets" holds 2.5, which is not a whole number'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nsubnets = ["12"]', 'route "a": key "subnets" holds a text, which is not a whole number'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nthreshold = -0.5', 'route "a": key "threshold" must be a number of at least 0, not -0.5'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\n[[route]]\nname = "a"\nurl = "HOOK"', 'route "a": key "name" repeats the name'),
    ('[[route]]\nname = "a"\nurl_env = "NO_SUCH_VAR"', 'route "a": key "url_env" names NO_SUCH_VAR, which is not set'),
    ('[[route]]\nname = "a"', 'route "a": key "url" or url_env must be given'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nlisting = "yes"', 'route "a": key "listing" must be true or false, not a text'),
    ('threshold = ', "not valid TOML: "),
]


# Mistakes found once the file is read: in the settings' checks, or before any key is looked at.
MORE_MISTAKES = [
    ("threshold = inf", 'key "threshold" is not a finite number: inf'),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nthreshold = nan', 'route "a": key "threshold" is not a finite number: nan'),
    ("threshold = -1", "key \"threshold\" must be a number of at least 0, not '-1'"),
    ("interval = 600000", "key \"interval\" must be a number of minutes of at most 525,600 (a year), not '600000'"),
    ("notify_timeout = 301", "key \"notify_timeout\" must be a number of seconds of at most 300, not '301'"),
    ('[[route]]\nname = "a"\nurl = "HOOK"\nurl_env = "OPS_HOOK"', 'route "a": key "url" and url_env are both given'),
    ('[[route]]\nname = "a"\nurl_env = "EMPTY_HOOK"', 'route "a": key "url_env" names EMPTY_HOOK, which is empty'),
    ('[[route]]\nname = "a"\nurl_env = "HOOK"', 'route "a": key "url_env" must be the name of an environment '
     "variable (it looks like a URL: put the URL in a variable and name that, or use url)"),
    ("x = " + "[" * 9 + "]" * 9, "arrays or tables nested more than 8 deep"),
    ("x = " + "[" * 5000 + "]" * 5000, "nested too deeply"),
]


@pytest.mark.parametrize("text, expected", MISTAKES + MORE_MISTAKES)
def test_each_mistake_is_one_line_naming_file_route_and_key(host, tmp_path, capsys, monkeypatch, text, expected):
    monkeypatch.setenv("EMPTY_HOOK", "")
    monkeypatch.setenv("OPS_HOOK", HOOK)
    path = write(tmp_path, text.replace('"HOOK"', f'"{HOOK}"'))
    assert host.run("--once", "--config", path) == 2
    err = capsys.readouterr().err.splitlines()
    assert err == [f"orvane-watch: {path}: {err[0].split(': ', 2)[2]}"] and expected in err[0]
    assert host.taostats.requests == [] and "token-abcdef" not in err[0]


def test_the_files_mistakes_and_the_settings_come_at_once(host, tmp_path, capsys, monkeypatch):
    monkeypatch.delenv("TELEGRAM_CHAT_ID")
    path = write(tmp_path, f'threshold = -1\ncolour = "red"\n[[route]]\nname = "a"\nurl = "{HOOK}"\nsubnets = 3\n')
    assert host.run("--once", "--config", path, "--interval", "0") == 2
    assert capsys.readouterr().err.splitlines() == [
        f'orvane-watch: {path}: unknown key "colour" (known: {", ".join([*config_file.KINDS, "[[route]]"])})',
        f'orvane-watch: {path}: route "a": key "subnets" must be an array of netuids, not a number',
        "orvane-watch: TELEGRAM_CHAT_ID is not set in the environment",
        f"orvane-watch: {path}: key \"threshold\" must be a number of at least 0, not '-1'",
        "orvane-watch: --interval (or ORVANE_INTERVAL_MINUTES) must be a number of minutes of at least 1, not '0'"]


@pytest.mark.parametrize("seconds, problem", [("0.5", "at least 1"), ("1", None), ("300", None),
                                              ("301", "at most 300")])
def test_notify_timeout_is_bounded(tmp_path, seconds, problem):
    env = {"TAOSTATS_API_KEY": "k", "ORVANE_STATE_PATH": str(tmp_path / "s.json")}
    if problem is None:
        assert settings_of(["--notify-timeout", seconds], env).notify_timeout == float(seconds)
    else:
        with pytest.raises(settings.SettingsError) as info:
            settings_of(["--notify-timeout", seconds], env)
        assert info.value.problems == [f"--notify-timeout (or ORVANE_NOTIFY_TIMEOUT) must be a number of seconds of "
                                       f"{problem}, not {seconds!r}"]


def test_every_mistake_at_once(host, tmp_path, capsys):
    # The TOML error stands alone: a file that does not parse has no keys to check.
    text = "\n".join(t for t, _ in MISTAKES[:3]) + "\n" + "\n".join(
        t.replace('"a"', f'"r{i}"') for i, (t, _) in enumerate(MISTAKES[3:-1]))
    path = write(tmp_path, text.replace("HOOK", HOOK))
    assert host.run("--once", "--config", path) == 2
    err = capsys.readouterr().err
    for _, expected in MISTAKES[:-1]:
        assert expected.split('"a"')[-1] in err
    assert len(err.splitlines()) == len(MISTAKES) - 1


# Group or others reading or writing it, each on its own.
@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604, 0o620, 0o602, 0o610, 0o601])
def test_a_file_with_route_urls_that_others_can_read_is_refused(host, tmp_path, capsys, mode):
    path = write(tmp_path, f'[[route]]\nname = "ops"\nurl = "{HOOK}"\n', mode=mode)
    assert host.run("--once", "--config", path) == 2
    [line] = capsys.readouterr().err.splitlines()
    assert line == (f"orvane-watch: {path} holds route URLs (secrets) and other users may read or change it "
                    f"(mode {mode:04o}); run chmod 600 {path}, or move the URLs into the environment with url_env")
    assert "token-abcdef" not in line


def test_a_readable_file_without_urls_is_fine(host, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("OPS_HOOK", HOOK)
    path = write(tmp_path, '[[route]]\nname = "ops"\nurl_env = "OPS_HOOK"\n', mode=0o644)
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--once", "--config", path) == 0


def test_missing_config_file(host, tmp_path, capsys):
    assert host.run("--once", "--config", str(tmp_path / "none.toml")) == 2
    assert capsys.readouterr().err == f"orvane-watch: {tmp_path}/none.toml: no such file; check --config (or ORVANE_CONFIG)\n"


@pytest.mark.parametrize("kind", ["fifo", "directory", "device"])
@pytest.mark.parametrize("where", ["outbox", "config"])
def test_a_special_file_as_outbox_or_config_is_refused_at_once(host, tmp_path, capsys, where, kind):
    """Reading a FIFO blocks for ever, a device never ends: one line, exit 2,
    before any request."""
    path = tmp_path / ("burns.json.outbox.json" if where == "outbox" else "orvane.toml")
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        path.mkdir()
    else:
        path.symlink_to("/dev/zero")
    what = {"fifo": "a FIFO", "directory": "a directory", "device": "a character device"}[kind]
    argv = ["--once"] + (["--config", str(path)] if where == "config" else [])
    assert host.run(*argv) == 2
    expected = (f"orvane-watch: --state (or ORVANE_STATE_PATH): outbox {path} is {what}, not a regular file; the "
                "outbox lives beside the state file, move that away" if where == "outbox" else
                f"orvane-watch: {path}: the config file is {what}, not a regular file; give the path of a TOML file")
    assert capsys.readouterr().err.splitlines() == [expected]
    assert host.taostats.requests == []


@pytest.mark.parametrize("argv", [
    ["--notfy", HOOK], [f"--notfy={HOOK}"], ["--once", HOOK], ["--threshold", HOOK, "--state"],
], ids=["a mistyped flag", "a mistyped flag with =", "a stray URL", "a URL as another flag's value"])
def test_usage_errors_never_show_a_url(host, capsys, argv):
    with pytest.raises(SystemExit) as info:
        host.run(*argv)
    err = capsys.readouterr().err
    assert info.value.code == 2 and "orvane-watch: error: " in err
    assert "token-abcdef" not in err and "127.0.0.1:9" not in err


def test_a_url_on_the_command_line_is_warned_of_once(host, capsys, monkeypatch):
    host.taostats.script(listing({1: 0.5}), listing({1: 0.5}))
    assert host.run("--once", "--notify", HOOK) == 0
    warning = ("orvane-watch: warning: --notify puts route URLs with their secrets in the process list, where every "
               "local user can read them; use ORVANE_NOTIFY or a [[route]] in the config file (url_env) instead")
    assert capsys.readouterr().err.splitlines().count(warning) == 1
    monkeypatch.setenv("ORVANE_NOTIFY", HOOK)
    assert host.run("--once") == 0
    assert "warning" not in capsys.readouterr().err


def test_check_names_a_route_that_can_never_fire(host, tmp_path, capsys):
    host.taostats.script(listing({1: 0.5}))
    path = write(tmp_path, f'[[route]]\nname = "none"\nurl = "{HOOK}"\nsubnets = []\n'
                 f'[[route]]\nname = "deaf"\nurl = "{HOOK}"\nthreshold = 1.5\nlisting = false\n'
                 f'[[route]]\nname = "fine"\nurl = "{HOOK}"\nthreshold = 0.99\n')
    assert host.run("--check", "--config", path) == 1
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("route ")]
    assert lines == [
        "route none     FAILED  never fires: its subnets list is empty, so no message ever reaches it; list netuids "
        "or leave subnets out",
        "route deaf     FAILED  never fires: its threshold 1.5 is not below 1, the largest move a burn rate can make, "
        "so no alert ever reaches it",
        lines[2]]
    assert lines[2].startswith("route fine     ok      JSON json://127.0.0.1:9/h...k/t...f, all subnets, threshold 0.99")
