"""``orvane-watch history`` on a small database: the table, CSV, filters,
charts and the usage errors."""

import csv
import io
import json
import os
import struct
import sys

import pytest

from bittensor_orvane.history import cli as history_cli
from bittensor_orvane.history.store import History

LOOKS = [
    ({"1": "0.18", "2": "1", "12": "0.5"}, "2025-03-01T00:00:00Z"),
    ({"1": "0.18", "2": "1", "12": "0.5"}, "2025-03-01T00:10:00Z"),
    ({"1": "0.25", "2": "1", "12": "0.123456789", "40": "0.9"}, "2025-03-02T08:00:00Z"),
    ({"1": "0.25", "2": "0.995", "40": "0.9"}, "2025-03-03T12:30:00Z"),
    ({"1": "0.250", "2": "0.5", "40": "0.9", "12": "0.5"}, "2025-03-04T00:00:00Z"),
]


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        for burns, taken_at in LOOKS:
            history.record(burns, taken_at)
    return path


def history(capsys, *argv, env=None):
    code = history_cli.main(list(argv), env or {})
    out, err = capsys.readouterr()
    return code, out, err


def test_table_shows_changes_newest_first_as_the_alerts_do(db, capsys):
    code, out, err = history(capsys, "--history", db)
    assert (code, err) == (0, "")
    assert out == (
        "time (UTC)           subnet  burn\n"
        "2025-03-04 00:00:00  SN1     0.2500 \u2192 0.2500\n"
        "2025-03-04 00:00:00  SN2     0.9950 \u2192 0.5000\n"
        "2025-03-04 00:00:00  SN12         \u2014 \u2192 0.5000\n"
        "2025-03-03 12:30:00  SN2     1.0000 \u2192 0.9950\n"
        "2025-03-03 12:30:00  SN12    0.1235 \u2192 \u2014\n"
        "2025-03-02 08:00:00  SN1     0.1800 \u2192 0.2500\n"
        "2025-03-02 08:00:00  SN12    0.5000 \u2192 0.1235\n"
        "2025-03-02 08:00:00  SN40         \u2014 \u2192 0.9000\n"
    )


def test_csv_carries_the_full_texts(db, capsys):
    code, out, _ = history(capsys, "--csv", env={"ORVANE_HISTORY": db})
    assert code == 0
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == ["time", "netuid", "old_burn", "new_burn"]
    assert rows[1:] == [
        ["2025-03-04T00:00:00Z", "1", "0.25", "0.250"],
        ["2025-03-04T00:00:00Z", "2", "0.995", "0.5"],
        ["2025-03-04T00:00:00Z", "12", "", "0.5"],
        ["2025-03-03T12:30:00Z", "2", "1", "0.995"],
        ["2025-03-03T12:30:00Z", "12", "0.123456789", ""],
        ["2025-03-02T08:00:00Z", "1", "0.18", "0.25"],
        ["2025-03-02T08:00:00Z", "12", "0.5", "0.123456789"],
        ["2025-03-02T08:00:00Z", "40", "", "0.9"],
    ]


@pytest.mark.parametrize("flags, expected", [
    (["--subnet", "12"], ["04 12", "03 12", "02 12"]),
    (["--subnet", "2", "--subnet", "40"], ["04 2", "03 2", "02 40"]),
    (["--subnet", "99"], []),
    (["--since", "2025-03-03"], ["04 1", "04 2", "04 12", "03 2", "03 12"]),
    (["--until", "2025-03-02"], ["02 1", "02 12", "02 40"]),  # a bare date covers its whole day
    (["--since", "2025-03-02T08:00", "--until", "2025-03-03 12:30:00Z"], ["03 2", "03 12", "02 1", "02 12", "02 40"]),
    (["--since", "2025-03-02T10:00+02:00", "--until", "2025-03-02T08:00:00"], ["02 1", "02 12", "02 40"]),
    (["--limit", "2"], ["04 1", "04 2"]),
    # Only what the watcher alerts at that threshold: both burns known, moved by more than it.
    (["--threshold", "0.01"], ["04 2", "02 1", "02 12"]),
    (["--threshold", "0.4", "--subnet", "2", "--subnet", "12"], ["04 2"]),
])
def test_filters(db, capsys, flags, expected):
    code, out, err = history(capsys, "--history", db, "--csv", *flags)
    assert (code, err) == (0, "")
    assert [f"{row[0][8:10]} {row[1]}" for row in csv.reader(io.StringIO(out))][1:] == expected


