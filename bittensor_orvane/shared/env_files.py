"""``NAME_FILE``: a setting read from a file instead of the environment.

Official container images take secrets this way (``TELEGRAM_BOT_TOKEN_FILE=
/run/secrets/telegram-bot-token``), and so do systemd credentials
(``TELEGRAM_BOT_TOKEN_FILE=%d/telegram-bot-token`` with ``LoadCredential=``):
the secret then stays out of the unit file, the environment file, a
container's inspect output and every process's environment but this one's.
A caller names the variables that may come from a file; ``with_files`` gives
the environment with each of them read in, so nothing after it needs to know
where a value came from.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable, Mapping

SUFFIX = "_FILE"
# A token, a key or a few URLs: anything larger is the wrong file.
MAX_BYTES = 64 * 1024


class FileSettingError(Exception):
    """One or more ``NAME_FILE`` variables cannot be used; one text per problem."""

    def __init__(self, problems: list[str]) -> None:
        super().__init__("; ".join(problems))
        self.problems = problems


def read_value(variable: str, path: str) -> str:
    """The setting held in the file at ``path`` (named by ``variable``),
    without its final line break; FileSettingError saying what is wrong (the
    file's path, never its content)."""
    def wrong(text: str) -> FileSettingError:
        return FileSettingError([f"{variable} names {path}, which {text}"])

    try:
        # Non-blocking: a FIFO put there must not hang the start.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise wrong("does not exist") from None
    except OSError as e:
        raise wrong(f"cannot be read ({e.strerror or e}); check its owner and permissions") from None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise wrong("is not a regular file")
        data = b""
        while len(data) <= MAX_BYTES:
            chunk = os.read(fd, MAX_BYTES + 1 - len(data))
            if not chunk:
                break
            data += chunk
    finally:
        os.close(fd)
    if len(data) > MAX_BYTES:
        raise wrong(f"is larger than {MAX_BYTES // 1024} KiB, too large for a single value")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise wrong("is not UTF-8 text") from None
    # Editors and `echo` end the file with a line break that is no part of the value.
    text = text.removesuffix("\n").removesuffix("\r")
    if not text.strip():
        raise wrong("is empty")
    return text


def with_files(env: Mapping[str, str], names: Iterable[str]) -> Mapping[str, str]:
    """``env`` with each of ``names`` whose ``NAME_FILE`` is set read from that
    file; ``env`` itself when none is. FileSettingError with every problem: a
    file that cannot be used, or a name given both ways (which one was meant
    is not for the program to guess)."""
    values: dict[str, str] = {}
    problems: list[str] = []
    for name in names:
        path = env.get(name + SUFFIX, "")
        if not path:
            continue
        if env.get(name, "").strip():
            problems.append(f"{name} and {name}{SUFFIX} are both set; keep one of them")
            continue
        try:
            values[name] = read_value(name + SUFFIX, path)
        except FileSettingError as e:
            problems.extend(e.problems)
    if problems:
        raise FileSettingError(problems)
    if not values:
        return env
    merged = dict(env)
    merged.update(values)
    return merged
