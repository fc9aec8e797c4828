"""Loopback stand-ins for taostats and Telegram for the cycle benchmarks.

Both servers run in one child process, so they do not compete for the
measuring process's interpreter lock. The taostats listing holds 1024 subnet
rows of realistic size and alternates between two versions whose burns differ
in 100 subnets, so that every watch cycle after the first finds 100 changes.
Telegram answers every post with {"ok": true}. The module reaches Telegram
through a urllib opener that sends https://api.telegram.org to the loopback
server; nothing of the module is changed.
"""

import http.server
import json
import multiprocessing
import os
import random
import sys
import threading
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from bench_fetch_listing import subnet_row  # noqa: E402

LISTING = "/api/subnet/latest/v1"
CHANGED = 100


def listing_bodies():
    rng = random.Random(20250314)
    rows = [subnet_row(netuid, rng) for netuid in range(1024)]
    for row in rows:
        row["incentive_burn"] = round(rng.random(), 6)
    moved = [dict(row) for row in rows]
    for netuid in rng.sample(range(1024), CHANGED):
        moved[netuid]["incentive_burn"] = round(moved[netuid]["incentive_burn"] + 0.25, 6)
    pagination = {"current_page": 1, "per_page": 1024, "total_items": 1024, "total_pages": 1}
    return [json.dumps({"pagination": pagination, "data": r}).encode() for r in (rows, moved)]


def _serve(conn):
    from taostats_server import Reply, ScriptedServer

    bodies = listing_bodies()
    looks = iter(range(10**9))
    listing = ScriptedServer(
        default=lambda request: Reply(200, bodies[next(looks) % 2], (("Content-Type", "application/json"),)),
        record=False,
    )

    class Telegram(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            body = b'{"ok": true, "result": {}}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True

        def log_message(self, *args):
            pass

    telegram = http.server.HTTPServer(("127.0.0.1", 0), Telegram)
    threading.Thread(target=telegram.serve_forever, daemon=True).start()
    conn.send((listing.origin, telegram.server_address[1]))
    conn.recv()  # until told to stop
    listing.close()
    telegram.shutdown()


class Peers:
    """Starts the servers and points this process at them."""

    def __enter__(self):
        from bittensor_orvane.watcher.demo import _TelegramToLoopback

        ctx = multiprocessing.get_context("spawn")
        self._conn, child = ctx.Pipe()
        self._process = ctx.Process(target=_serve, args=(child,), daemon=True)
        self._process.start()
        self.origin, self.telegram_port = self._conn.recv()
        os.environ["TAOSTATS_API_BASE"] = self.origin
        os.environ["TAOSTATS_API_KEY"] = "bench-key"
        os.environ.pop("TAOSTATS_USER_AGENT", None)
        self._saved_opener = urllib.request._opener
        urllib.request.install_opener(urllib.request.build_opener(_TelegramToLoopback(self.telegram_port)))
        return self

    def __exit__(self, *exc):
        urllib.request.install_opener(self._saved_opener)
        self._conn.send("stop")
        self._process.join(10)
