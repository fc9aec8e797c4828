"""Each route's delivery state, from a watcher cycle to the status site's
Delivery table and /metrics: a route to a loopback webhook that is down and
then up shows waiting, then delivered."""

import re
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families
from taostats_server import scripted_server, taostats_server  # noqa: F401
from telegram_server import telegram  # noqa: F401
from test_status_server import Table
from watch_host import host, listing, state_text  # noqa: F401
from webhook_server import webhooks  # noqa: F401

from bittensor_orvane.status.app import create_app

pytest.importorskip("flask", reason="the status site needs Flask (the web extra)")

BEFORE = {1: 0.1, 5: 0.5}
MOVED = {1: 0.2, 5: 0.5}
TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d "


def route_samples(client):
    text = client.get("/metrics").data.decode()
    return {sample.name: sample.value for family in text_string_to_metric_families(text)
            for sample in family.samples if sample.labels.get("route") == "ops"}


def delivery_rows(client):
    page = client.get("/").data.decode()
    return Table(page.split('id="delivery"', 1)[1]).rows if 'id="delivery"' in page else []


def test_a_route_down_then_up_shows_waiting_then_delivered(host, webhooks, tmp_path):
    host.state.write_text(state_text({str(n): str(b) for n, b in BEFORE.items()}))
    host.taostats.script(*[listing(MOVED)] * 6)
    config = tmp_path / "orvane.toml"
    config.write_text(f'notify_timeout = 1\n\n[[route]]\nname = "ops"\nurl = "{webhooks.url("ops")}"\n')
    config.chmod(0o600)
    history = str(tmp_path / "history.db")
    argv = ("--once", "--config", str(config), "--history", history)
    client = create_app(history).test_client()
    webhooks.down()
    started = time.time()
    assert host.run(*argv) == 0
    [row] = delivery_rows(client)
    assert row["class"] == "failing"
    assert row["cells"][:5] == ["ops", f"json://127.0.0.1:{webhooks.port}/o...s", "1", row["cells"][3], "never"]
    assert re.match(TIME, row["cells"][3]) and re.match(TIME + ".*: connection refused$", row["cells"][5])
    seen = route_samples(client)
    assert seen["orvane_route_waiting"] == 1 and 0 <= seen["orvane_route_oldest_age_seconds"] < 60
    assert seen["orvane_route_last_failure_timestamp_seconds"] >= int(started)
    assert "orvane_route_last_delivery_timestamp_seconds" not in seen
    webhooks.up()
    for _ in range(4):  # a failed route is tried again after its back-off, a cycle or more
        assert host.run(*argv) == 0
        if webhooks.messages("ops"):
            break
    assert len(webhooks.messages("ops")) == 1
    [row] = delivery_rows(client)
    assert row["class"] == "" and row["cells"][2:4] == ["0", "none"] and re.match(TIME, row["cells"][4])
    seen = route_samples(client)
    assert seen["orvane_route_waiting"] == 0 and "orvane_route_oldest_age_seconds" not in seen
    assert seen["orvane_route_last_delivery_timestamp_seconds"] >= seen["orvane_route_last_failure_timestamp_seconds"]
