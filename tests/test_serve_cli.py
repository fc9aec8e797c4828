"""``orvane-watch serve``: its flags, its usage errors, the demo history, and
the command itself serving over loopback until Ctrl-C."""

import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from datetime import UTC, datetime, timedelta

import pytest
from status_site import TIMEOUT, fetch, make_history

from bittensor_orvane import orvane
from bittensor_orvane.history.store import SCHEMA_VERSION, History
from bittensor_orvane.shared.demo_listing import demo_rows
from bittensor_orvane.status import cli as serve
from bittensor_orvane.status.demo import build_demo_history

# Ctrl-C is restored in the child: one started from a background job (a CI
# step, say) inherits SIGINT ignored, and so would never stop on it.
SERVE = [sys.executable, "-c", "import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
         "from bittensor_orvane.status import cli as serve; sys.exit(serve.main(sys.argv[1:], __import__('os').environ))"]


@pytest.mark.parametrize("argv, env, history, interval", [
    ([], {}, "", "10"),
    ([], {"ORVANE_HISTORY": "h.db", "ORVANE_INTERVAL_MINUTES": "2.5"}, "h.db", "2.5"),
    (["--history", "x.db", "--interval", "1"], {"ORVANE_HISTORY": "h.db", "ORVANE_INTERVAL_MINUTES": "5"}, "x.db", "1"),
])
def test_flags_then_environment_then_defaults(argv, env, history, interval):
    args = serve.build_parser(env).parse_args(argv)
    assert (args.history, args.interval, args.bind, args.demo) == (history, interval, "127.0.0.1:8787", False)


# A watcher's whole file: serve takes its history and interval and leaves the rest to the watcher.
WATCHER_CONFIG = """history = "file.db"
interval = 2.5
threshold = 0.05
state = "burns.json"

[[route]]
name = "ops"
url_env = "OPS_URL"
"""


@pytest.mark.parametrize("argv, env, history, interval", [
    (["--config", "{config}"], {}, "file.db", "2.5"),
    ([], {"ORVANE_CONFIG": "{config}"}, "file.db", "2.5"),
    (["--config", "{config}"], {"ORVANE_HISTORY": "env.db"}, "env.db", "2.5"),
    (["--config", "{config}", "--history", "flag.db", "--interval", "1"], {"ORVANE_INTERVAL_MINUTES": "5"},
     "flag.db", "1"),
])
def test_the_config_file_lies_under_the_environment(tmp_path, argv, env, history, interval):
    config = tmp_path / "orvane.toml"
    config.write_text(WATCHER_CONFIG)
    args = serve.parse([word.format(config=config) for word in argv],
                       {name: value.format(config=config) for name, value in env.items()})
    assert (args.history, args.interval, args.history_given) == (history, interval, "--history" in argv)


@pytest.mark.parametrize("content, problems", [
    ('history = 5\ninterval = "soon"\n', ['key "history" must be a text, not a number',
                                          'key "interval" must be a number, not a text']),
    ("interval = inf\n", ['key "interval" is not a finite number: inf']),
])
def test_every_mistake_in_the_keys_serve_reads_is_named(tmp_path, capsys, content, problems):
    config = tmp_path / "orvane.toml"
    config.write_text(content)
    assert serve.main(["--config", str(config)], {}) == 2
    assert capsys.readouterr().err.splitlines() == [f"orvane-watch serve: {config}: {p}" for p in problems]


@pytest.mark.parametrize("argv, env, message", [
    ([], {}, "no history database given: use --history PATH or set ORVANE_HISTORY"),
    (["--history", "h.db", "--bind", "8787"], {}, "--bind must be HOST:PORT, such as 127.0.0.1:8787, not '8787'"),
    (["--history", "h.db", "--bind", "127.0.0.1:65536"], {}, "--bind must be HOST:PORT"),
    (["--history", "h.db", "--bind", ":80"], {}, "--bind must be HOST:PORT"),
    (["--history", "h.db", "--bind", "no such host.invalid:80"], {}, "--bind: cannot use host 'no such host.invalid'"),
    (["--history", "h.db", "--interval", "0"], {},
     "--interval (or ORVANE_INTERVAL_MINUTES) must be a number of minutes above 0, not '0'"),
    (["--history", "h.db"], {"ORVANE_INTERVAL_MINUTES": "nan"}, "must be a number of minutes above 0, not 'nan'"),
    (["--history", "h.db", "--port", "1"], {}, "unrecognized arguments: --port 1 (see --help)"),
    (["--demo", "--history", "h.db"], {}, "--demo serves a history of its own, without --history"),
    (["--demo", "--bind", "8787"], {"ORVANE_HISTORY": "h.db"}, "--bind must be HOST:PORT"),  # the environment's is no flag
    (["--history", "h.db", "--bot-username", "a b"], {}, "--bot-username must be a Telegram bot's username"),
    (["--history", "h.db"], {"ORVANE_BOT_USERNAME": "x\"><script>"}, "--bot-username must be"),
])
def test_usage_errors_are_one_line_and_exit_2(capsys, argv, env, message):
    assert serve.main(argv, env) == 2
    out, err = capsys.readouterr()
    assert out == "" and err.startswith("orvane-watch serve: ") and message in err and err.count("\n") == 1


