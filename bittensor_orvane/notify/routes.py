"""A route: one destination (an Apprise URL) with its own subnets, threshold
and choice of messages.

A route's URL is a secret: it carries a webhook token, a password or a topic
that anyone could post to. Lines name routes by name; where a URL must be
shown it is masked (``masked`` in ``services``), and every piece of it that
could be a token is redacted from any text that reaches a line
(``url_secrets``), whatever a peer echoes back.
"""

from __future__ import annotations

import dataclasses
import functools
import hashlib
import re
import urllib.parse

# Where a URL breaks into pieces that may each be a credential: the scheme's
# separator, path and query delimiters, userinfo and port separators.
_PIECES = re.compile(r"[/?#&=@:;,+]")
# Hosts that are names of machines rather than credentials.
_HOSTNAME = re.compile(r"^(?:localhost|[\w-]+(?:\.[\w-]+)+)$")


@dataclasses.dataclass(frozen=True)
class Route:
    name: str
    url: str
    subnets: frozenset[int] | None = None  # None: every subnet
    threshold: float | None = None  # None: the watcher's threshold
    snapshot: bool = False
    listing: bool = True

    def wants(self, netuid: str) -> bool:
        """Whether the subnet with this netuid text is one of the route's."""
        if self.subnets is None:
            return True
        try:
            return int(netuid) in self.subnets
        except ValueError:
            return False

    def threshold_or(self, watcher: float) -> float:
        return watcher if self.threshold is None else self.threshold

    @functools.cached_property
    def secrets(self) -> tuple[str, ...]:
        """Found once per route: every log line is redacted with them."""
        return url_secrets(self.url)

    @functools.cached_property
    def destination(self) -> str:
        """The route's identity: waiting messages belong to where they go,
        not to a name or a position that an edit of the file can give to
        another route."""
        return destination_id(self.url)


def destination_id(url: str) -> str:
    """A stable id of ``url`` that does not show it: the outbox stores this,
    never the URL."""
    return "d-" + hashlib.sha256(b"orvane-route\0" + url.encode("utf-8", "surrogatepass")).hexdigest()[:20]


def url_secrets(url: str) -> tuple[str, ...]:
    """The texts of ``url`` that no line may show: the whole URL, and each of
    its pieces (user, password, host when it is no host name, path segments,
    query values), as written and percent-decoded. Longest first, so that a
    redaction never leaves the tail of a longer secret behind."""
    rest = url.split("://", 1)[1] if "://" in url else url
    found = {url, rest}
    host = rest.split("/", 1)[0].rsplit("@", 1)[-1]
    public = {host, host.split(":")[0]} if _HOSTNAME.match(host.split(":")[0]) else set()
    for piece in [*rest.split("/"), *_PIECES.split(rest)]:
        # A host name, a port and the short words of a path stay readable.
        if not piece or piece in public or piece.isdigit() and len(piece) <= 5:
            continue
        found.add(piece)
        found.add(urllib.parse.unquote(piece))
    return tuple(sorted(found, key=len, reverse=True))


def subnets_text(route: Route) -> str:
    return "all subnets" if route.subnets is None else "subnets " + " ".join(str(n) for n in sorted(route.subnets))


def has_secret_parts(url: str) -> bool:
    """Whether ``url`` holds anything beyond its scheme, host and port that
    could be a credential."""
    rest = url.split("://", 1)[1] if "://" in url else url
    return len(set(url_secrets(url)) - {url, rest}) > 0
