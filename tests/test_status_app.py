"""The status site as a WSGI app, through Flask's test client: answers made
once per look and revalidated with 304s, health that reads what the pages
read, histories that are no regular file or cannot be written beside, hostile
burns, netuids and times drawn sanely, and changes given exactly."""

import gzip
import json
import os
import re
import sqlite3
import threading
import time
import types
from datetime import datetime, timedelta
from urllib.parse import quote

import pytest
from burn_files import reachable_dir, unprivileged  # noqa: F401
from status_site import LAST, NOW, fixed_site, make_history

from bittensor_orvane.history.store import History, stamp
from bittensor_orvane.status.cache import PageCache

pytest.importorskip("flask", reason="the status site needs Flask (the web extra)")

CSP_START = "default-src 'none'"


@pytest.fixture
def db(tmp_path):
    return make_history(str(tmp_path / "history.db"))


class Clock:
    def __init__(self, now):
        self.now = now

    def __call__(self):
        return self.now


@pytest.mark.parametrize("path", ["/", "/subnet/40", "/api/burns.json", "/api/subnet/40.json", "/static/status.css"])
def test_a_client_that_has_the_page_gets_a_304_until_the_next_look(db, path):
    clock = Clock(NOW)
    app = fixed_site(db)
    app.site.clock = clock
    client = app.test_client()
    first = client.get(path)
    assert first.status_code == 200 and first.headers["ETag"]
    for condition in ({"If-None-Match": first.headers["ETag"]},
                      {"If-Modified-Since": first.headers.get("Last-Modified", "")}):
        if not next(iter(condition.values())):
            continue  # the stylesheet has no time, only its ETag
        again = client.get(path, headers=condition)
        assert again.status_code == 304 and again.data == b""
        assert again.headers["Content-Security-Policy"].startswith(CSP_START)
    assert client.head(path, headers={"If-None-Match": first.headers["ETag"]}).status_code == 304
    with History.writer(db) as history:
        history.record({"1": "0.3", "40": "0.95"}, stamp(LAST + timedelta(minutes=1)))
    clock.now += timedelta(minutes=1)
    after = client.get(path, headers={"If-None-Match": first.headers["ETag"]})
    if path.startswith("/static/"):
        assert after.status_code == 304
    else:
        assert after.status_code == 200 and after.headers["ETag"] != first.headers["ETag"]


GZIPPED = ["/", "/subnet/40", "/api/burns.json", "/api/subnet/40.json", "/feed.atom", "/subnet/40/feed.atom",
           "/metrics"]


@pytest.mark.parametrize("path", GZIPPED)
def test_a_client_that_takes_gzip_gets_the_same_answer_compressed(db, path):
    client = fixed_site(db).test_client()
    plain = client.get(path)
    packed = client.get(path, headers={"Accept-Encoding": "deflate, gzip"})
    assert plain.status_code == packed.status_code == 200
    assert "Content-Encoding" not in plain.headers and packed.headers["Content-Encoding"] == "gzip"
    assert plain.headers["Vary"] == packed.headers["Vary"] == "Accept-Encoding"
    assert int(packed.headers["Content-Length"]) == len(packed.data) < len(plain.data)
    head = client.head(path, headers={"Accept-Encoding": "gzip"})
    assert head.data == b"" and head.headers["Content-Encoding"] == "gzip"
    if path == "/metrics":  # read at each scrape, never revalidated; the process's own figures move
        def same(body):
            return [line for line in body.splitlines() if not line.startswith(b"process_")]

        assert same(gzip.decompress(packed.data)) == same(plain.data) and "ETag" not in packed.headers
        return
    assert gzip.decompress(packed.data) == plain.data
    assert head.headers["Content-Length"] == packed.headers["Content-Length"]
    # Each form has its ETag: a stored form is confirmed only to a client
    # asking for that same form.
    etags = {"plain": plain.headers["ETag"], "gzip": packed.headers["ETag"]}
    assert etags["plain"] != etags["gzip"]
    for accept, held, status in [("gzip", "gzip", 304), ("gzip", "plain", 200), ("identity", "plain", 304),
                                 ("identity", "gzip", 200)]:
        again = client.get(path, headers={"Accept-Encoding": accept, "If-None-Match": etags[held]})
        assert (again.status_code, again.headers["Vary"]) == (status, "Accept-Encoding")
        assert again.headers["ETag"] == etags["gzip" if accept == "gzip" else "plain"]
        assert again.data == (b"" if status == 304 else packed.data if accept == "gzip" else plain.data)


