"""The config file (TOML) and the routes given as URLs on the command line.

The file holds settings (the keys the caller names, each a text or a number)
and ``[[route]]`` tables. Every mistake is found in one pass and reported on a
line of its own that names the file, the route and the key; no line shows a
route's URL. A file that holds a route URL is a secret: readable by other
users, it is refused, as ssh refuses a private key that others can read.
"""

from __future__ import annotations

import dataclasses
import math
import os
import re
import stat
from collections.abc import Mapping, Sequence
from typing import Any

from bittensor_orvane.notify import services
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.shared import config_file
from bittensor_orvane.shared.env_files import SUFFIX, FileSettingError, with_files

ROUTE_KEYS = ("name", "url", "url_env", "subnets", "threshold", "snapshot", "listing")
TEXT, NUMBER = config_file.TEXT, config_file.NUMBER
# The environment holds these, never the file.
SECRET_KEYS = {"taostats_api_key", "api_key", "key", "telegram_bot_token", "bot_token", "token"}


class ConfigError(Exception):
    """``found``: what of the file could be used, when it could be read at
    all; the caller checks the rest of the settings with it, so that every
    mistake is reported at once."""

    def __init__(self, problems: list[str], found: ConfigFile | None = None) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems
        self.found = found


@dataclasses.dataclass
class ConfigFile:
    values: dict[str, str]  # setting name: its value as text, as the environment would give it
    routes: list[Route]


def read(path: str, settings: Mapping[str, str], env: Mapping[str, str]) -> ConfigFile:
    """The file's settings and routes, or ConfigError with every mistake.
    ``settings`` maps each key the file may hold to TEXT or NUMBER."""
    try:
        data = config_file.load(path)
        mode = os.stat(path).st_mode
    except config_file.ConfigFileError as e:
        raise ConfigError(e.problems) from None
    except OSError as e:
        raise ConfigError([f"{path}: cannot be read ({e.strerror or e}); check its owner and permissions"]) from None
    problems: list[str] = []
    values: dict[str, str] = {}
    tables: list[Any] = []
    for key, value in data.items():
        if key == "route":
            tables = value if isinstance(value, list) else []
            if not isinstance(value, list):
                problems.append(f'{path}: "route" must be tables written [[route]]')
        elif key.lower() in SECRET_KEYS:
            problems.append(f'{path}: key "{key}" is not read from a file; the taostats key and the bot token '
                            "stay in the environment (TAOSTATS_API_KEY, TELEGRAM_BOT_TOKEN)")
        elif key not in settings:
            problems.append(f'{path}: unknown key "{key}" (known: {", ".join([*settings, "[[route]]"])})')
        elif (text := config_file.setting_value(path, key, value, settings[key], problems)) is not None:
            values[key] = text
    routes = _routes(path, tables, env, problems)
    if (any(isinstance(t, dict) and "url" in t for t in tables) and stat.S_IMODE(mode) & 0o077
            and not in_credentials_directory(path, env)):
        problems.append(f"{path} holds route URLs (secrets) and other users may read or change it (mode "
                        f"{stat.S_IMODE(mode):04o}); run chmod 600 {path}, or move the URLs into the "
                        "environment with url_env")
    if problems:
        raise ConfigError(problems, ConfigFile(values, routes))
    return ConfigFile(values, routes)


def in_credentials_directory(path: str, env: Mapping[str, str]) -> bool:
    """Whether ``path`` is one of the credentials systemd copied for this
    service (LoadCredential=): that directory is this service's alone, so
    the copy's own mode bits (systemd may grant the service's user access
    through a group bit or an ACL) let no one else read it."""
    directory = env.get("CREDENTIALS_DIRECTORY", "")
    return bool(directory) and os.path.isabs(directory) and (
        os.path.dirname(os.path.realpath(path)) == os.path.realpath(directory))


