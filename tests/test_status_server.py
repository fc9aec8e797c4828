"""The status page over HTTP: every page and its JSON, health at both ends,
what it refuses, hostile texts kept inert, and reads beside a writer."""

import json
import re
import sqlite3
import threading
from datetime import timedelta
from html.parser import HTMLParser
from urllib.parse import quote

import pytest
from status_site import (
    HOSTILE_BURN,
    HOSTILE_NETUID,
    LAST,
    SUBNETS,
    TIMEOUT,
    fetch,
    fixed_site,
    make_history,
    serving,
)

from bittensor_orvane.history.store import History, RouteStatus, stamp
from bittensor_orvane.status import site as pages_site
from bittensor_orvane.status.app import create_app

pytest.importorskip("jinja2", reason="the status page needs Jinja2 (the web extra)")

CSP = ("default-src 'none'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")


class Table(HTMLParser):
    """The body rows of a page's first table: the row's class, each cell's text
    and sort key, and the path data of the row's sparklines."""

    def __init__(self, html: str) -> None:
        super().__init__()
        self.rows: list[dict] = []
        self._cell: list[str] | None = None
        self._in_body = False
        self.feed(html)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "tbody":
            self._in_body = True
        elif self._in_body and tag == "tr":
            self.rows.append({"class": attrs.get("class", ""), "cells": [], "keys": [], "paths": []})
        elif self._in_body and tag == "td":
            self._cell = []
            self.rows[-1]["keys"].append(attrs.get("data-key"))
        elif self._in_body and tag == "path":
            self.rows[-1]["paths"].append(attrs["d"])

    def handle_endtag(self, tag):
        if tag == "tbody":
            self._in_body = False
        elif tag == "td" and self._cell is not None:
            self.rows[-1]["cells"].append(" ".join("".join(self._cell).split()))
            self._cell = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)


@pytest.fixture
def db(tmp_path):
    return make_history(str(tmp_path / "history.db"))


@pytest.fixture
def site(db):
    with serving(fixed_site(db)) as base:
        yield base


def get(base, path, status=200, method="GET"):
    code, headers, body = fetch(base, path, method)
    assert code == status, body[:500]
    return headers, body


def test_overview_shows_every_subnet_and_what_moved(site):
    headers, body = get(site, "/")
    assert headers["Content-Type"] == "text/html; charset=utf-8"
    html = body.decode()
    assert "Last look <time datetime=\"2025-03-10T12:00:00Z\">2025-03-10 12:00</time>" in html
    assert "5 min ago" in html and "<strong>3</strong> subnets moved in the last day" in html
    rows = Table(html).rows
    assert [(row["cells"][:2], row["cells"][3:5]) for row in rows] == [
        (["SN1", "0.2500"], ["", "+0.0700"]),
        (["SN2", HOSTILE_BURN], ["changed", "changed"]),
        (["SN12", "\u2014"], ["left", "left"]),
        (["SN40", "0.9500"], ["+0.0500", "new"]),
        ([f"SN{HOSTILE_NETUID}", "0.3000"], ["", ""]),
    ]
    assert [row["cells"][2].split(" 20")[0] for row in rows] == [
        "2025-03-05 00:00 6 days ago", "2025-03-10 06:00 6 h ago", "2025-03-10 12:00 5 min ago",
        "2025-03-10 12:00 5 min ago", "none recorded"]
    assert [("moved" in row["class"]) for row in rows] == [False, True, True, True, False]
    # Sort keys: numbers where there are numbers, empty where a column has none.
    assert [row["keys"][:2] for row in rows] == [
        ["1", "0.25"], ["2", ""], ["12", ""], ["40", "0.95"], [HOSTILE_NETUID, "0.3"]]
    # One sparkline a row; SN1 steps up on 03-05, SN12 left at the last look, SN2's burn became no number.
    assert [len(row["paths"]) for row in rows] == [1] * 5
    spark = {subnet: row["paths"][0] for subnet, row in zip(SUBNETS, rows, strict=True)}
    # (Drawn at twice the size: x 0..240, 1 at y=2, 0 at y=46.)
    one = re.fullmatch(r"M0 \d+h(\d+)V\d+h(\d+)", spark["1"])
    assert one and int(one[1]) + int(one[2]) == 240
    assert spark["12"] == "M0 24h240"
    assert re.fullmatch(r"M0 2h23[0246]", spark["2"])  # 03-10 06:00 of 03-01..03-10 12:00