@pytest.mark.parametrize("accept_encoding, packed", [
    ("gzip", True), ("GZip", True), ("x-gzip", True), ("deflate, gzip;q=0.5", True), ("gzip ; q=1.0", True),
    ("*", True), ("br;q=1, *;q=0.001", True), ("gzip;q=0, gzip", True),
    ("", False), ("identity", False), ("br, deflate", False), ("gzip;q=0", False), ("gzip;q=0.000", False),
    ("*;q=0", False), ("*, gzip;q=0", False), ("gzip;q=0, *", False), ("gzip;q=nan", False), ("gzipped", False),
])
def test_accept_encoding_and_its_quality_values_are_honoured(db, accept_encoding, packed):
    answer = fixed_site(db).test_client().get("/", headers={"Accept-Encoding": accept_encoding})
    assert answer.headers.get("Content-Encoding") == ("gzip" if packed else None)
    assert answer.headers["Vary"] == "Accept-Encoding"


def test_an_answer_made_from_one_already_compressed_is_kept_as_it_is():
    # A page's maker may answer with the cached 404 page, which has its gzip form already.
    from bittensor_orvane.status.site import Answer, with_gzip

    page = with_gzip(Answer(404, b"<p>There is no such page here.</p>" * 20, "text/html", (("ETag", '"a"'),)))
    assert page.gzip is not None and with_gzip(page) is page
    assert [name for name, _ in page.gzip.headers] == ["ETag", "Vary", "Content-Encoding"]


def test_an_answer_is_compressed_once_per_look_not_per_request(db, monkeypatch):
    from bittensor_orvane.status import site as site_module

    compressed = []

    def compress(data, *args, **kwargs):
        compressed.append(len(data))
        return gzip.compress(data, *args, **kwargs)

    monkeypatch.setattr(site_module, "gzip", types.SimpleNamespace(compress=compress))
    clock = Clock(NOW)
    app = fixed_site(db)
    app.site.clock = clock
    client = app.test_client()
    for _ in range(5):
        assert client.get("/", headers={"Accept-Encoding": "gzip"}).headers["Content-Encoding"] == "gzip"
        assert "Content-Encoding" not in client.get("/").headers
    assert len(compressed) == 1
    with History.writer(db) as history:
        history.record({"1": "0.3"}, stamp(LAST + timedelta(minutes=1)))
    clock.now += timedelta(minutes=1)
    for _ in range(3):
        client.get("/", headers={"Accept-Encoding": "gzip"})
    assert len(compressed) == 2


def test_each_page_is_made_once_per_look_and_minute(db):
    clock = Clock(NOW)
    app = fixed_site(db)
    app.site.clock = clock
    client = app.test_client()
    cache = app.site.cache
    bodies = [client.get("/").data for _ in range(5)]
    made = cache.made
    assert len(set(bodies)) == 1 and made == 2  # the look's data, then its page
    for _ in range(2):  # reuses the look's data; makes the look's quick check once
        assert client.get("/healthz").status_code == 200 and cache.made == made + 1
    made += 1
    clock.now += timedelta(minutes=1)
    assert b"6 min ago" in client.get("/").data and cache.made == made + 1  # the page again, not the data
    with History.writer(db) as history:
        history.record({"1": "0.3"}, stamp(LAST + timedelta(minutes=2)))
    overview = client.get("/").data.decode()
    assert "2025-03-10 12:02" in overview and cache.made == made + 3


