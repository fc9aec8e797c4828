"""``/metrics``: the families, their values over a small history with hostile
texts, an unreadable history, the change counts carried between scrapes, and
promtool's verdict on the text and on the shipped alerting rules."""

import os
import re
import pathlib
import shutil
import sqlite3
import subprocess
from collections import Counter

import pytest
from prometheus_client.parser import text_string_to_metric_families

from bittensor_orvane.history.store import History, RouteStatus
from bittensor_orvane.status import metrics

RULES = pathlib.Path(__file__).resolve().parents[1] / "deploy" / "prometheus"
PROMTOOL = shutil.which("promtool")
needs_promtool = pytest.mark.skipif(PROMTOOL is None, reason="promtool is not installed (Debian's prometheus package "
                                                             "brings it; .ci/run installs it)")
# promtool runs without the sanitizer runtime that the sanitizer pass preloads: it is not ours to check.
THEIRS = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}

QUOTED = 'q"\\\n\x1b\u2028x'  # a quote, a backslash, a line break, an escape, a line separator
# Its label: the backslash doubled, the control characters written visibly.
QUOTED_LABEL = 'q"\\\\\\n\\x1b\\u2028x'
LONG = "7" * 5000
LOOKS = [
    ({"1": "0.18", "2": "nan", "3": "abc", QUOTED: "0.25", "": "0.1", LONG: "1e308", "-1": "-1e308"},
     "2025-03-01T00:00:00Z"),
    ({"1": "0.25", "2": "nan", "3": "abc", QUOTED: "0.3", "": "0.1", LONG: "1e308", "-1": "-1e308", "40": "inf"},
     "2025-03-01T00:10:00Z"),
    ({"1": "0.5", "2": "nan", QUOTED: "0.3", "": "0.1", LONG: "1e308", "-1": "-1e308", "40": "0.9"},
     "2025-03-01T00:20:00Z"),
]
T0 = 1740787200  # 2025-03-01T00:00:00Z
NOW = T0 + 3600
# Down for 20 minutes with two waiting; delivering; never tried; a hostile name, failing since ever.
ROUTES = [
    RouteStatus("ops", "json://127.0.0.1/h...k", "d1", 2, NOW - 1200, T0, NOW - 600, "HTTP 502"),
    RouteStatus("chat", "discord://1...9/a...b", "d2", 0, None, NOW - 600, T0, None),
    RouteStatus("quiet", "ntfy://t...c", "d3", 0, None, None, None, None),
    RouteStatus(QUOTED, f"json://{QUOTED}", "d4", 1, NOW + 5, None, NOW - 60, "timed out after 10 s"),
    RouteStatus("ops", "json://elsewhere", "d5", 9, T0, None, None, None),  # a name twice: the first holds
]


def record(path, looks):
    with History.writer(str(path)) as history:
        for burns, taken_at in looks:
            history.record(burns, taken_at)
    return str(path)


def scrape(registry):
    """Every sample of one scrape as {name: {netuid, route or None: value}}, and the text."""
    text = metrics.render(registry).decode()
    samples: dict[str, dict[str | None, float]] = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            label = sample.labels.get("netuid", sample.labels.get("route"))
            samples.setdefault(sample.name, {})[label] = sample.value
    return samples, text


def test_families_and_values_over_hostile_texts(tmp_path):
    samples, text = scrape(metrics.make_registry(record(tmp_path / "h.db", LOOKS)))
    assert samples["orvane_history_up"] == {None: 1}
    # Numbers only; "nan", "inf" and texts are left out and counted; a subnet
    # that left (3) is in no burn series.
    assert samples["orvane_owner_burn"] == {"1": 0.5, QUOTED_LABEL: 0.3, "": 0.1, LONG: 1e308, "-1": -1e308, "40": 0.9}
    assert samples["orvane_subnets_non_numeric_burn"] == {None: 1}
    assert samples["orvane_subnets"] == {None: 7}
    assert samples["orvane_looks_total"] == {None: 3}
    assert samples["orvane_first_look_timestamp_seconds"] == {None: T0}
    assert samples["orvane_last_look_timestamp_seconds"] == {None: T0 + 1200}
    # Appearing (40) and leaving (3) count as changes; the first look's burns do not.
    assert samples["orvane_burn_changes_total"] == {
        "-1": 0, "1": 2, "2": 0, "3": 1, "40": 2, LONG: 0, "": 0, QUOTED_LABEL: 1}
    assert samples["orvane_last_change_timestamp_seconds"] == {
        "1": T0 + 1200, "3": T0 + 1200, "40": T0 + 1200, QUOTED_LABEL: T0 + 600}
    assert samples["orvane_subnet_listed"] == {
        "-1": 1, "1": 1, "2": 1, "3": 0, "40": 1, LONG: 1, "": 1, QUOTED_LABEL: 1}
    # The client library's families ride along.
    assert "process_cpu_seconds_total" in samples and "python_info" in samples
    assert '# TYPE orvane_burn_changes_total counter' in text and '# TYPE orvane_looks_total counter' in text
    # One line each, no control character in the text: the client library escapes the quote and the backslashes.
    assert 'orvane_owner_burn{netuid="q\\"\\\\\\\\\\\\n\\\\x1b\\\\u2028x"} 0.3\n' in text
    assert not re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f\u2028\u2029]", text)


def write_fifo(path):
    os.mkfifo(path)


def write_garbage(path):
    path.write_bytes(b"not a database" * 1000)


def write_other_database(path):
    with sqlite3.connect(path) as db:
        db.execute("CREATE TABLE t (x)")
    db.close()


