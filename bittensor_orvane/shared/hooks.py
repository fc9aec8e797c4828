"""Rebinding names of the module's namespace for a while.

The module looks its own functions (and the standard modules it uses) up in
its namespace at the moment of each call, so a host changes what a cycle does
by rebinding a name there: a dry run replaces the Telegram post and the state
save, the history recorder wraps the save. ``rebound`` does that for the
length of a ``with`` block and puts the previous objects back afterwards, in
reverse order, whatever happens inside.
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterator
from types import ModuleType
from typing import Any


@contextlib.contextmanager
def rebound(module: ModuleType, **replacements: Any) -> Iterator[dict[str, Any]]:
    """Binds each keyword's name in ``module`` to its value inside the block;
    yields the objects that were bound before (a wrapper calls those)."""
    namespace = vars(module)
    missing = [name for name in replacements if name not in namespace]
    if missing:
        raise AttributeError(f"{module.__name__} has no attribute(s) {', '.join(missing)}")
    previous = {name: namespace[name] for name in replacements}
    try:
        namespace.update(replacements)
        yield dict(previous)
    finally:
        namespace.update(previous)