def test_the_cache_makes_a_value_once_for_simultaneous_callers_and_stays_bounded():
    cache = PageCache(max_bytes=10_000, max_entries=100, failure_seconds=60)
    release, calls, results = threading.Event(), [], []

    def slow():
        calls.append(1)
        release.wait(10)
        return b"x" * 1000

    threads = [threading.Thread(target=lambda: results.append(cache.get("page", slow, len))) for _ in range(8)]
    for thread in threads:
        thread.start()
    release.set()
    for thread in threads:
        thread.join(10)
    assert len(calls) == 1 and results == [b"x" * 1000] * 8

    def broken():
        calls.append(1)
        raise sqlite3.DatabaseError("database disk image is malformed")

    for _ in range(3):
        with pytest.raises(sqlite3.DatabaseError):
            cache.get("broken", broken)
    assert len(calls) == 2  # the failure is kept, not made again by every caller
    for n in range(50):
        cache.get(("look", n), lambda: b"y" * 1000, len)
    entries, size = cache.size
    assert size <= 10_000 and entries <= 10 and cache.get(("look", 49), lambda: b"", len) == b"y" * 1000


def test_the_cache_keeps_its_number_of_small_entries_and_evicts_the_least_recently_used():
    cache = PageCache(max_bytes=10_000_000, max_entries=3)
    made = []

    def get(key):
        return cache.get(key, lambda: made.append(key) or f"page {key}")

    for key in (1, 2, 3):
        get(key)
    assert get(1) == "page 1"  # used again: the most recent now
    get(4)  # one too many: 2 goes, the least recently used
    assert cache.size[0] == 3
    made.clear()
    assert [get(key) for key in (1, 3, 4)] == ["page 1", "page 3", "page 4"] and made == []
    get(2)
    assert made == [2] and cache.size[0] == 3
    for key in range(10, 100):  # far under the bytes: the count alone bounds them
        get(key)
    assert cache.size[0] == 3


def test_while_a_new_version_is_made_other_callers_get_the_last_one():
    cache = PageCache()
    assert cache.get(("overview", 1), lambda: "look 1", family=("overview",)) == "look 1"
    started, release, got = threading.Event(), threading.Event(), []

    def slow():
        started.set()
        release.wait(10)
        return "look 2"

    leader = threading.Thread(target=lambda: got.append(cache.get(("overview", 2), slow, family=("overview",))))
    leader.start()
    started.wait(10)
    assert cache.get(("overview", 2), lambda: "again", family=("overview",)) == "look 1"  # no waiting
    release.set()
    leader.join(10)
    assert got == ["look 2"] and cache.get(("overview", 2), lambda: "again", family=("overview",)) == "look 2"


