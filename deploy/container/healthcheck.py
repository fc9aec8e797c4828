"""The image's HEALTHCHECK: a container running ``orvane-watch serve`` is
healthy while its /healthz answers 200 (the history reads and its last look
is recent); any other command (the watcher, the bot) while it runs, which is
all a health check can see of it."""

from __future__ import annotations

import pathlib
import sys
import urllib.request


def serve_address(proc: str = "/proc") -> tuple[str, str] | None:
    """Where ``serve`` in this container listens, from its command line, or
    None when no process here runs it."""
    for cmdline in pathlib.Path(proc).glob("[0-9]*/cmdline"):
        try:
            argv = [arg.decode(errors="replace") for arg in cmdline.read_bytes().split(b"\0")]
        except OSError:
            continue
        if not any(arg.endswith("orvane-watch") for arg in argv) or "serve" not in argv:
            continue
        bind = "127.0.0.1:8787"
        for index, arg in enumerate(argv):
            if arg == "--bind" and index + 1 < len(argv):
                bind = argv[index + 1]
            elif arg.startswith("--bind="):
                bind = arg.removeprefix("--bind=")
        host, _, port = bind.rpartition(":")
        host = host.strip("[]")
        # Answers on every address include loopback's.
        return ("127.0.0.1" if host in ("", "0.0.0.0") else "::1" if host == "::" else host), port
    return None


def main(proc: str = "/proc") -> int:
    address = serve_address(proc)
    if address is None:
        return 0
    host, port = address
    url = f"http://{f'[{host}]' if ':' in host else host}:{port}/healthz"
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            print(answer.read(300).decode(errors="replace"))
            return 0 if answer.status == 200 else 1
    except Exception as e:  # any failure is "unhealthy", said in one line
        print(f"{url}: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
