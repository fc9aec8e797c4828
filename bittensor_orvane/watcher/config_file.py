"""--config PATH (or ORVANE_CONFIG): the watcher's settings and routes from a
TOML file.

Flags beat the environment, which beats the file, which beats the defaults.
The file's settings are therefore laid under the environment, each under its
variable's name, before the flags' defaults are read from it: nothing else
needs to know where a setting came from. The key and the bot token are never
read from the file. ``history`` and ``serve`` find the file the same way
(``shared/config_file.py``) and take the keys they use from it.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Mapping, Sequence

from bittensor_orvane.notify import config
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.shared.config_file import VARIABLE, path_of
from bittensor_orvane.watcher.settings import FLAGS

__all__ = ["KINDS", "VARIABLE", "layered", "path_of"]

NUMBERS = {"threshold", "interval", "notify_timeout", "outbox_max_age"}
KINDS = {name: config.NUMBER if name in NUMBERS else config.TEXT for name in FLAGS}


@dataclasses.dataclass
class Layered:
    env: Mapping[str, str]  # the environment with the file's settings under it
    routes: tuple[Route, ...]
    keys: dict[str, str]  # setting name: 'PATH: key "NAME"', for the settings the file gave
    problems: list[str]  # the file's mistakes, each naming the file and the key


def layered(argv: Sequence[str], env: Mapping[str, str]) -> Layered:
    """The environment with the file's settings under it, the file's routes
    and its mistakes; ConfigError (from ``config``) when the file cannot be
    read at all."""
    path = path_of(argv, env)
    if not path:
        return Layered(env, (), {}, [])
    try:
        found, problems = config.read(path, KINDS, env), []
    except config.ConfigError as e:
        if e.found is None:
            raise
        found, problems = e.found, e.problems
    merged = {FLAGS[name][1]: value for name, value in found.values.items()}
    merged.update(env)
    keys = {name: f'{path}: key "{name}"' for name in found.values if FLAGS[name][1] not in env}
    return Layered(merged, tuple(found.routes), keys, problems)
