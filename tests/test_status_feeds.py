"""The Atom feeds: valid Atom for feedparser whatever the texts, one entry per
changed look (the newest 100) or per change of a subnet, stable tag URI ids,
RFC 3339 times, the alert's text, and no feed for an unknown subnet."""

import html.parser
import urllib.parse
import xml.etree.ElementTree as ET

import feedparser
import pytest

from bittensor_orvane.history.store import History
from bittensor_orvane.status import data, feeds
from bittensor_orvane.status.pages import Pages, subnet_url

BASE = "http://127.0.0.1:8787/"
HOSTILE = "<b>&amp;\"'\x00\x01\x1b\x7f\ufffe\uffff]]>\n"
LOOKS = [
    ({"1": "0.18", "12": "0.5", HOSTILE: "0.3"}, "2025-03-01T00:00:00Z"),  # the baseline: no entry
    ({"1": "0.18", "12": "0.5", HOSTILE: "0.3"}, "2025-03-01T00:10:00Z"),  # nothing changed: no entry
    ({"1": "0.25", HOSTILE: HOSTILE, "40": "0.9"}, "2025-03-01T00:20:00Z"),
    ({"1": "0.25", HOSTILE: HOSTILE, "40": "0.9", "12": "0.5"}, "0001-01-01T00:00:00Z"),
]


@pytest.fixture
def history_path(tmp_path):
    path = str(tmp_path / "h.db")
    with History.writer(path) as writer:
        for burns, taken_at in LOOKS:
            writer.record(burns, taken_at)
    return path


@pytest.fixture
def history(history_path):
    with History.reader(history_path) as reader, reader.snapshot():  # as the site reads a feed
        yield reader


def parsed(feed):
    result = feedparser.parse(feed)
    assert not result.bozo, result.get("bozo_exception")
    assert result.version == "atom10"
    ET.fromstring(feed)  # well-formed for a strict parser too
    return result


def test_site_feed_has_an_entry_per_changed_look_newest_first(history):
    feed = parsed(feeds.site_feed(history, BASE))
    assert feed.feed.id == "tag:orvane,2026:feed"
    assert {(link.rel, link.href) for link in feed.feed.links} == {("self", BASE + "feed.atom"), ("alternate", BASE)}
    assert feed.feed.updated == "0001-01-01T00:00:00Z"
    assert [entry.id for entry in feed.entries] == ["tag:orvane,2026:look/0001-01-01T00:00:00Z",
                                                    "tag:orvane,2026:look/2025-03-01T00:20:00Z"]
    back, moved = feed.entries
    assert back.title == "SN12: \u2014 \u2192 0.5000"
    assert back.updated == "0001-01-01T00:00:00Z" and moved.updated == "2025-03-01T00:20:00Z"
    # The alert's text: moves, arrivals and departures, in subnet order; the
    # hostile netuid and burn visible as text, control characters escaped.
    shown = "<b>&amp;\"'\\x00\\x01\\x1b\\x7f\\ufffe\\uffff]]>\\n"
    assert moved.content[0].type == "text/plain"
    assert moved.content[0].value == ("Owner burn rate changed\n2025-03-01T00:20:00Z UTC\n\n"
                                      "SN1: 0.1800 \u2192 0.2500\nSN12: 0.5000 \u2192 \u2014\n"
                                      "SN40: \u2014 \u2192 0.9000\n"
                                      f"SN{shown}: 0.3000 \u2192 {shown}")
    assert moved.title == "SN1: 0.1800 \u2192 0.2500; SN12: 0.5000 \u2192 \u2014; SN40: \u2014 \u2192 0.9000; and 1 more"
    assert moved.link == BASE