def test_subnet_page_charts_the_whole_history_and_lists_changes_newest_first(site):
    html = get(site, "/subnet/40")[1].decode()
    assert "<h1>SN40</h1>" in html and "2 changes recorded" in html
    chart = re.search(r'<path class="line" d="([^"]*)"', html).group(1)
    # Appears on 03-05 (at 0.9 of 0 to 1: 36 of 12 to 252 px) and steps to 0.95 at the last look, the right end.
    drawn = re.fullmatch(r"M(3[23]\d) 36h(\d+)V24", chart)
    assert drawn and int(drawn[1]) + int(drawn[2]) == 716
    assert [row["cells"] for row in Table(html).rows] == [
        ["2025-03-10 12:00", "0.9000", "0.9500"], ["2025-03-05 00:00", "\u2014", "0.9000"]]
    html = get(site, "/subnet/12")[1].decode()
    assert [row["cells"] for row in Table(html).rows] == [["2025-03-10 12:00", "0.5000", "\u2014"]]
    assert "No change since the first look" in get(site, f"/subnet/{quote(HOSTILE_NETUID, safe='')}")[1].decode()


def test_json_carries_full_burn_texts(site):
    headers, body = get(site, "/api/burns.json")
    assert headers["Content-Type"] == "application/json"
    burns = json.loads(body)
    assert burns["first_look"] == {"id": 1, "taken_at": "2025-03-01T00:00:00Z", "subnets": 4}
    assert burns["last_look"] == {"id": 4, "taken_at": "2025-03-10T12:00:00Z", "subnets": 4}
    by_netuid = {subnet["netuid"]: subnet for subnet in burns["subnets"]}
    assert list(by_netuid) == SUBNETS
    assert by_netuid["1"] == {
        "netuid": "1", "burn": "0.25", "since": "2025-03-05T00:00:00Z",
        "day": {"since": "2025-03-09T12:00:00Z", "burn": "0.25", "change": 0.0, "changes": 0},
        "week": {"since": "2025-03-03T12:00:00Z", "burn": "0.18", "change": pytest.approx(0.07), "changes": 1}}
    assert by_netuid["2"]["burn"] == HOSTILE_BURN and by_netuid["2"]["day"]["change"] is None
    assert by_netuid["12"]["burn"] is None and by_netuid["40"]["week"]["burn"] is None

    subnet = json.loads(get(site, "/api/subnet/40.json")[1])
    assert subnet["series"] == [["2025-03-05T00:00:00Z", "0.9"], ["2025-03-10T12:00:00Z", "0.95"]]
    assert subnet["changes"] == [
        {"taken_at": "2025-03-10T12:00:00Z", "old": "0.9", "new": "0.95", "change": pytest.approx(0.05)},
        {"taken_at": "2025-03-05T00:00:00Z", "old": None, "new": "0.9", "change": None}]
    assert (subnet["burn"], subnet["since"]) == ("0.95", "2025-03-10T12:00:00Z")


@pytest.mark.parametrize("path, status", [
    ("/", 200), ("/subnet/1", 200), ("/api/burns.json", 200), ("/api/subnet/1.json", 200), ("/healthz", 200),
    ("/static/status.css", 200), ("/static/status.js", 200), ("/nope", 404), ("/api/subnet/9.json", 404),
])
def test_every_answer_carries_the_security_headers(site, path, status):
    headers, body = get(site, path, status)
    assert headers["Content-Security-Policy"] == CSP
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Server"] == "orvane-watch" and int(headers["Content-Length"]) == len(body)
    head_headers, head_body = get(site, path, status, method="HEAD")
    assert head_body == b"" and head_headers["Content-Length"] == headers["Content-Length"]


