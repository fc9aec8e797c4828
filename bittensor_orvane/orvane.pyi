"""Bittensor subnet owner burn rate monitoring via taostats."""

# Every function checks its arguments before it does anything: a parameter
# annotated str, dict or list must be exactly that built-in type (None and
# subclasses raise TypeError); float parameters take anything float() takes,
# int parameters anything int() takes. Module-level names are looked up at the
# moment of use, so a host that rebinds one (orvane.send_burn_telegram = ...)
# changes what later calls do.

import json as json
import os as os
import sys as sys
import time as time
import urllib as urllib
from datetime import datetime as datetime, timezone as timezone
from typing import Any

OWNER_BURN_DECIMALS: int
"""Digits after the decimal point with which format_owner_burn shows a burn
(4). Read at every call: rebinding it changes the texts made afterwards."""

def api_base() -> str:
    """The taostats origin that request paths are appended to:
    TAOSTATS_API_BASE with every trailing "/" removed, or
    "https://api.taostats.io" when the variable is unset. Read afresh at every
    call; a variable set to the empty text gives the empty text."""

def request_headers(auth: str) -> dict[str, str]:
    """A new dict of the four headers of every taostats request, in this
    order: "Authorization" (``auth`` unchanged: the bare key, no scheme word),
    "User-Agent" (TAOSTATS_USER_AGENT, or a desktop browser's when unset),
    "Accept" and "Accept-Language"."""

def taostats_auth() -> str | None:
    """The taostats API key: TAOSTATS_API_KEY without surrounding whitespace,
    or None when the variable is unset, empty or blank. Never raises."""

def http_get_json(path: str, params: dict[str, Any], auth: str) -> dict[str, Any]:
    """One authenticated GET of api_base() + ``path``, with the query made of
    ``params`` in order (entries whose value is None or "" left out; each key
    and value percent-encoded, so that no text can add a parameter); time-out
    60 seconds; no retry.

    Returns the reply's JSON object, or None for a reply of JSON null. Failures
    of the exchange become mappings instead of exceptions:

    - an HTTP error status with a JSON object body: that object with
      "http_status" set to the status;
    - an HTTP error status with any other body: {"status_code": status,
      "message": the body, or the reason phrase when empty, "http_status":
      status};
    - a success reply that is not JSON: {"parse_error": the parser's message,
      "raw": the first 500 characters}.

    Raises urllib.error.URLError (no connection, unknown host, TLS failure),
    TimeoutError, UnicodeDecodeError for a body that is not UTF-8, TypeError for
    a reply whose JSON is neither an object nor null (or an error body whose
    JSON is not an object), and ValueError when the origin has no scheme."""

def is_rate_limited(payload: dict[str, Any]) -> bool:
    """Whether a result of http_get_json is a taostats rate-limit refusal: its
    "status_code" equals 429, or its "message", as text, contains
    "Rate Limited" (exact case). "http_status" is not consulted. Returns True
    or False; None (a JSON null reply) raises TypeError."""

def with_retries(path: str, params: dict[str, Any], auth: str, *, max_retries: int = 6) -> dict[str, Any]:
    """http_get_json(path, params, auth), repeated while the result is a
    rate-limit refusal: at most ``max_retries`` requests in all, with sleeps of
    2.0 seconds growing 1.8 times each up to 120.0 (about 45 seconds in all for
    the default). Nothing is written to stderr.

    Returns the first result that is not a refusal, or the last refusal when
    every attempt was refused. Other error mappings are returned at once, and
    exceptions of http_get_json propagate at once, unretried. A null reply
    raises TypeError; ``max_retries`` of 0 or less raises UnboundLocalError
    before any request."""

def fetch_all_subnets_latest(auth: str) -> list[dict[str, Any]] | dict[str, Any]:
    """The latest row of every subnet, in one listing request
    (GET /api/subnet/latest/v1?limit=1024&order=netuid_asc through
    with_retries).

    Returns the reply's "data" list as parsed, in reply order (each row a dict
    with "netuid" and "incentive_burn" among its members). When the reply holds
    no rows (an HTTP error, a reply that is not JSON, rate limiting on every
    attempt, "data" missing, null or empty) it returns the no-rows mapping
    {"error": "no_subnet_rows", "response": the last result}. Network failures
    and replies of an unexpected shape propagate as exceptions."""