def corrupt_burns(path):
    """Overwrites pages in the middle of the burn rows: the last look still
    reads, the overview's query does not."""
    with History.writer(path) as history:
        for k in range(1, 400):
            history.record({str(n): f"0.{k}{n}" for n in range(40)}, stamp(LAST + timedelta(minutes=k)))
    db = sqlite3.connect(path)
    db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    db.execute("PRAGMA journal_mode=DELETE")
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    pages = db.execute("PRAGMA page_count").fetchone()[0]
    db.close()
    with open(path, "r+b") as f:
        for page in range(pages // 3, pages // 3 + 8):
            f.seek(page * page_size)
            f.write(b"\xa5" * page_size)
    with History.reader(path) as history:
        assert history.last_look().id == 403
    return stamp(LAST + timedelta(minutes=399))


def test_health_fails_on_a_damaged_database_that_still_has_its_last_look(db):
    last = corrupt_burns(db)
    app = fixed_site(db, now=datetime.fromisoformat(last) + timedelta(minutes=1))
    client = app.test_client()
    health = client.get("/healthz")
    assert health.status_code == 503
    assert health.data == b"unhealthy: The history database cannot be read now (DatabaseError).\n"
    assert client.get("/").status_code == 503 and b"cannot be read now" in client.get("/").data


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_a_history_path_that_becomes_no_regular_file_is_503_at_once(db, kind):
    client = fixed_site(db).test_client()
    assert client.get("/healthz").status_code == 200
    os.remove(db)
    os.mkfifo(db) if kind == "fifo" else os.mkdir(db)
    for path in ("/healthz", "/", "/api/burns.json", "/subnet/1"):
        answer = client.get(path)
        assert answer.status_code == 503 and b"not a regular file" in answer.data
        assert db.encode() not in answer.data


def test_a_wal_history_in_a_directory_the_server_cannot_write_is_served(reachable_dir):
    """The watcher stopped (no -wal, no -shm) and the server runs as a user
    who may read the database but not create files beside it."""
    workdir = str(reachable_dir)  # tmp_path's parents are closed to other users
    path = make_history(os.path.join(workdir, "history.db"))
    assert sorted(os.listdir(workdir)) == ["history.db"]
    client = fixed_site(path).test_client()
    client.get("/static/status.css")  # imports done before the child drops root

    def served():
        burns = client.get("/api/burns.json")
        return burns.status_code, json.loads(burns.data)["last_look"]["id"], client.get("/healthz").status_code

    assert unprivileged(served) == (200, 4, 200)
    assert sorted(os.listdir(workdir)) == ["history.db"]


EXTREMES = [
    ({"1": "1e308", "2": "-1e308", "": "0.5", "9" * 3000: "0.1", "a/b": "0.2"}, "0001-01-01T00:00:00Z"),
    ({"1": "-1e308", "2": "1e308", "": "0.6", "9" * 3000: "0.2", "a/b": "0.3"}, "9999-12-31T23:59:59Z"),
]
YEAR_ONE = [(burns, f"0001-01-0{day}T00:00:00Z") for day, (burns, _) in zip((1, 2), EXTREMES, strict=True)]


@pytest.mark.parametrize("looks", [EXTREMES, YEAR_ONE], ids=["year 1 to 9999", "within year 1"])
def test_extreme_burns_netuids_and_times_are_drawn_sanely(tmp_path, looks):
    path = str(tmp_path / "extreme.db")
    with History.writer(path) as history:
        for burns, taken_at in looks:
            history.record(burns, taken_at)
    client = fixed_site(path).test_client()
    pages = ["/", "/subnet/1", "/subnet/2", "/subnet/" + "9" * 3000, "/api/burns.json", "/api/subnet/1.json"]
    for page in pages:
        answer = client.get(page)
        assert answer.status_code == 200, (page, answer.data[:300])
        svg = " ".join(re.findall(r"<svg.*?</svg>", answer.data.decode(), re.S))
        assert not re.search(r"nan|inf", svg, re.I), page
    overview = client.get("/").data.decode()
    links = re.findall(r'href="(/subnet/[^"]*)"', overview)
    assert sorted(links) == ["/subnet/1", "/subnet/2"]  # none for "", "a/b", nor 3,000 digits
    assert {client.get(link).status_code for link in links} == {200}
    assert "SN" + "9" * 3000 in overview and "SNa/b" in overview


def test_json_changes_are_the_exact_difference_of_the_burn_texts(tmp_path):
    path = str(tmp_path / "exact.db")
    with History.writer(path) as history:
        history.record({"7": "0.362523", "8": "0.1", "9": "1e308"}, stamp(LAST - timedelta(hours=2)))
        history.record({"7": "0.5", "8": "0.30000000000000000001", "9": "-1e308"}, stamp(LAST))
    client = fixed_site(path).test_client()
    body = client.get("/api/subnet/7.json").data
    assert b'"change":0.137477}' in body
    assert b'"change":0.20000000000000000001}' in client.get("/api/subnet/8.json").data
    assert json.loads(client.get("/api/subnet/9.json").data)["changes"][0]["change"] is None  # beyond a float
    burns = json.loads(client.get("/api/burns.json").data)
    assert [s["day"]["change"] for s in burns["subnets"]] == [0.137477, 0.2, None]


@pytest.mark.parametrize("path", ["/subnet/a%2Fb", "/subnet/a/b", "/api/subnet/a%2Fb.json", "/api/subnet/a/b.json"])
def test_a_segment_holding_a_slash_is_no_netuid(tmp_path, path):
    db = str(tmp_path / "slash.db")
    with History.writer(db) as history:
        history.record({"a/b": "0.5", "a": "0.1"}, stamp(LAST))
    answer = fixed_site(db).test_client().get(path)
    assert answer.status_code == 404 and b"0.5" not in answer.data


@pytest.mark.parametrize("netuid, link", [
    ("12", "/subnet/12"), ("a b?c#d", "/subnet/a%20b%3Fc%23d"), ("x/y", ""), ("", ""), ("1" * 2001, ""),
])
def test_subnet_links_encode_every_byte_or_are_left_out(netuid, link):
    from bittensor_orvane.status.pages import subnet_url

    assert subnet_url(netuid) == link


def test_a_fault_of_the_app_is_a_bare_500_with_the_headers(db, monkeypatch, capfd):
    app = fixed_site(db)
    monkeypatch.setattr(app.site, "health", lambda: 1 / 0)
    answer = app.test_client().get("/healthz?x=%0A")
    assert answer.status_code == 500 and answer.data == b"internal error\n"
    assert answer.headers["Content-Security-Policy"].startswith(CSP_START)
    err = capfd.readouterr().err
    assert err == "orvane-watch serve: GET /healthz?x=%0A: ZeroDivisionError: division by zero\n"



def test_metrics_and_feeds_are_served_with_the_site_headers(db):
    feedparser = pytest.importorskip("feedparser", reason="the feeds are checked with feedparser (the test extra)")
    app = fixed_site(db)
    client = app.test_client()
    metrics = client.get("/metrics")
    assert metrics.status_code == 200 and metrics.headers["Cache-Control"] == "no-store"
    assert metrics.content_type.startswith("text/plain; version=")
    assert 'orvane_owner_burn{netuid="40"} 0.95' in metrics.text and "process_cpu_seconds_total" in metrics.text
    made = app.site.cache.made
    assert client.get("/metrics").status_code == 200 and app.site.cache.made == made  # read again, not cached
    for path, entries in (("/feed.atom", 3), ("/subnet/40/feed.atom", 2)):
        feed = client.get(path)
        assert feed.status_code == 200 and feed.content_type == "application/atom+xml; charset=utf-8"
        assert feed.headers["Content-Security-Policy"].startswith(CSP_START)
        parsed = feedparser.parse(feed.data)
        assert not parsed.bozo and len(parsed.entries) == entries
        assert parsed.feed.links[0].href.startswith("http://localhost/")  # from the request's host
        assert client.get(path, headers={"If-None-Match": feed.headers["ETag"]}).status_code == 304
    assert client.get("/subnet/99/feed.atom").status_code == 404
    assert client.get("/subnet/40/feed.atom/x").status_code == 404


@pytest.mark.parametrize("path", ["/feed.atom", "/subnet/40/feed.atom"])
def test_feeds_are_503_when_the_history_cannot_be_read(tmp_path, path):
    missing = fixed_site(str(tmp_path / "none.db")).test_client().get(path)
    assert missing.status_code == 503 and b"not created the database" in missing.data


def test_an_access_line_is_one_line_whatever_the_request_holds():
    from bittensor_orvane.status.app import access_line

    environ = {"REQUEST_METHOD": "GET", "REQUEST_URI": "/x\n\x1b[2J" + "a" * 5000, "SERVER_PROTOCOL": "HTTP/1.1",
               "REMOTE_ADDR": "127.0.0.1"}
    line = access_line(environ, "404", 12)
    assert line.count("\n") == 1 and line.startswith("127.0.0.1 - - [") and line.endswith('" 404 12\n')
    assert '"GET /x\\n\\x1b[2J' in line and "more characters)" in line and len(line) < 2200


class _Body:
    """A bare app's body that tells whether the server closed it."""

    def __init__(self):
        self.closed = False

    def __iter__(self):
        yield b"hello"

    def close(self):
        self.closed = True


# The guard alone, around a bare WSGI app: Flask drops HEAD bodies itself, so
# only this shows the guard doing it.
@pytest.mark.parametrize("method, own_headers, body, cache_control", [
    ("GET", [], b"hello", "no-store"),
    ("HEAD", [], b"", "no-store"),
    ("HEAD", [("Cache-Control", "max-age=60"), ("X-Content-Type-Options", "nosniff")], b"", "max-age=60"),
    ("GET", [("cache-control", "no-cache")], b"hello", "no-cache"),
])
def test_the_guard_on_its_own_adds_the_security_headers_and_drops_a_head_body(method, own_headers, body,
                                                                               cache_control):
    import io

    from bittensor_orvane.status.app import SECURITY_HEADERS, Guard

    answered, log, bodies = [], io.StringIO(), []

    def bare(environ, start_response):
        start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "5"), *own_headers])
        bodies.append(_Body())
        return bodies[-1]

    environ = {"REQUEST_METHOD": method, "PATH_INFO": "/", "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1"}
    sent = Guard(bare, log)(environ, lambda status, headers, exc_info=None: answered.append((status, headers)))
    got = b"".join(sent)
    sent.close()
    [(status, headers)] = answered
    names = [name.lower() for name, _ in headers]
    assert status == "200 OK" and got == body and bodies[0].closed
    assert len(names) == len(set(names))  # nothing the app set is sent twice
    for name, value in (*SECURITY_HEADERS, ("Cache-Control", cache_control)):
        assert dict((n.lower(), v) for n, v in headers)[name.lower()] == value
    assert log.getvalue().endswith(f'"{method} / HTTP/1.1" 200 {len(body)}\n')