@pytest.mark.parametrize("path", [
    "/index.html", "/subnet/", "/subnet/99", "/subnet/abc", "/subnet/1/", "/subnet/1/x", "/subnet/%ff",
    "/subnet/%2e%2e%2fetc", "/api/subnet/1", "/api/subnet/.json", "/api/subnet/1.json/x", "/api/burns",
    "/static/", "/static/../pages.py", "/static/base.html", "/healthz/", "/subnet/01",
])
def test_unknown_paths_and_netuids_are_404_without_a_traceback(site, path):
    headers, body = get(site, path, 404)
    assert b"Traceback" not in body and b"File \"" not in body


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE", "BREW"])
def test_only_get_and_head_are_served(site, method):
    headers, body = get(site, "/", 405, method=method)
    assert headers["Allow"] == "GET, HEAD" and headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("minutes_after, interval, status, text", [
    (0, 10, 200, "ok: last look 2025-03-10T12:00:00Z, 0 s ago\n"),
    (29, 10, 200, "ok: last look 2025-03-10T12:00:00Z, 29 min ago (1740 s)\n"),
    (30, 10, 503, "unhealthy: last look 2025-03-10T12:00:00Z, 30 min ago (1800 s); the limit is 1800 s\n"),
    (30, 10.5, 200, "ok: last look 2025-03-10T12:00:00Z, 30 min ago (1800 s)\n"),
    (501, 180, 200, "ok: last look 2025-03-10T12:00:00Z, 8 h 21 min ago (30060 s)\n"),
    (-0.5, 10, 200, "ok: last look 2025-03-10T12:00:00Z, 0 s ago\n"),  # a clock a little behind the watcher's
    (-5, 10, 503, "unhealthy: last look 2025-03-10T12:00:00Z lies 5 min (300 s) ahead of this machine's clock\n"),
])
def test_health_follows_the_age_of_the_last_look(db, minutes_after, interval, status, text):
    with serving(fixed_site(db, interval, LAST + timedelta(minutes=minutes_after))) as base:
        headers, body = get(base, "/healthz", status)
    assert body.decode() == text and headers["Content-Type"] == "text/plain; charset=utf-8"


def test_a_missing_or_empty_database_is_a_clear_503_until_looks_arrive(tmp_path):
    path = str(tmp_path / "later.db")
    with serving(fixed_site(path)) as base:
        for page in ("/", "/subnet/1", "/api/burns.json", "/healthz"):
            headers, body = get(base, page, 503)
            assert b"not created the database" in body and path.encode() not in body
        History.writer(path).close()
        assert b"holds no look yet" in get(base, "/")[1]
        assert get(base, "/healthz", 503)[1] == b"unhealthy: no look recorded yet\n"
        assert json.loads(get(base, "/api/burns.json")[1])["subnets"] == []
        make_history(path)
        assert len(Table(get(base, "/")[1].decode()).rows) == 5
        with open(tmp_path / "junk.db", "wb") as f:
            f.write(b"no database" * 100)
    with serving(fixed_site(str(tmp_path / "junk.db"))) as base:
        assert b"not one this version can read" in get(base, "/", 503)[1]


def test_hostile_texts_stay_text_in_html_svg_and_json(site):
    netuid_url = quote(HOSTILE_NETUID, safe="")
    for path in ("/", "/subnet/2", f"/subnet/{netuid_url}"):
        html = get(site, path)[1].decode()
        for hostile in (HOSTILE_BURN, HOSTILE_NETUID, "<img"):
            assert hostile not in html
        # The only scripts are the page's own; the only images none.
        assert re.findall(r"<script[^>]*>", html) in ([], ['<script src="/static/status.js" defer>'])
    overview = get(site, "/")[1].decode()
    assert "&lt;script&gt;alert(1)&lt;/script&gt;" in overview
    assert "SN&#34;&#39;&gt;&lt;img src=x onerror=alert(2)&gt;&amp;amp;" in overview  # in text
    assert f'href="/subnet/{netuid_url}"' in overview and 'data-key="&#34;&#39;&gt;&lt;img' in overview
    subnet = get(site, f"/subnet/{netuid_url}")[1].decode()
    assert "<title>Owner burn of SN&#34;&#39;&gt;&lt;img src=x onerror=alert(2)&gt;&amp;amp;</title>" in subnet
    for path in ("/api/burns.json", "/api/subnet/2.json", f"/api/subnet/{netuid_url}.json"):
        assert not set(b"<>&") & set(get(site, path)[1])
    assert json.loads(get(site, "/api/subnet/2.json")[1])["burn"] == HOSTILE_BURN
    assert json.loads(get(site, f"/api/subnet/{netuid_url}.json")[1])["netuid"] == HOSTILE_NETUID