def write_corrupt_history(path):
    record(path, LOOKS * 30)
    data = bytearray(path.read_bytes())
    data[4096:] = b"\xff" * (len(data) - 4096)  # every page after the first
    path.write_bytes(bytes(data))


@pytest.mark.parametrize("make", [None, os.mkdir, write_fifo, write_garbage, write_other_database,
                                  write_corrupt_history], ids=lambda make: make.__name__ if make else "missing")
def test_an_unreadable_history_is_up_0_and_nothing_else_of_ours(tmp_path, make):
    path = tmp_path / "h.db"
    if make is not None:
        make(path)
    samples, text = scrape(metrics.make_registry(str(path)))
    assert samples["orvane_history_up"] == {None: 0}
    assert [name for name in samples if name.startswith("orvane_")] == ["orvane_history_up"]
    assert "process_cpu_seconds_total" in samples  # the scrape itself works


def test_an_empty_history_has_its_counts_at_zero(tmp_path):
    record(tmp_path / "h.db", [])
    samples, _ = scrape(metrics.make_registry(str(tmp_path / "h.db")))
    assert samples["orvane_history_up"] == {None: 1}
    assert samples["orvane_looks_total"] == {None: 0} and samples["orvane_subnets"] == {None: 0}
    assert "orvane_last_look_timestamp_seconds" not in samples and "orvane_owner_burn" not in samples


def counted_afresh(path):
    with History.reader(path) as history:
        return dict(Counter(metrics.label_of(change.netuid) for change in history.changes()))


def test_change_counts_carry_over_scrapes_and_start_again_on_another_history(tmp_path):
    path = record(tmp_path / "h.db", LOOKS)
    registry = metrics.make_registry(path)
    scrape(registry)
    with History.writer(path) as watcher:  # the watcher goes on
        watcher.record({"1": "0.6", "3": "0.1"}, "2025-03-01T00:30:00Z")
        watcher.record({"1": "0.7", "3": "0.1"}, "2025-03-01T00:40:00Z")
    samples, _ = scrape(registry)
    expected = counted_afresh(path)
    assert {k: v for k, v in samples["orvane_burn_changes_total"].items() if v} == expected
    assert expected["1"] == 4 and expected[QUOTED_LABEL] == 2
    # The file replaced by another history (a restore, say): counted anew.
    os.remove(path)
    record(tmp_path / "h.db", [({"1": "0.1"}, "2026-01-01T00:00:00Z"), ({"1": "0.2"}, "2026-01-01T00:10:00Z")])
    samples, _ = scrape(registry)
    assert samples["orvane_burn_changes_total"] == {"1": 1}
    assert samples["orvane_looks_total"] == {None: 2}


def test_route_families_give_each_route_as_last_reported(tmp_path):
    path = record(tmp_path / "h.db", LOOKS)
    with History.writer(path) as watcher:
        watcher.record_routes(ROUTES)
    samples, text = scrape(metrics.make_registry(path, clock=lambda: NOW))
    assert samples["orvane_route_waiting"] == {"ops": 2, "chat": 0, "quiet": 0, QUOTED_LABEL: 1}
    # The age at the scrape; a message made after the scrape's clock is 0 old; nothing waiting, no age.
    assert samples["orvane_route_oldest_age_seconds"] == {"ops": 1200, QUOTED_LABEL: 0}
    assert samples["orvane_route_last_delivery_timestamp_seconds"] == {"ops": T0, "chat": NOW - 600}
    assert samples["orvane_route_last_failure_timestamp_seconds"] == {"ops": NOW - 600, "chat": T0, QUOTED_LABEL: NOW - 60}
    assert samples["orvane_route_info"] == {"ops": 1, "chat": 1, "quiet": 1, QUOTED_LABEL: 1}
    assert 'orvane_route_info{route="ops",url="json://127.0.0.1/h...k"} 1.0\n' in text
    # A route's name is written as a netuid is: control characters visibly.
    assert 'orvane_route_waiting{route="q\\"\\\\\\\\\\\\n\\\\x1b\\\\u2028x"} 1.0\n' in text
    assert "elsewhere" not in text and "HTTP 502" not in text


def test_a_history_of_the_first_schema_has_no_route_families(tmp_path):
    path = record(tmp_path / "h.db", LOOKS)
    db = sqlite3.connect(path)
    db.execute("DROP TABLE route_status")
    db.execute("PRAGMA user_version=1")
    db.close()
    samples, _ = scrape(metrics.make_registry(path))
    assert samples["orvane_history_up"] == {None: 1} and samples["orvane_looks_total"] == {None: 3}
    assert not [name for name in samples if name.startswith("orvane_route_")]


@needs_promtool
def test_promtool_accepts_the_text(tmp_path):
    path = record(tmp_path / "h.db", LOOKS)
    with History.writer(path) as watcher:
        watcher.record_routes(ROUTES)
    _, text = scrape(metrics.make_registry(path))
    checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text.encode(), capture_output=True, timeout=20,
                             env=THEIRS)
    assert checked.returncode == 0, checked.stdout + checked.stderr


@needs_promtool
@pytest.mark.parametrize("command, file", [(["check", "rules"], "orvane-rules.yml"),
                                           (["test", "rules"], "orvane-rules.test.yml"),
                                           (["check", "config"], "prometheus.yml")])
def test_the_shipped_rules_and_config_pass_promtool(command, file):
    checked = subprocess.run([PROMTOOL, *command, file], cwd=RULES, capture_output=True, text=True, timeout=20,
                             env=THEIRS)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert "SUCCESS" in checked.stdout + checked.stderr