def test_a_history_replaced_by_another_file_is_read_at_once(db, tmp_path):
    client = fixed_site(db).test_client()
    assert json.loads(client.get("/api/burns.json").data)["last_look"]["id"] == 4
    other = str(tmp_path / "other.db")
    with History.writer(other) as history:
        history.record({"77": "0.7"}, stamp(LAST))
    os.replace(other, db)  # a restored backup, say: the kept connection still reads the old file
    burns = json.loads(client.get("/api/burns.json").data)
    assert burns["last_look"]["id"] == 1 and [s["netuid"] for s in burns["subnets"]] == ["77"]


@pytest.mark.parametrize("look_after, now_after, shown", [
    (timedelta(seconds=30), timedelta(seconds=45), "under a minute ago"),  # earlier in the page's minute
    (timedelta(seconds=59), timedelta(seconds=59), "under a minute ago"),
    (timedelta(0), timedelta(seconds=45), "0 s ago"),
    (timedelta(minutes=3), timedelta(0), "ahead of this machine&#39;s clock"),  # the watcher's clock runs ahead
])
def test_a_look_of_the_current_minute_is_not_ahead_of_the_clock(tmp_path, look_after, now_after, shown):
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        history.record({"1": "0.5"}, stamp(LAST + look_after))
    for page in ("/", "/subnet/1"):
        html = fixed_site(path, now=LAST + now_after).test_client().get(page).data.decode()
        assert shown in html and ("ahead" in shown or "ahead of" not in html)