def owner_burn_from_row(row: dict[str, Any]) -> str:
    """A subnet's burn text: str() of the row's "incentive_burn" (the number
    0.18 gives "0.18"), or "0" when the member is missing or false (null, 0,
    ""). Never rounded: rounding is for display only."""

def format_owner_burn(value: str) -> str:
    """A burn text as shown in messages: the number with OWNER_BURN_DECIMALS
    digits after the point, correctly rounded ("0.18" gives "0.1800"; inf and
    nan stay inf and nan). A text that is not a number comes back unchanged."""

def owner_burn_changed(old: str, new: str, threshold: float) -> bool:
    """Whether two burn texts count as a change. When both are numbers: True
    exactly when abs(old - new) > threshold (a difference equal to the
    threshold is no change, NaN never is, and a negative threshold makes every
    pair a change). When either is not a number: whether the texts differ.
    Returns True or False."""

def load_burn_state(path: str) -> dict[str, str]:
    """The burn map stored at ``path``: a new dict from netuid text to burn
    text (values made text with str()), in the file's order.

    Returns an empty dict when there is no regular file at ``path``, it cannot
    be read, it is not JSON, or its "owner_burn_rate" is missing or not an
    object; a caller cannot tell these from a stored empty map. Raises
    UnicodeDecodeError for a file that is not UTF-8, and AttributeError when
    the file's top-level JSON value is not an object."""

def save_burn_state(path: str, burns: dict[str, str], updated_at: str) -> None:
    """Replaces the state file at ``path`` with {"owner_burn_rate": burns,
    "updated_at_utc": updated_at}, as JSON with sorted keys, an indent of 2 and
    a closing line break. The text goes to a temporary file beside it that is
    then renamed over it, so a failed save leaves the old file whole (where the
    directory takes no new file, the file is rewritten in place); a link is
    rewritten where it points, and an existing file keeps its permissions and,
    as far as the process may set them, its owner and group. Temporary files
    of killed saves, ten minutes old, are removed by the next save.

    Returns None. Raises OSError (a missing directory, no permission, a full
    disk) and TypeError for values the JSON writer cannot write."""

def diff_burns(prev: dict[str, str], current: dict[str, str], threshold: float) -> list[tuple[str, str, str]]:
    """The changes from ``prev`` to ``current``: a new list of
    (netuid, old burn, new burn) texts, in ascending integer order of netuid,
    one for each netuid found in both maps whose burns owner_burn_changed
    tells apart. A netuid new in ``current`` or gone from it is no change.
    Raises ValueError when a netuid of ``current`` is not an integer."""

def format_burn_alert(changes: list[tuple[str, str, str]], updated_at: str) -> str:
    """The alert text: "Owner burn rate changed", ``updated_at`` + " UTC", an
    empty line, then one line "SN<netuid>: <old> → <new>" per change in list
    order, the burns shown by format_owner_burn; lines joined with "\\n".
    Raises ValueError for a change that is not three items."""

def format_burn_snapshot(rows: list[dict[str, Any]], updated_at: str) -> str:
    """The startup snapshot text: "Subnet owner burn rates (startup)",
    ``updated_at`` + " UTC", "<number of rows> subnets", an empty line, then
    one line "SN<netuid>: <burn>" per row in ascending order of int(netuid)
    (0 when missing); lines joined with "\\n". Raises TypeError or ValueError
    for a "netuid" that int() cannot read, before any line is made."""

def _chunk_text(text: str, max_len: int = 3900) -> list[str]:
    """``text`` cut between lines into a list of chunks of at most
    ``max_len`` characters, never empty. A text that fits is returned whole, as
    the only element. Otherwise every chunk repeats the first three lines and
    an empty line, then takes as many of the following lines as fit; a line
    that does not fit even alone gets a chunk of its own, uncut. The empty
    fourth line of a report is the separator and is not repeated as a body
    line; any other fourth line (an alert's first change) is kept."""