def test_without_jinja2_it_says_how_to_install_it(capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "jinja2", None)  # import jinja2 now fails
    assert serve.main(["--demo"], {}) == 2
    assert capsys.readouterr().err == (
        "orvane-watch serve: the status page needs Flask, Jinja2 and Waitress: pip install 'bittensor-orvane[web]'\n")


@pytest.mark.parametrize("bind, address, loopback", [
    ("127.0.0.1:8787", ("127.0.0.1", 8787), True),
    ("[::1]:0", ("::1", 0), True),
    ("localhost:80", ("localhost", 80), None),
    ("0.0.0.0:8787", ("0.0.0.0", 8787), False),
    ("192.168.1.20:8080", ("192.168.1.20", 8080), False),
])
def test_bind_addresses_and_which_stay_on_this_machine(bind, address, loopback):
    assert serve.parse_bind(bind) == address
    if loopback is not None:
        assert serve.is_loopback(address[0]) is loopback
    else:  # a name: what it resolves to counts
        assert serve.is_loopback(serve.resolve(*address)[1][0])


def test_demo_history_moves_the_demo_subnets_over_three_days(tmp_path):
    end = datetime(2025, 3, 17, 12, 0, tzinfo=UTC)
    path = str(tmp_path / "demo.db")
    assert build_demo_history(path, end) == 3 * 24 * 6 + 1
    with History.reader(path) as history:
        looks = history.looks()
        assert looks[0].taken_at == "2025-03-14T12:00:00Z" and looks[-1].taken_at == "2025-03-17T12:00:00Z"
        assert {look.subnets for look in looks} == {130}
        # The first look is the demo's first listing, burns as the watcher takes them from rows.
        first = {str(row["netuid"]): orvane.owner_burn_from_row(row) for row in demo_rows(1)}
        assert history.look(looks[0].id) == first
        movers = {str(row["netuid"]) for row, moved in zip(demo_rows(1), demo_rows(3), strict=True) if row != moved}
        changed = {c.netuid for c in history.changes()}
        assert changed == movers and {c.netuid for c in history.changes(since="2025-03-16T12:00:00Z")}
        assert all(0.0 <= float(burn) <= 1.0 for burn in history.look(looks[-1].id).values())
    assert build_demo_history(str(tmp_path / "again.db"), end) == len(looks)
    with History.reader(str(tmp_path / "again.db")) as again, History.reader(path) as history:
        assert list(again.changes()) == list(history.changes())  # the same every time


def start(argv, env=None):
    process = subprocess.Popen([*SERVE, *argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, **(env or {})})
    lines = []
    while not lines or "Ctrl-C stops" not in lines[-1]:
        line = process.stdout.readline()  # the command prints its address once it listens
        if not line:
            process.kill()
            raise AssertionError(f"serve ended early: {lines} {process.communicate(timeout=TIMEOUT)}")
        lines.append(line)
    base = lines[-1].split()[2].rstrip("/")
    return process, base, lines


def stop(process):
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=TIMEOUT)
    return process.returncode, out, err