CONTROL = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f\u2028\u2029]")


def test_control_characters_from_outside_are_written_visibly_in_pages(tmp_path):
    netuid, burn = "7\x1b[2J\u2028\x07", "0.5\x00\x9b"
    path = str(tmp_path / "history.db")
    with History.writer(path) as history:
        history.record({netuid: "0.4", "1": "0.1"}, stamp(LAST - timedelta(hours=1)))
        history.record({netuid: burn, "1": "0.1"}, stamp(LAST))
    client = fixed_site(path).test_client()
    overview = client.get("/").data.decode()
    subnet = client.get(f"/subnet/{quote(netuid, safe='')}").data.decode()
    for html in (overview, subnet):
        assert not CONTROL.search(html)
        assert "SN7\\x1b[2J\\u2028\\x07" in html  # in the text, the title and the chart's label
        assert 'title="0.5\\x00\\x9b"' in html  # an attribute
    assert 'data-key="7\\x1b[2J\\u2028\\x07"' in overview


def damage_the_freelist(path):
    """A freelist count that no page backs: every query still reads, only a check of the whole file sees it."""
    with open(path, "r+b") as f:
        f.seek(36)
        f.write((3).to_bytes(4, "big"))


def test_health_and_feeds_are_503_when_the_quick_check_fails_checked_once_per_look(db, monkeypatch):
    checks = []
    real = History.quick_check
    monkeypatch.setattr(History, "quick_check", lambda self: checks.append(1) or real(self))
    clock = Clock(NOW)
    app = fixed_site(db)
    app.site.clock = clock
    client = app.test_client()
    for _ in range(3):
        assert [client.get(path).status_code for path in ("/healthz", "/feed.atom", "/subnet/1/feed.atom")] == [200] * 3
    assert len(checks) == 1
    with History.writer(db) as history:
        history.record({"1": "0.3"}, stamp(LAST + timedelta(minutes=1)))
    clock.now += timedelta(minutes=1)
    assert client.get("/healthz").status_code == 200 and len(checks) == 2
    damage_the_freelist(db)
    client = fixed_site(db).test_client()  # a site that has not checked this look yet
    health = client.get("/healthz")
    assert (health.status_code, health.data) == (
        503, b"unhealthy: The history database is damaged (quick_check: *** in database main *** "
             b"Main freelist: size is 0 but should be 3).\n")
    for feed in ("/feed.atom", "/subnet/1/feed.atom"):
        answer = client.get(feed)
        assert answer.status_code == 503 and b"damaged (quick_check" in answer.data
    assert client.get("/").status_code == 200  # the pages still read