def send_burn_telegram_messages(text: str, token: str, chat_id: str) -> tuple[bool, str]:
    """Posts a report of any length to the chat: cut with _chunk_text,
    prefixed "(i/n)" and a line break when there are several parts, each part
    posted with send_burn_telegram, 0.4 seconds apart.

    Returns the send result (True, "") when every part was posted, otherwise
    (False, the error text of the first failed part); the parts after it are
    not posted. Exceptions of send_burn_telegram propagate."""

def send_burn_telegram(text: str, token: str, chat_id: str) -> tuple[bool, str]:
    """Posts ``text`` as one message through the Telegram Bot API's
    sendMessage (form fields chat_id, text and disable_web_page_preview=true;
    time-out 30 seconds; no retry).

    Returns the send result (ok, error text):

    - (True, "") when Telegram accepted the message;
    - (False, "burn telegram not configured") when ``token`` or ``chat_id`` is
      empty; no request is made;
    - (False, Telegram's "description", else the error body, else the HTTP
      error's text) for an error status;
    - (False, str(the exception)) for a network failure, a refused connection
      or a time-out;
    - (False, str(the reply)) when a success reply's "ok" is false.

    A lone surrogate in ``text`` (which has no UTF-8 form) is posted as U+FFFD.
    Raises for a success reply that is not a UTF-8 JSON object."""

def run_orvane_once(*, state_path: str, threshold: float, burn_token: str, burn_chat_id: str) -> int:
    """One watch cycle: fetches every subnet's burn, compares the burns with
    the state file, saves the new burns (always, before alerting) and posts an
    alert when some moved by more than ``threshold``.

    Returns 0 when nothing changed (the first run, which only saves the
    baseline, included; no line) or the alert was posted ("[burn] alert sent
    (N subnet(s))"), and 1 when there is no API key ("[burn] taostats API not
    available ..."), the listing had no rows ("[burn] fetch failed: <JSON>"; the
    state file is left as it was) or the alert was not posted ("[burn] telegram
    failed: <error>"; the new burns are saved all the same). The lines go to
    stderr, one line each: the part that comes from outside (a reply, an error
    text) has control characters escaped, the API key and the bot token
    written as ***, and is cut at 2,000 characters. Anything else (a network
    failure, a broken state file, data of an unexpected shape) raises."""

def run_burn_startup_snapshot(*, state_path: str, burn_token: str, burn_chat_id: str) -> int:
    """Fetch all subnets and send full burn-rate snapshot to burn Telegram.

    The burns are saved as the new baseline first, without comparing. Returns
    0 when the snapshot was posted ("[burn] startup snapshot sent (N
    subnets)"), and 1 when there is no API key, the listing had no rows
    ("[burn] startup fetch failed: <JSON>"; nothing saved) or the snapshot was
    not posted ("[burn] startup telegram failed: <error>"). Anything else
    raises, as in run_orvane_once."""

def _burn_is_paused(pause_path: str) -> bool:
    """Whether monitoring is paused: False for the empty text (no file-system
    access), otherwise whether a regular file exists at ``pause_path`` (links
    followed; a directory does not count)."""

def _sleep_until_interval(interval_seconds: float, pause_path: str) -> bool:
    """Sleep in 1s steps. Returns False if paused before interval elapsed.

    The pause file is tested before every step of at most one second and once
    more at the end: True when the whole interval was slept and there is no
    pause file, False as soon as there is one."""

def run_burn_poll_loop(
    *,
    state_path: str,
    threshold: float,
    interval_minutes: float,
    burn_token: str,
    burn_chat_id: str,
    pause_path: str = "",
) -> None:
    """Watches until the pause file appears: waits one interval (60 times
    ``interval_minutes`` seconds, at least 60), runs run_orvane_once, waits
    again, and so on; the first cycle comes one interval after the call.

    A cycle that raises an Exception gives one "[burn] error: <text>" line and
    the loop goes on; KeyboardInterrupt and other exceptions outside the cycles
    end it. Returns None, after "[burn] monitoring paused", within about a
    second of the pause file appearing; with ``pause_path`` "" it never
    returns."""
