"""A thousand notification routes: `orvane-watch --check` over them, and a
watch cycle (1024 subnets, 100 changes) that posts an alert to each through
Apprise's json:// against a loopback webhook; the cycle's time, the most
threads alive at once and the peak memory of the process.

Goals: --check under 2 s; the cycle under 30 s, at most 32 threads, peak RSS
under 300 MB.

Run: python bench/bench_many_routes.py [routes]
"""

import contextlib
import io
import os
import resource
import sys
import tempfile
import threading
import time

from loopback_peers import Peers

# The host as it is in this tree (the module itself comes from the venv).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def config_text(count, port):
    routes = "".join(f'[[route]]\nurl = "json://127.0.0.1:{port}/hook-{i}"\n' for i in range(count))
    return f"notify_timeout = 10\n{routes}"


class ThreadPeak:
    """The most threads alive at once, sampled every millisecond."""

    def __init__(self):
        self.peak = threading.active_count()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)

    def _sample(self):
        while not self._stop.wait(0.001):
            self.peak = max(self.peak, threading.active_count() - 1)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    from bittensor_orvane.notify import services
    from bittensor_orvane.watcher import cli

    services.known_scheme("json://127.0.0.1/warm")  # Apprise's import is the same with 1 route or 1,000
    with Peers() as peers, tempfile.TemporaryDirectory() as workdir:
        config = os.path.join(workdir, "orvane.toml")
        with open(config, "w") as f:
            f.write(config_text(count, peers.telegram_port))
        os.chmod(config, 0o600)
        state = os.path.join(workdir, "burns.json")
        os.environ.update(TELEGRAM_BOT_TOKEN="123456:bench-token", TELEGRAM_CHAT_ID="-100bench",
                          ORVANE_STATE_PATH=state)
        sink = io.StringIO()

        def run(*argv):
            with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(sink):
                from bittensor_orvane import orvane

                orvane.sys.stderr = sink
                try:
                    return cli.main([*argv, "--config", config])
                finally:
                    orvane.sys.stderr = sys.__stderr__

        started = time.perf_counter()
        status = run("--check")
        check = time.perf_counter() - started
        print(f"--check, {count:,} routes: {check:.2f} s (status {status}; goal < 2 s)")

        assert run("--once") == 0  # the baseline
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        with ThreadPeak() as threads:
            started = time.perf_counter()
            status = run("--once")
            cycle = time.perf_counter() - started
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        sent = sink.getvalue().count("sent 1 message(s)")
        print(f"a cycle, {count:,} routes: {cycle:.2f} s, {sent:,} routes posted to (status {status}; goal < 30 s)")
        print(f"threads at most: {threads.peak} (goal <= 32)")
        print(f"peak RSS: {rss:.0f} MB ({rss_before:.0f} MB before the cycle; goal < 300 MB)")
        outbox = state + ".outbox.json"
        waiting = 0
        if os.path.exists(outbox):
            import json

            with open(outbox) as f:
                waiting = len(json.load(f)["messages"])
        print(f"left waiting in the outbox: {waiting:,}")


if __name__ == "__main__":
    main()