def test_table_tells_when_it_is_cut_and_when_nothing_matched(db, capsys):
    code, out, _ = history(capsys, "--history", db, "--limit", "3")
    assert code == 0 and out.splitlines()[-1] == "(3 newest shown; --limit N shows more)"
    assert len(out.splitlines()) == 1 + 3 + 1
    assert history(capsys, "--history", db, "--subnet", "7") == (0, "no changes recorded for these filters\n", "")


@pytest.mark.parametrize("flags, message", [
    ([], "no history database given: use --history PATH or set ORVANE_HISTORY"),
    (["--history", "{dir}/none.db"], "no history database at {dir}/none.db"),
    (["--history", "{dir}/junk.db"], "{dir}/junk.db is not a history database (file is not a database)"),
    (["--history", "{db}", "--since", "yesterday"], "--since: 'yesterday' is not a date or date-time (UTC)"),
    (["--history", "{db}", "--until", "2025-02-30"], "--until: '2025-02-30' is not a date"),
    (["--history", "{db}", "--threshold", "nan"], "--threshold must be a number, not 'nan'"),
    (["--history", "{db}", "--limit", "0"], "--limit must be at least 1, not 0"),
    (["--history", "{db}", "--threshold", "-0.1"], "--threshold must be at least 0, as the watcher's, not '-0.1'"),
    (["--history", "{db}", "--plot", "{dir}/charts/c.png"],
     "--plot: the directory {dir}/charts does not exist; create it or choose another path"),
    (["--history", "{db}", "--since", "2025-03-04", "--until", "2025-03-03"],
     "--since (2025-03-04T00:00:00Z) comes after --until (2025-03-03T23:59:59Z); nothing can match"),
    (["--history", "{db}", "--since", "99999999999w"], "--since: '99999999999w' reaches back before the year 1"),
    (["--history", "{db}", "--json", "--csv"], "argument --csv: not allowed with argument --json"),
    (["--history", "{dir}/fifo.db"], "history database {dir}/fifo.db is a FIFO, not a regular file"),
    (["--history", "{dir}/" + "x" * 5000], "\u2026 (3,"),  # a line of bounded length, as log lines are
    (["--history", "{db}", "--subnet", "SN12"], "argument --subnet: invalid int value: 'SN12' (see --help)"),
    (["--history", "{db}", "--csv", "--plot", "x.png"], "argument --plot: not allowed with argument --csv"),
    (["--history", "{db}", "--plot", "chart.pdf"], "--plot draws into a .png or .svg file, not 'chart.pdf'"),
    (["--history", "{db}", "--plot", "c.png", *"--subnet 1 --subnet 2 --subnet 3 --subnet 4 --subnet 5 --subnet 6"
      .split()], "--plot draws at most 5 subnets"),
])
@pytest.mark.timeout(10)  # a FIFO opened for reading would block for ever
def test_usage_problems_are_one_line_and_exit_2(db, capsys, tmp_path, flags, message):
    (tmp_path / "junk.db").write_bytes(b"junk" * 1000)
    os.mkfifo(tmp_path / "fifo.db")
    flags = [f.format(dir=tmp_path, db=db) for f in flags]
    code, out, err = history(capsys, *flags)
    assert (code, out) == (2, "")
    assert err.startswith("orvane-watch history: ") and err.count("\n") == 1
    assert message.format(dir=tmp_path) in err


def test_plot_without_matplotlib_says_how_to_install_it(db, capsys, monkeypatch, tmp_path):
    from bittensor_orvane.history import chart

    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import matplotlib now fails
    assert not chart.available()
    code, out, err = history(capsys, "--history", db, "--plot", str(tmp_path / "c.png"))
    assert (code, out) == (2, "")
    assert err == "orvane-watch history: --plot needs matplotlib: pip install 'bittensor-orvane[plot]'\n"
    assert not (tmp_path / "c.png").exists()


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def test_plot_draws_the_subnets_that_moved_most(db, capsys, tmp_path):
    image = pytest.importorskip("matplotlib.image")
    chart = tmp_path / "burns.png"
    code, out, err = history(capsys, "--history", db, "--plot", str(chart), "--threshold", "0.01")
    assert (code, err) == (0, "")
    # SN2 moved 0.5 in all, SN12 0.38 (leaving and returning do not count), SN1 0.07, SN40 only appeared.
    assert out == f"chart of SN2, SN12, SN1, SN40 written to {chart}\n"
    assert png_size(chart) == (800, 450)
    assert image.imread(chart).shape == (450, 800, 4)
    assert sys.modules["matplotlib.pyplot"].get_fignums() == []  # the figure was closed