def test_subnet_feed_has_an_entry_per_change_of_that_subnet(history):
    feed = parsed(feeds.subnet_feed(history, "12", BASE))
    assert {(link.rel, link.href) for link in feed.feed.links} == {
        ("self", BASE + "subnet/12/feed.atom"), ("alternate", BASE + "subnet/12")}
    assert [(entry.id, entry.title) for entry in feed.entries] == [
        ("tag:orvane,2026:look/0001-01-01T00:00:00Z/SN12", "SN12: \u2014 \u2192 0.5000"),
        ("tag:orvane,2026:look/2025-03-01T00:20:00Z/SN12", "SN12: 0.5000 \u2192 \u2014")]
    hostile = parsed(feeds.subnet_feed(history, HOSTILE, BASE))
    assert hostile.feed.id == "tag:orvane,2026:subnet/%3Cb%3E%26amp%3B%22%27%00%01%1B%7F%EF%BF%BE%EF%BF%BF%5D%5D%3E%0A"
    assert hostile.feed.links[0].href.startswith(BASE + "subnet/%3Cb%3E%26amp%3B")
    assert [entry.id.rsplit("/", 2)[1] for entry in hostile.entries] == ["2025-03-01T00:20:00Z"]
    assert feeds.subnet_feed(history, "99", BASE) is None
    assert parsed(feeds.subnet_feed(history, "1", BASE)).entries[0].content[0].value.endswith(
        "SN1: 0.1800 \u2192 0.2500")


def test_ids_stay_the_same_after_more_looks(history, tmp_path):
    before = {entry.id: entry.content[0].value for entry in parsed(feeds.site_feed(history, BASE)).entries}
    path = str(tmp_path / "h.db")
    with History.writer(path) as writer:
        writer.record({"1": "0.3"}, "2025-03-02T00:00:00Z")
    with History.reader(path) as reader, reader.snapshot():
        after = {entry.id: entry.content[0].value for entry in parsed(feeds.site_feed(reader, "http://x/")).entries}
    assert len(after) == len(before) + 1 and before.items() <= after.items()


def test_the_site_feed_holds_the_newest_100_changed_looks(tmp_path):
    path = str(tmp_path / "h.db")
    with History.writer(path) as writer:
        for minute in range(150):
            burns = {"1": str(minute // 2), "2": "0.5"} if minute % 3 else {"2": "0.5"}
            writer.record(burns, f"2025-03-01T{minute // 60:02d}:{minute % 60:02d}:00Z")
    with History.reader(path) as reader, reader.snapshot():
        expected = []
        for change in reader.changes():
            if change.taken_at not in expected:
                expected.append(change.taken_at)
        feed = parsed(feeds.site_feed(reader, BASE))
        assert len(expected) > 100
        assert [entry.updated for entry in feed.entries] == expected[:100]
        assert len(parsed(feeds.subnet_feed(reader, "1", BASE)).entries) == 100
        assert parsed(feeds.subnet_feed(reader, "2", BASE)).entries == []


def test_a_history_without_looks_is_an_empty_feed(tmp_path):
    path = str(tmp_path / "h.db")
    History.writer(path).close()
    with History.reader(path) as reader, reader.snapshot():
        feed = parsed(feeds.site_feed(reader, BASE))
        assert feed.entries == [] and feed.feed.updated == "1970-01-01T00:00:00Z"
        assert feeds.subnet_feed(reader, "1", BASE) is None


class FeedLinks(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if tag == "link" and attributes.get("rel") == "alternate":
            self.links.append((attributes["type"], attributes["href"]))


def feed_links(page):
    parser = FeedLinks()
    parser.feed(page.decode())
    return parser.links


def test_pages_link_their_feeds(tmp_path):
    pages = Pages()
    with History.writer(str(tmp_path / "pages.db")) as history:
        for burns, taken_at in LOOKS[:3]:
            history.record(burns, taken_at)
        overview, subnet = data.overview(history), data.subnet_history(history, HOSTILE)
    assert feed_links(pages.render("overview.html", data=overview)) == [("application/atom+xml", "/feed.atom")]
    page = pages.render("subnet.html", data=subnet)
    (kind, href), = feed_links(page)
    assert kind == "application/atom+xml" and href == subnet_url(HOSTILE) + "/feed.atom"
    assert urllib.parse.unquote(href.removeprefix("/subnet/").removesuffix("/feed.atom")) == HOSTILE
