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

from collections.abc import Mapping, Sequence

from bittensor_orvane.notify import config
from bittensor_orvane.notify.routes import Route
from bittensor_orvane.shared.config_file import VARIABLE, path_of
from bittensor_orvane.watcher.settings import FLAGS

__all__ = ["KINDS", "VARIABLE", "layered", "path_of"]

NUMBERS = {"threshold", "interval", "notify_timeout", "outbox_max_age"}
KINDS = {name: config.NUMBER if name in NUMBERS else config.TEXT for name in FLAGS}


def layered(argv: Sequence[str], env: Mapping[str, str]) -> tuple[Mapping[str, str], tuple[Route, ...]]:
    """The environment with the file's settings under it, and the file's
    routes; ConfigError (from ``config``) with every mistake in the file."""
    path = path_of(argv, env)
    if not path:
        return env, ()
    found = config.read(path, KINDS, env)
    merged = {FLAGS[name][1]: value for name, value in found.values.items()}
    merged.update(env)
    return merged, tuple(found.routes)