def test_plot_of_chosen_subnets_as_svg(db, capsys, tmp_path):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "burns.svg"
    code, out, _ = history(capsys, "--history", db, "--plot", str(chart), "--subnet", "40", "--since", "2025-03-03")
    assert (code, out) == (0, f"chart of SN40 written to {chart}\n")
    svg = chart.read_text()
    assert svg.startswith("<?xml") and "<svg" in svg and "SN40" in svg
    # Nothing moved in a range after the last look: nothing to draw, and no file.
    code, _, err = history(capsys, "--history", db, "--plot", str(tmp_path / "none.png"), "--since", "2026-01-01")
    assert (code, err) == (1, "orvane-watch history: no burn moved in that range; nothing drawn\n")
    assert not (tmp_path / "none.png").exists()


def test_a_reader_that_stops_early_ends_the_output_quietly(tmp_path):
    import pathlib
    import subprocess

    path = str(tmp_path / "many.db")
    with History.writer(path) as history:
        for i in range(400):
            history.record({str(n): f"0.{i:04d}" for n in range(32)}, f"2025-01-01T{i // 60:02d}:{i % 60:02d}:00Z")
    command = [sys.executable, "-c", "import sys; from bittensor_orvane.history import cli as history_cli; "
               "sys.exit(history_cli.main(sys.argv[1:], {}))", "--history", path, "--csv"]
    root = pathlib.Path(__file__).resolve().parents[1]
    with subprocess.Popen(command, cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as reader:
        assert reader.stdout.readline() == b"time,netuid,old_burn,new_burn\n"
        reader.stdout.close()  # as `head -1` does, long before the end of 12,768 rows
        assert reader.wait(timeout=60) == 0
        assert reader.stderr.read() == b""


def test_relative_times_count_back_from_now(tmp_path, capsys):
    from datetime import UTC, datetime, timedelta

    from bittensor_orvane.history.store import stamp

    now = datetime.now(UTC)
    path = str(tmp_path / "recent.db")
    with History.writer(path) as writer:
        for days, burn in ((10, "0.1"), (8, "0.2"), (6, "0.3"), (1.4, "0.4"), (0.5, "0.5")):
            writer.record({"1": burn}, stamp(now - timedelta(days=days)))
    for since, until, expected in (("7d", None, ["0.5", "0.4", "0.3"]), ("36h", None, ["0.5", "0.4"]),
                                   ("2w", "1w", ["0.2"]), ("90m", None, [])):
        flags = ["--since", since] + (["--until", until] if until else [])
        code, out, err = history(capsys, "--history", path, "--json", *flags)
        assert (code, err) == (0, "") and [json.loads(line)["new_burn"] for line in out.splitlines()] == expected


def test_json_lines_carry_the_full_texts(db, capsys):
    code, out, err = history(capsys, "--history", db, "--json", "--subnet", "12")
    assert (code, err) == (0, "")
    assert [json.loads(line) for line in out.splitlines()] == [
        {"time": "2025-03-04T00:00:00Z", "netuid": "12", "old_burn": None, "new_burn": "0.5"},
        {"time": "2025-03-03T12:30:00Z", "netuid": "12", "old_burn": "0.123456789", "new_burn": None},
        {"time": "2025-03-02T08:00:00Z", "netuid": "12", "old_burn": "0.5", "new_burn": "0.123456789"},
    ]


def test_the_table_escapes_control_characters_from_outside(tmp_path, capsys):
    path = str(tmp_path / "hostile.db")
    with History.writer(path) as writer:
        writer.record({"1": "0.1", "7\x1b[2J": "0.2"}, "2025-03-01T00:00:00Z")
        writer.record({"1": "\x1b]0;owned\x07\r\nSN9: 1.0", "7\x1b[2J": "0.3"}, "2025-03-02T00:00:00Z")
    code, out, err = history(capsys, "--history", path)
    assert (code, err) == (0, "")
    assert out.splitlines()[1:] == [
        "2025-03-02 00:00:00  SN1         0.1000 \u2192 \\x1b]0;owned\\x07\\r\\nSN9: 1.0",
        "2025-03-02 00:00:00  SN7\\x1b[2J  0.2000 \u2192 0.3000",
    ]



def read_by_history_command(*flags):
    def read(db):
        out = io.StringIO()
        assert history_cli.run(history_cli.build_parser({}).parse_args(["--history", db, *flags]), out) == 0
        return out.getvalue()

    return read


def read_by_status_site(db):
    pytest.importorskip("flask", reason="the status site needs Flask (the web extra)")
    from bittensor_orvane.status.app import create_app

    client = create_app(db).test_client()
    assert {client.get(path).status_code for path in ("/", "/metrics", "/feed.atom", "/subnet/1")} == {200}
    return client.get("/api/burns.json").data.decode()


def read_by_check(db):
    from bittensor_orvane.watcher.check import check_history

    class Settings:
        history_path = db

    return check_history(None, Settings())


@pytest.mark.parametrize("read", [read_by_history_command(), read_by_history_command("--csv"), read_by_status_site,
                                  read_by_check], ids=["history", "history --csv", "serve", "--check"])
def test_readers_leave_nothing_beside_a_database_and_see_a_running_writer(db, read):
    directory = os.path.dirname(db)
    assert "2025-03-04" in read(db)
    assert os.listdir(directory) == ["history.db"]
    # With a writer at work its newest look is in the log, and readers see it there.
    with History.writer(db) as writer:
        writer.record({"1": "0.75"}, "2025-03-05T00:00:00Z")
        assert "2025-03-05" in read(db)
        assert sorted(os.listdir(directory)) == ["history.db", "history.db-shm", "history.db-wal"]


@pytest.mark.parametrize("subnets, code, out, err", [
    ([7], 1, "", "SN7 is not in this history; nothing drawn"),
    ([8, 7], 1, "", "SN7 and SN8 are not in this history; nothing drawn"),
    ([7, 40], 0, "chart of SN40 written to {chart}\n", "note: SN7 is not in this history"),
])
def test_a_chart_of_a_subnet_the_history_never_recorded_says_so(db, capsys, tmp_path, subnets, code, out, err):
    pytest.importorskip("matplotlib")
    chart = tmp_path / "c.png"
    flags = [word for n in subnets for word in ("--subnet", str(n))]
    assert history(capsys, "--history", db, "--plot", str(chart), *flags) == (
        code, out.format(chart=chart), f"orvane-watch history: {err}\n")
    assert chart.exists() == (code == 0)


def deeply_nested(path):
    path.write_text("x = " + "[" * 5000 + "]" * 5000 + "\n")


@pytest.mark.parametrize("content, problems", [
    ('history = 5\n', ['key "history" must be a text, not a number']),
    ('history = ["a.db"]\n', ['key "history" must be a text, not an array']),
    ("history = \"unclosed\n", ["not valid TOML: "]),
    (b"history = '\xff'\n", ["not valid TOML: not UTF-8 text"]),
    (deeply_nested, ["not valid TOML: nested too deeply"]),
    (None, ["no such file; check --config (or ORVANE_CONFIG)"]),
    (os.mkfifo, ["is a FIFO, not a regular file; give the path of a TOML file"]),
    (os.mkdir, ["is a directory, not a regular file; give the path of a TOML file"]),
])
@pytest.mark.timeout(10)  # a FIFO opened for reading would block for ever
def test_config_file_mistakes_name_the_file_and_the_key(tmp_path, capsys, content, problems):
    config = tmp_path / "orvane.toml"
    if isinstance(content, str):
        config.write_text(content)
    elif isinstance(content, bytes):
        config.write_bytes(content)
    elif content is not None:
        content(config)
    code, out, err = history(capsys, "--config", str(config))
    assert (code, out) == (2, "")
    lines = err.splitlines()
    assert len(lines) == len(problems)
    for line, problem in zip(lines, problems, strict=True):
        assert line.startswith(f"orvane-watch history: {config}: ") and problem in line


def test_history_reads_its_database_from_the_config_file(db, capsys, tmp_path):
    config = tmp_path / "orvane.toml"
    config.write_text(f'history = "{db}"\nthreshold = 0.5\n[[route]]\nurl = "json://localhost/"\n')
    code, out, _ = history(capsys, "--config", str(config), "--limit", "1")
    assert code == 0 and out.startswith("time (UTC)") and "SN1" in out
    assert history(capsys, env={"ORVANE_CONFIG": str(config), "ORVANE_HISTORY": str(tmp_path / "none.db")})[2] == (
        f"orvane-watch history: no history database at {tmp_path / 'none.db'}\n")  # the environment beats the file
