"""A real Prometheus scraping ``orvane-watch serve``: both started here on
loopback over a small history with the shipped alerting rules loaded;
Prometheus's HTTP API asked what it stored and which alerts it raised.
Needs Debian's ``prometheus`` package (``.ci/run`` installs it)."""

import contextlib
import http.client
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

import pytest

from bittensor_orvane.history.store import History, RouteStatus

PROMETHEUS, PROMTOOL = shutil.which("prometheus"), shutil.which("promtool")
pytestmark = pytest.mark.skipif(
    PROMETHEUS is None or PROMTOOL is None,
    reason="prometheus and promtool are not installed (Debian's prometheus package; .ci/run installs it)")

ROOT = pathlib.Path(__file__).resolve().parents[1]
HOSTILE = 'say "hi"\\\n<b>\x00\x1b\u2028'
LOOKS = [
    ({"1": "0.18", "2": "1", "12": "0.5", "40": "abc", HOSTILE: "0.3"}, "2025-03-01T00:00:00Z"),
    ({"1": "0.25", "2": "1", "40": "abc", HOSTILE: "0.35", "64": "1e-7"}, "2025-03-01T00:10:00Z"),
]
# One series per subnet whose burn at the last look is a number.
# The hostile netuid's label: its backslash doubled, its control characters written visibly.
HOSTILE_LABEL = 'say "hi"\\\\\\n<b>\\x00\\x1b\\u2028'
EXPECTED = {"1": 0.25, "2": 1.0, HOSTILE_LABEL: 0.35, "64": 1e-7}
WAIT = 20  # seconds, for each process to answer and for the first scrape
# Prometheus's own programs run without the sanitizer runtime that the
# sanitizer pass preloads into this suite's processes: they are not ours to check.
THEIRS = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def get(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def until(what, check, process, log):
    """Asks ``check`` until it gives something, for at most WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise AssertionError(f"{what}: the process ended ({process.returncode}): {log.read_text()[-2000:]}")
        with contextlib.suppress(OSError, http.client.HTTPException):
            found = check()
            if found:
                return found
        time.sleep(0.2)
    raise AssertionError(f"{what}: nothing within {WAIT} s: {log.read_text()[-2000:]}")


def query(port, expression):
    status, body = get(port, "/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
    answer = json.loads(body)
    assert status == 200 and answer["status"] == "success", answer
    return answer["data"]["result"]


@contextlib.contextmanager
def started(argv, log, env=None):
    with open(log, "wb") as out:
        process = subprocess.Popen(argv, cwd=ROOT, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                   env=env)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)


@pytest.mark.timeout(90)
def test_prometheus_scrapes_one_burn_series_per_numeric_subnet_and_runs_the_rules():
    with tempfile.TemporaryDirectory(prefix="orvane-prometheus-") as work:
        work = pathlib.Path(work)
        with History.writer(str(work / "history.db")) as history:
            for burns, taken_at in LOOKS:
                history.record(burns, taken_at)
            # A route that has only failed, two messages waiting.
            history.record_routes([RouteStatus(HOSTILE, "json://127.0.0.1/h...k", "d", 2, time.time() - 60, None,
                                               time.time() - 30, "connection refused")])
        serve_port, prometheus_port = free_port(), free_port()
        (work / "prometheus.yml").write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            f"rule_files: ['{ROOT / 'deploy' / 'prometheus' / 'orvane-rules.yml'}']\n"
            "scrape_configs:\n  - job_name: orvane\n    static_configs:\n"
            f"      - targets: ['127.0.0.1:{serve_port}']\n")
        serve = [sys.executable, "-m", "bittensor_orvane", "serve", "--history", str(work / "history.db"),
                 "--bind", f"127.0.0.1:{serve_port}"]
        prometheus = [PROMETHEUS, f"--config.file={work / 'prometheus.yml'}", f"--storage.tsdb.path={work / 'tsdb'}",
                      f"--web.listen-address=127.0.0.1:{prometheus_port}", "--log.level=warn"]
        with started(serve, work / "serve.log") as server:
            status, text = until("serve", lambda: get(serve_port, "/metrics"), server, work / "serve.log")
            assert status == 200
            checked = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, timeout=20,
                                     env=THEIRS)
            assert checked.returncode == 0, checked.stdout + checked.stderr

            with started(prometheus, work / "prometheus.log", THEIRS) as monitor:
                # Until its storage is open, Prometheus answers every query with
                # a plain-text 503; a loaded machine takes a while to get there.
                until("prometheus ready", lambda: get(prometheus_port, "/-/ready")[0] == 200, monitor,
                      work / "prometheus.log")
                up = until("a scrape", lambda: query(prometheus_port, 'up{job="orvane"}'), monitor,
                           work / "prometheus.log")
                assert [sample["value"][1] for sample in up] == ["1"]
                burns = query(prometheus_port, "orvane_owner_burn")
                assert {sample["metric"]["netuid"]: float(sample["value"][1]) for sample in burns} == EXPECTED
                assert len(burns) == len(EXPECTED)
                assert all(sample["metric"]["job"] == "orvane" for sample in burns)
                assert query(prometheus_port, "orvane_subnets_non_numeric_burn")[0]["value"][1] == "1"
                # The shipped rules run on the scraped series: the history's
                # last look (2025) is far older than three intervals.
                stale = until("the stale-watcher alert", lambda: [
                    alert for alert in json.loads(get(prometheus_port, "/api/v1/alerts")[1])["data"]["alerts"]
                    if alert["labels"]["alertname"] == "OrvaneWatcherStale"], monitor, work / "prometheus.log")
                assert [(alert["state"], alert["labels"]["instance"]) for alert in stale] == [
                    ("pending", f"127.0.0.1:{serve_port}")]
                waiting = query(prometheus_port, "orvane_route_waiting")
                assert [(sample["metric"]["route"], sample["value"][1]) for sample in waiting] == [(HOSTILE_LABEL, "2")]
                failing = until("the failing-route alert", lambda: [
                    alert for alert in json.loads(get(prometheus_port, "/api/v1/alerts")[1])["data"]["alerts"]
                    if alert["labels"]["alertname"] == "OrvaneRouteFailing"], monitor, work / "prometheus.log")
                assert [(alert["state"], alert["labels"]["route"]) for alert in failing] == [("pending", HOSTILE_LABEL)]
                groups = json.loads(get(prometheus_port, "/api/v1/rules")[1])["data"]["groups"]
                assert {rule["name"]: rule["health"] for group in groups for rule in group["rules"]} == {
                    "OrvaneWatcherStale": "ok", "OrvaneHistoryUnreadable": "ok", "OrvaneSiteDown": "ok",
                    "OrvaneBurnMoved": "ok", "OrvaneSubnetLeft": "ok", "OrvaneRouteFailing": "ok"}
        assert server.returncode is not None and monitor.returncode is not None
    assert not os.path.exists(work)