def test_a_fault_in_a_page_is_a_bare_500(site, monkeypatch, capfd):
    def broken(history, sparklines=True):
        raise RuntimeError("broken <b>")

    monkeypatch.setattr(pages_site, "overview", broken)
    headers, body = get(site, "/", 500)
    assert body == b"internal error\n" and headers["Content-Security-Policy"] == CSP
    assert "orvane-watch serve: GET /: RuntimeError: broken <b>" in capfd.readouterr().err


def test_pages_read_one_state_while_a_watcher_records(tmp_path):
    """Every look gives all subnets one burn, the look's number: a page that
    mixed two looks would show two burns, or a burn not of its last look."""
    path = str(tmp_path / "busy.db")
    with History.writer(path) as history:
        history.record({str(n): "0" for n in range(64)}, stamp(LAST))
    read_once, done = threading.Event(), threading.Event()

    def watcher():
        with History.writer(path) as history:
            for k in range(1, 300):
                history.record({str(n): str(k) for n in range(64)}, stamp(LAST + timedelta(seconds=k)))
                if k == 10:
                    read_once.wait(TIMEOUT)  # so that reads and writes surely overlap
        done.set()

    writer = threading.Thread(target=watcher)
    seen = set()
    with serving(create_app(path)) as base:
        writer.start()
        try:
            for _ in range(1000):
                finished = done.is_set()
                burns = json.loads(get(base, "/api/burns.json")[1])
                assert {s["burn"] for s in burns["subnets"]} == {str(burns["last_look"]["id"] - 1)}
                seen.add(burns["last_look"]["id"])
                html = get(base, "/")[1].decode()
                assert len({row["cells"][1] for row in Table(html).rows}) == 1
                read_once.set()
                if finished:
                    break
        finally:
            writer.join(TIMEOUT)
    assert not writer.is_alive() and done.is_set() and len(seen) > 1 and 300 in seen


def test_the_delivery_table_shows_each_route_as_last_reported_and_only_when_there_are_routes(db):
    client = fixed_site(db).test_client()
    assert 'id="delivery"' not in client.get("/").data.decode()  # no routes: no table
    now = (LAST + timedelta(minutes=5)).timestamp()
    hostile = HOSTILE_NETUID + "\x1b"
    with History.writer(db) as watcher:
        watcher.record_routes([
            RouteStatus("ops", "json://127.0.0.1/h...k", "d1", 2, now - 1200, now - 3 * 3600, now - 60,
                        "HTTP 502 <b>bad gateway</b>"),
            RouteStatus(hostile, f"json://{hostile}", "d2", 0, None, now - 30, None, None),
        ])
        watcher.record({"1": "0.3"}, stamp(LAST + timedelta(minutes=1)))  # the page follows the next look
    page = client.get("/").data.decode()
    rows = Table(page.split('id="delivery"', 1)[1]).rows
    assert [(row["class"], row["cells"]) for row in rows] == [
        ("failing", ["ops", "json://127.0.0.1/h...k", "2", "2025-03-10 11:45 20 min ago",
                     "2025-03-10 09:05 3 h ago", "2025-03-10 12:04 60 s ago: HTTP 502 <b>bad gateway</b>"]),
        ("", [HOSTILE_NETUID + "\\x1b", f"json://{HOSTILE_NETUID}\\x1b", "0", "none", "2025-03-10 12:04 30 s ago",
              "never"]),
    ]
    for hostile_text in ("<b>", "<img", "\x1b"):
        assert hostile_text not in page
    with History.writer(db) as watcher:  # every route removed from the configuration
        watcher.record_routes([])
        watcher.record({"1": "0.3"}, stamp(LAST + timedelta(minutes=2)))
    assert 'id="delivery"' not in client.get("/").data.decode()


def test_a_history_from_before_route_status_is_served_without_the_table(db):
    connection = sqlite3.connect(db)
    connection.execute("DROP TABLE route_status")
    connection.execute("PRAGMA user_version=1")
    connection.close()
    answer = fixed_site(db).test_client().get("/")
    assert answer.status_code == 200 and 'id="delivery"' not in answer.data.decode()
    assert [row["cells"][0] for row in Table(answer.data.decode()).rows] == [f"SN{netuid}" for netuid in SUBNETS]
