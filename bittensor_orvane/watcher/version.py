"""``orvane-watch --version``: the installed distribution and the module's build.

The distribution's version comes from its metadata. The module carries no
version of its own, so its build is told by what can be read off the built
file honestly: its name (interpreter and platform tags), a digest of its bytes
(two builds from the same source and compiler compare equal) and the time the
file was written.
"""

from __future__ import annotations

import hashlib
import importlib.metadata
import os
from datetime import UTC, datetime

DISTRIBUTION = "bittensor-orvane"


def version_text() -> str:
    try:
        version = importlib.metadata.version(DISTRIBUTION)
    except importlib.metadata.PackageNotFoundError:
        version = "(not installed as a distribution)"
    from bittensor_orvane import orvane

    path = orvane.__file__
    assert path is not None  # an extension module is always a file
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    written = datetime.fromtimestamp(os.stat(path).st_mtime, UTC)
    return (f"orvane-watch {version}\n"
            f"module {os.path.basename(path)}, sha256 {digest.hexdigest()[:16]}, "
            f"built {written:%Y-%m-%d %H:%M} UTC\n")
