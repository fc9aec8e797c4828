"""--config PATH (or ORVANE_CONFIG): where every command finds the TOML file,
and the settings that ``history`` and ``serve`` take from it.

Flags beat the environment, which beats the file, which beats the defaults,
for every command alike: the file's settings are laid under the
environment, each under its variable's name, before the flags' defaults are
read from it. The watcher reads the whole file (its settings and routes,
``watcher/config_file.py``); ``history`` and ``serve`` read only the keys they
use, here, and leave the others to the watcher's checks.
"""

from __future__ import annotations

import argparse
import math
import os
import stat
import tomllib
from collections.abc import Mapping, Sequence
from typing import Any

VARIABLE = "ORVANE_CONFIG"
TEXT, NUMBER = "text", "number"
# A settings file is a few hundred bytes; a path that leads to a huge file
# (or a device) is refused before it is read.
MAX_BYTES = 1024 * 1024
MAX_DEPTH = 8  # [[route]] with its subnets is three
_KINDS = ((stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


class ConfigFileError(Exception):
    """The file cannot give its settings; one text per mistake, each naming the file."""

    def __init__(self, problems: list[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


def path_of(argv: Sequence[str], env: Mapping[str, str]) -> str:
    """The file that ``--config`` names among ``argv``, else ORVANE_CONFIG's ("" for none)."""
    first = argparse.ArgumentParser(add_help=False, allow_abbrev=False)
    first.add_argument("--config")
    known, _ = first.parse_known_args(list(argv))
    return str(known.config) if known.config is not None else env.get(VARIABLE, "")


def load(path: str) -> dict[str, Any]:
    """The file's TOML document, for every command that takes ``--config``;
    ConfigFileError when it is missing, no regular file, too large,
    unreadable, no TOML or nested deeper than any setting needs. A FIFO is
    opened without waiting for a writer, so it is refused rather than waited
    on."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise ConfigFileError([f"{path}: no such file; check --config (or {VARIABLE})"]) from None
    except OSError as e:
        raise ConfigFileError([f"{path}: cannot be read ({e.strerror or e}); check its owner and permissions"]) from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = next((name for test, name in _KINDS if test(mode)), "no regular file")
            raise ConfigFileError([f"{path}: the config file is {kind}, not a regular file; give the path of a "
                                   "TOML file"])
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb", closefd=False) as f:
            data = f.read(MAX_BYTES + 1)
    except OSError as e:
        raise ConfigFileError([f"{path}: cannot be read ({e.strerror or e}); check its owner and permissions"]) from None
    finally:
        os.close(fd)
    if len(data) > MAX_BYTES:
        raise ConfigFileError([f"{path}: is larger than {MAX_BYTES // 1024} KiB; no settings file is"])
    try:
        document = tomllib.loads(data.decode("utf-8"))
    except UnicodeDecodeError:
        raise ConfigFileError([f"{path}: not valid TOML: not UTF-8 text"]) from None
    except tomllib.TOMLDecodeError as e:
        raise ConfigFileError([f"{path}: not valid TOML: {e}"]) from None
    except RecursionError:
        raise ConfigFileError([f"{path}: not valid TOML: nested too deeply"]) from None
    if _depth(document) > MAX_DEPTH:
        raise ConfigFileError([f"{path}: arrays or tables nested more than {MAX_DEPTH} deep; no setting needs that"])
    return document


def _depth(value: object, level: int = 0) -> int:
    if level > MAX_DEPTH:
        return level
    if isinstance(value, dict):
        return max([_depth(v, level + 1) for v in value.values()], default=level + 1)
    if isinstance(value, list):
        return max([_depth(v, level + 1) for v in value], default=level + 1)
    return level


def is_number(value: object) -> bool:
    """Whether a TOML value is a finite number (true and false are not)."""
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def kind_of(value: object) -> str:
    """A TOML value's kind, as a mistake names it."""
    kinds = {bool: "true or false", str: "a text", list: "an array", dict: "a table"}
    if isinstance(value, float) and not math.isfinite(value):
        return "not a finite number" if math.isnan(value) else f"{value} (not a finite number)"
    return kinds.get(type(value), "a number" if is_number(value) else "a date or time")


def setting_value(path: str, key: str, value: object, kind: str, problems: list[str]) -> str | None:
    """A file's setting as the text its environment variable would hold, or
    None with a line naming the file and the key in ``problems`` when it is
    not of its kind (``TEXT`` or ``NUMBER``)."""
    if kind == NUMBER:
        if is_number(value):
            return repr(float(value)) if isinstance(value, float) else str(value)
        if isinstance(value, float):
            problems.append(f'{path}: key "{key}" is not a finite number: {value}')
        else:
            problems.append(f'{path}: key "{key}" must be a number, not {kind_of(value)}')
    elif isinstance(value, str):
        return value
    else:
        problems.append(f'{path}: key "{key}" must be a text, not {kind_of(value)}')
    return None


def layered(argv: Sequence[str], env: Mapping[str, str],
            wanted: Mapping[str, tuple[str, str]]) -> Mapping[str, str]:
    """The environment with the file's values of the ``wanted`` keys (key:
    its variable and TEXT or NUMBER) laid under it; ``env`` itself without a
    file. ConfigFileError with every mistake in those keys."""
    path = path_of(argv, env)
    if not path:
        return env
    document = load(path)
    problems: list[str] = []
    merged: dict[str, str] = {}
    for key, (variable, kind) in wanted.items():
        if key not in document:
            continue
        text = setting_value(path, key, document[key], kind, problems)
        if text is not None:
            merged[variable] = text
    if problems:
        raise ConfigFileError(problems)
    merged.update(env)
    return merged
