"""Atom feeds of the burn history, for feed readers.

``/feed.atom`` has one entry per look that changed anything (burns that moved,
subnets that appeared or left), the newest LOOKS of them; ``/subnet/N/feed.atom``
one entry per change of that subnet, the newest LOOKS. An entry's text is the
alert as the watcher posts it (the module's ``format_burn_alert``, burns shown
by ``format_owner_burn``; ``—`` for a subnet not in the listing).

Entry ids are tag URIs made of the look's time (and the netuid, in a subnet's
feed), so they stay the same whatever the database's row ids, the server's
address or the page they are read from. Times are RFC 3339 in UTC.

Every text that came from outside (netuids, burns, times) goes through
ElementTree's escaping; characters XML 1.0 cannot carry even escaped (most
control characters) are written visibly (``\\x1b``), as the log lines write
them, and a text longer than the log lines' cap is cut with a marker.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from urllib.parse import quote

from bittensor_orvane.history.store import Change, History, parse_time
from bittensor_orvane.shared.log import one_line
from bittensor_orvane.status.pages import subnet_url

CONTENT_TYPE = "application/atom+xml; charset=utf-8"
LOOKS = 100
ATOM = "http://www.w3.org/2005/Atom"
# The ids' authority and date: fixed for good, so that readers never see an
# entry twice.
TAG = "tag:orvane,2026:"
ABSENT = "\u2014"
EPOCH = "1970-01-01T00:00:00Z"
TITLE_CHANGES = 3  # changes named in an entry's title; the rest are counted

# What one_line leaves that XML 1.0 cannot hold: surrogates and U+FFFE/U+FFFF.
_NOT_XML = re.compile("[\ud800-\udfff\ufffe\uffff]")


def _text(outside: str) -> str:
    """An outside text as a feed can carry it: one line, bounded, XML-safe."""
    return _NOT_XML.sub(lambda m: f"\\u{ord(m.group()):04x}", one_line(outside))


def _rfc3339(taken_at: str | None) -> str:
    """A stored time as RFC 3339 in UTC; the epoch for a text that is no time."""
    moment = parse_time(taken_at) if taken_at is not None else None
    if moment is None:
        return EPOCH
    return moment.isoformat(timespec="seconds").replace("+00:00", "Z")


def _id(*parts: str) -> str:
    return TAG + "/".join(quote(part, safe=":-.", errors="backslashreplace") for part in parts)


def _alert(taken_at: str, changes: list[Change]) -> str:
    from bittensor_orvane import orvane

    return orvane.format_burn_alert([(_text(c.netuid), ABSENT if c.old is None else _text(c.old),
                                      ABSENT if c.new is None else _text(c.new)) for c in changes], _text(taken_at))


def _move(change: Change) -> str:
    """A change's line of the alert: ``SNx: old → new``."""
    return _alert(change.taken_at, [change]).split("\n")[-1]


def _add(parent: ET.Element, tag: str, text: str | None = None, **attributes: str) -> ET.Element:
    element = ET.SubElement(parent, tag, attributes)
    if text is not None:
        element.text = text
    return element


def _feed(feed_id: str, title: str, self_url: str, page_url: str, updated: str) -> ET.Element:
    feed = ET.Element("feed", xmlns=ATOM)  # plain names in the default namespace
    _add(feed, "id", feed_id)
    _add(feed, "title", title)
    _add(feed, "updated", updated)
    _add(_add(feed, "author"), "name", "orvane-watch")
    _add(feed, "generator", "orvane-watch")
    _add(feed, "link", rel="self", type="application/atom+xml", href=self_url)
    _add(feed, "link", rel="alternate", type="text/html", href=page_url)
    return feed


def _entry(feed: ET.Element, entry_id: str, title: str, taken_at: str, link: str, text: str) -> None:
    entry = _add(feed, "entry")
    _add(entry, "id", entry_id)
    _add(entry, "title", title)
    _add(entry, "updated", _rfc3339(taken_at))
    _add(entry, "link", rel="alternate", type="text/html", href=link)
    _add(entry, "content", text, type="text")


def _bytes(feed: ET.Element) -> bytes:
    text: bytes = ET.tostring(feed, encoding="utf-8", xml_declaration=True)
    return text + b"\n"


def _by_look(changes: list[Change]) -> list[list[Change]]:
    looks: list[list[Change]] = []
    for change in changes:
        if looks and looks[-1][0].look_id == change.look_id:
            looks[-1].append(change)
        else:
            looks.append([change])
    return looks


def site_feed(history: History, base_url: str) -> bytes:
    """The feed of the newest LOOKS looks that changed anything, newest first."""
    base_url = _text(base_url)
    looks = _by_look(history.recent_changes(LOOKS))
    last = history.last_look()
    updated = _rfc3339(looks[0][0].taken_at if looks else last.taken_at if last else None)
    feed = _feed(_id("feed"), "Subnet owner burns", base_url + "feed.atom", base_url, updated)
    for changes in looks:
        taken_at = changes[0].taken_at
        named = "; ".join(_move(c) for c in changes[:TITLE_CHANGES])
        more = len(changes) - TITLE_CHANGES
        title = f"{named}; and {more} more" if more > 0 else named
        _entry(feed, _id("look", taken_at), title, taken_at, base_url, _alert(taken_at, changes))
    return _bytes(feed)


def subnet_feed(history: History, netuid: str, base_url: str) -> bytes | None:
    """The feed of one subnet's newest LOOKS changes; None when the history
    has no such subnet."""
    if not history.has_subnet(netuid):
        return None
    base_url = _text(base_url)
    changes = history.recent_changes(LOOKS, netuid)
    last = history.last_look()
    updated = _rfc3339(changes[0].taken_at if changes else last.taken_at if last else None)
    page = base_url + subnet_url(netuid).removeprefix("/")
    feed = _feed(_id("subnet", netuid), f"SN{_text(netuid)} owner burn", page + "/feed.atom", page, updated)
    for change in changes:
        _entry(feed, _id("look", change.taken_at, f"SN{change.netuid}"), _move(change), change.taken_at, page,
               _alert(change.taken_at, [change]))
    return _bytes(feed)