def test_a_site_without_a_writer_keeps_nothing_open_and_sees_each_later_look(db):
    client = fixed_site(db).test_client()

    def last_look_id():
        return json.loads(client.get("/api/burns.json").data)["last_look"]["id"]

    def settle():  # as if written a while ago: the file's time and size then stand for its content
        os.utime(db, (time.time() - 100 + len(seen), time.time() - 100 + len(seen)))

    seen = []
    settle()
    assert last_look_id() == 4 and os.listdir(os.path.dirname(db)) == ["history.db"]
    for look in (5, 6):  # a watcher that records one look and stops, twice
        with History.writer(db) as history:
            history.record({"1": f"0.{look}"}, stamp(LAST + timedelta(minutes=look)))
        seen.append(last_look_id())
        settle()
        seen.append(last_look_id())
        assert os.listdir(os.path.dirname(db)) == ["history.db"]
    assert seen == [5, 5, 6, 6]
    with History.writer(db) as history:  # one that keeps running
        history.record({"1": "0.7"}, stamp(LAST + timedelta(minutes=7)))
        assert last_look_id() == 7
        history.record({"1": "0.8"}, stamp(LAST + timedelta(minutes=8)))
        assert last_look_id() == 8


def test_subnet_pages_link_to_the_bot_when_one_is_named(db):
    from bittensor_orvane.status.app import create_app

    linked = create_app(db, clock=lambda: NOW, bot_username="orvane_bot").test_client().get("/subnet/40").text
    assert '<a href="https://t.me/orvane_bot?start=sn40" rel="noopener">Follow in Telegram</a>' in linked
    assert "Follow in Telegram" not in fixed_site(db).test_client().get("/subnet/40").text