def _routes(path: str, tables: Sequence[Any], env: Mapping[str, str], problems: list[str]) -> list[Route]:
    routes: list[Route] = []
    names: set[str] = set()
    for index, table in enumerate(tables, 1):
        if not isinstance(table, dict):
            problems.append(f"{path}: route {index} must be a table")
            continue
        raw_name = table.get("name", f"route-{index}")
        where = f'{path}: route "{raw_name}"' if isinstance(raw_name, str) else f"{path}: route {index}"
        found: list[str] = []

        def wrong(key: str, text: str) -> None:
            found.append(f'{where}: key "{key}" {text}')

        for key in table:
            if key not in ROUTE_KEYS:
                wrong(key, f"is unknown (known: {', '.join(ROUTE_KEYS)})")
        name = raw_name if isinstance(raw_name, str) and raw_name.strip() else ""
        if not name:
            wrong("name", "must be a text that is not empty")
        elif name in names:
            wrong("name", "repeats the name of an earlier route; give each route a name of its own")
        names.add(name)
        url = _url(table, env, wrong)
        subnets = _subnets(table.get("subnets"), wrong)
        threshold = table.get("threshold")
        if isinstance(threshold, float) and not math.isfinite(threshold):
            wrong("threshold", f"is not a finite number: {threshold}")
            threshold = None
        elif threshold is not None and not (config_file.is_number(threshold) and threshold >= 0):
            shown = threshold if config_file.is_number(threshold) else config_file.kind_of(threshold)
            wrong("threshold", f"must be a number of at least 0, not {shown}")
            threshold = None
        flags = {}
        for key, fallback in (("snapshot", False), ("listing", True)):
            value = table.get(key, fallback)
            if not isinstance(value, bool):
                wrong(key, f"must be true or false, not {config_file.kind_of(value)}")
                value = fallback
            flags[key] = value
        problems.extend(found)
        if not found and url:
            routes.append(Route(name=name, url=url, subnets=subnets,
                                threshold=None if threshold is None else float(threshold), **flags))
    return routes


_VARIABLE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def _url(table: Mapping[str, Any], env: Mapping[str, str], wrong: Any) -> str:
    if "url" in table and "url_env" in table:
        wrong("url", "and url_env are both given; keep one of them")
        return ""
    if "url" not in table and "url_env" not in table:
        wrong("url", "or url_env must be given, one of them")
        return ""
    if "url_env" in table:
        variable = table["url_env"]
        if not isinstance(variable, str) or not _VARIABLE.match(variable):
            # Never shown: what stands there may be the URL itself, secrets and all.
            looks = " (it looks like a URL: put the URL in a variable and name that, or use url)" if (
                isinstance(variable, str) and "://" in variable) else ""
            wrong("url_env", f"must be the name of an environment variable{looks}")
            return ""
        try:
            resolved = with_files(env, [variable])
        except FileSettingError as e:
            wrong("url_env", f"names {variable}: {e}")
            return ""
        if variable not in resolved:
            wrong("url_env", f"names {variable}, which is not set in the environment (nor {variable}{SUFFIX})")
            return ""
        url = resolved[variable].strip()
        if not url:
            wrong("url_env", f"names {variable}, which is empty")
            return ""
        key = "url_env"
    else:
        url = table["url"]
        if not isinstance(url, str):
            wrong("url", f"must be a text, not {config_file.kind_of(url)}")
            return ""
        key = "url"
    problem = url_problem(url)
    if problem:
        wrong(key, problem)
        return ""
    return url


def url_problem(url: str) -> str | None:
    """Why Apprise cannot use ``url``, or None; never shows the URL."""
    try:
        if not services.known_scheme(url):
            scheme = services.scheme(url)
            return f'has the unknown service scheme "{scheme}"' if scheme else "is no URL (service://...)"
        if services.parsed(url) is None:
            return f"is not a valid {services.scheme(url)}:// URL (see that service's page in Apprise's documentation)"
    except services.Unavailable as e:
        return str(e)
    return None


def _subnets(value: object, wrong: Any) -> frozenset[int] | None:
    if value is None:
        return None
    if not isinstance(value, list):
        wrong("subnets", f"must be an array of netuids, not {config_file.kind_of(value)}")
        return None
    bad = [item for item in value if isinstance(item, bool) or not (
        isinstance(item, int) or isinstance(item, float) and item.is_integer()) or item < 0]
    for item in bad:
        shown = item if config_file.is_number(item) else config_file.kind_of(item)
        wrong("subnets", f"holds {shown}, which is not a whole number of at least 0")
    return frozenset(int(item) for item in value if item not in bad)


def url_routes(urls: Sequence[str], taken: set[str], source: str) -> tuple[list[Route], list[str]]:
    """Routes with the defaults for URLs given by ``source`` (a flag or a
    variable), named after their service (``discord``, ``discord-2``, ...)."""
    routes: list[Route] = []
    problems: list[str] = []
    names = set(taken)
    for index, url in enumerate(urls, 1):
        problem = url_problem(url)
        if problem:
            problems.append(f"{source}: URL {index} {problem}")
            continue
        base = services.scheme(url).lower() or "route"
        name, n = base, 1
        while name in names:
            n += 1
            name = f"{base}-{n}"
        names.add(name)
        routes.append(Route(name=name, url=url))
    return routes, problems
