"""The config file: precedence of flags, environment, file and defaults; every
mistake in it at once, one line each; the refusal of a file that others can
read while it holds a route URL."""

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


@pytest.mark.parametrize("text, expected", MISTAKES)
def test_each_mistake_is_one_line_naming_file_route_and_key(host, tmp_path, capsys, text, expected):
    path = write(tmp_path, text.replace("HOOK", HOOK))
    assert host.run("--once", "--config", path) == 2
    err = capsys.readouterr().err.splitlines()
    assert err == [f"orvane-watch: {path}: {err[0].split(': ', 2)[2]}"] and expected in err[0]
    assert host.taostats.requests == []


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


def test_a_file_with_route_urls_that_others_can_read_is_refused(host, tmp_path, capsys):
    path = write(tmp_path, f'[[route]]\nname = "ops"\nurl = "{HOOK}"\n', mode=0o644)
    assert host.run("--once", "--config", path) == 2
    [line] = capsys.readouterr().err.splitlines()
    assert line == (f"orvane-watch: {path} holds route URLs (secrets) and other users may read or change it "
                    f"(mode 0644); run chmod 600 {path}, or move the URLs into the environment with url_env")
    assert "token-abcdef" not in line


def test_a_readable_file_without_urls_is_fine(host, tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("OPS_HOOK", HOOK)
    path = write(tmp_path, '[[route]]\nname = "ops"\nurl_env = "OPS_HOOK"\n', mode=0o644)
    host.taostats.script(listing({1: 0.5}))
    assert host.run("--once", "--config", path) == 0


def test_missing_config_file(host, tmp_path, capsys):
    assert host.run("--once", "--config", str(tmp_path / "none.toml")) == 2
    assert capsys.readouterr().err == f"orvane-watch: {tmp_path}/none.toml: no such file; check --config (or ORVANE_CONFIG)\n"