@pytest.fixture
def no_stray_process():
    """Processes a test started; one still running is ended with SIGTERM, which
    lets a demo remove its temporary database, and killed only if it hangs."""
    started = []
    yield started
    for process in started:
        if process.poll() is None:
            process.terminate()  # as a service manager stops it: a demo's database goes too
            try:
                process.communicate(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate(timeout=TIMEOUT)


def test_demo_serves_at_once_and_stops_on_ctrl_c(no_stray_process):
    process, base, lines = start(["--demo", "--bind", "127.0.0.1:0"])
    no_stray_process.append(process)
    assert lines[0] == "orvane-watch serve: demo history: 433 looks over 3 days of the offline demo's listing\n"
    assert base.startswith("http://127.0.0.1:") and "read-only" in lines[1]
    status, _, body = fetch(base, "/")
    assert status == 200 and body.count(b'<svg class="spark"') == 130
    assert fetch(base, "/healthz")[0] == 200  # the demo's last look is recent
    assert fetch(base, "/subnet/5")[0] == 200
    code, _, err = stop(process)
    assert code == 130 and "Traceback" not in err
    assert err.count("\n") == 3 and "\"GET /healthz HTTP/1.1\" 200" in err  # one access line a request


def test_sigterm_ends_it_cleanly_and_the_demo_database_goes(no_stray_process):
    process, base, lines = start(["--demo", "--bind", "127.0.0.1:0"])
    no_stray_process.append(process)
    database = lines[1].split("(history ", 1)[1].split(",", 1)[0]
    assert os.path.exists(database)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0 and not os.path.exists(os.path.dirname(database))


def test_serves_a_history_from_the_environment_beside_its_watcher(tmp_path, no_stray_process):
    path = make_history(str(tmp_path / "history.db"))
    with History.writer(path) as watcher:
        watcher.record({"1": "0.5"}, (datetime.now(UTC) - timedelta(minutes=20)).strftime("%Y-%m-%dT%H:%M:%SZ"))
        for interval, health in (("10", 200), ("5", 503)):
            process, base, _ = start(["--bind", "127.0.0.1:0"],
                                     {"ORVANE_HISTORY": path, "ORVANE_INTERVAL_MINUTES": interval})
            no_stray_process.append(process)
            assert fetch(base, "/healthz")[0] == health
            assert json.loads(fetch(base, "/api/subnet/1.json")[2])["burn"] == "0.5"  # the look just recorded
            assert stop(process)[0] == 130
        watcher.record({"1": "0.6"}, datetime.now(UTC).strftime("%Y-%m-%dT%H:%M:%SZ"))  # still writable


def test_a_taken_port_is_one_line_and_exit_1(tmp_path, no_stray_process):
    process, base, _ = start(["--demo", "--bind", "127.0.0.1:0"])
    no_stray_process.append(process)
    port = base.rsplit(":", 1)[1]
    second = subprocess.run([*SERVE, "--history", str(tmp_path / "none.db"), "--bind", f"127.0.0.1:{port}"],
                            capture_output=True, text=True, timeout=TIMEOUT * 3)
    assert second.returncode == 1
    assert second.stderr == f"orvane-watch serve: cannot serve on 127.0.0.1:{port}: Address already in use\n"
    assert "no database at" in second.stdout


def test_under_systemd_it_says_ready_once_listening_and_stopping_on_sigterm(tmp_path, no_stray_process):
    notify_dir = tempfile.mkdtemp(prefix="orvane-notify-")  # a short path: Unix socket names are capped
    try:
        name = os.path.join(notify_dir, "notify")
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as manager:
            manager.bind(name)
            manager.settimeout(TIMEOUT)
            process, base, _ = start(["--history", make_history(str(tmp_path / "h.db")), "--bind", "127.0.0.1:0",
                                      "--threads", "2"], {"NOTIFY_SOCKET": name})
            no_stray_process.append(process)
            assert manager.recv(4096) == b"READY=1"
            assert fetch(base, "/healthz")[0] == 503  # served by then: the fixture's last look is old
            process.send_signal(signal.SIGTERM)
            assert manager.recv(4096) == b"STOPPING=1"
            process.communicate(timeout=TIMEOUT)
            assert process.returncode == 0
    finally:
        shutil.rmtree(notify_dir)


def foreign_database(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE t (x)")


def newer_schema(path):
    make_history(path)
    with sqlite3.connect(path) as db:
        db.execute(f"PRAGMA user_version={SCHEMA_VERSION + 1}")


@pytest.mark.parametrize("make, message", [
    (os.mkfifo, "history database {path} is a FIFO, not a regular file"),
    (os.mkdir, "history database {path} is a directory, not a regular file"),
    (lambda path: open(path, "wb").write(b"not a database" * 100),
     "{path} is not a history database (file is not a database); choose another --history path"),
    (foreign_database, "{path} is not a history database; choose another --history path"),
    (newer_schema, f"{{path}} has history schema {SCHEMA_VERSION + 1}; this version reads 1 to {SCHEMA_VERSION}; "
     "choose another --history path"),
])
def test_a_file_that_is_no_history_is_refused_at_start_as_it_was(tmp_path, capsys, make, message):
    path = str(tmp_path / "history.db")
    make(path)
    before = sorted(os.listdir(tmp_path)), os.path.isfile(path) and open(path, "rb").read()
    assert serve.main(["--history", path], {}) == 2
    assert capsys.readouterr().err == f"orvane-watch serve: {message.format(path=path)}\n"
    assert (sorted(os.listdir(tmp_path)), os.path.isfile(path) and open(path, "rb").read()) == before


@pytest.mark.parametrize("threads", ["0", "x", "257"])
def test_threads_must_be_a_sane_count(capsys, threads):
    assert serve.main(["--history", "h.db", "--threads", threads], {}) == 2
    assert f"--threads must be a whole number from 1 to 256, not '{threads}'" in capsys.readouterr().err


def test_sigterm_under_load_ends_it(no_stray_process):
    """The signal lands while the server's loop handles a socket, where
    Waitress catches every exception but SystemExit and KeyboardInterrupt."""
    process, base, _ = start(["--demo", "--bind", "127.0.0.1:0"])
    no_stray_process.append(process)
    stop_at = time.monotonic() + 3

    def load():
        while time.monotonic() < stop_at:
            try:
                fetch(base, "/api/burns.json")
            except OSError:
                return  # the server has gone

    clients = [threading.Thread(target=load) for _ in range(6)]
    for client in clients:
        client.start()
    time.sleep(0.5)
    process.send_signal(signal.SIGTERM)
    process.communicate(timeout=TIMEOUT)
    for client in clients:
        client.join(TIMEOUT)
    assert process.returncode == 0
