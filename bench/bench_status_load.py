"""The status site under load: `orvane-watch serve` (Waitress) over the
year-scale history, driven from this second process.

Builds the year-scale history of bench_history.py (52,560 looks over 256
subnets) or reuses a database given as the first argument, starts `serve`
as a child process (its access log to /dev/null), and measures:

1. the overview (`/`) with 1, 8 and 64 concurrent keep-alive clients for
   DURATION seconds each: requests/s, p50, p99 and errors, with Debian's `wrk`
   when it is installed, else a pool of Python client threads (then the
   client, not the server, may be what limits the rate);
2. five bursts of 100 new connections opened at once, each sending one
   request for `/`: refusals, resets and other errors;
3. the server's peak resident memory (VmHWM) after 300 simultaneous overview
   loads (300 connections, each sending its request before any answer is
   read);
4. `/metrics` scrapes one after the other: median and p99;
5. gzip: the overview's size on the wire (status line, headers and body)
   plain and with `Accept-Encoding: gzip`, and the 64-client rate on `/`
   plain and gzip, measured in alternation (ROUNDS rounds of each, one after
   the other, so that a machine whose load changes weighs on both alike):
   each round's rates and the ratio of the medians. Goals: the overview at
   most 60 KB on the wire, the gzip rate within 10 % of the plain one.

Every loop is bounded in count and time; the server is stopped at the end.

Run: python bench/bench_status_load.py [year.db] [--threads N] [--duration S] [--gzip-only]
"""

import argparse
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_history import YEAR_LOOKS, build_year

CLIENTS = (1, 8, 64)
BURSTS, BURST_SIZE = 5, 100
SIMULTANEOUS = 300
SCRAPES = 50
TIMEOUT = 30
ROUNDS, ROUND_SECONDS = 5, 6
GZIP = ("Accept-Encoding: gzip",)


def start_server(path, threads):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [ROOT, os.environ.get("PYTHONPATH")]))}
    process = subprocess.Popen(
        [sys.executable, "-m", "bittensor_orvane", "serve", "--history", path, "--bind", "127.0.0.1:0",
         "--interval", "525600", "--threads", str(threads)],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    line = process.stdout.readline()
    match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
    if not match:
        process.kill()
        raise SystemExit(f"serve did not start: {line!r}")
    return process, int(match.group(1))


def get(port, path, headers=()):
    """One request on a new connection; the status and the answer's length
    as sent (status line, headers and body)."""
    extra = "".join(f"{header}\r\n" for header in headers)
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n{extra}Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := sock.recv(1 << 16):
            data += chunk
    return int(data.split(b" ", 2)[1]), len(data)


def ms(seconds):
    return f"{seconds * 1000:.1f} ms"


def with_wrk(port, clients, duration, headers=()):
    """The rate on ``/`` and a line saying it with its latencies and errors."""
    out = subprocess.run(["wrk", "-t", str(min(clients, 2)), "-c", str(clients), "-d", f"{duration}s", "--latency",
                          "--timeout", "10s", *(arg for header in headers for arg in ("-H", header)),
                          f"http://127.0.0.1:{port}/"],
                         capture_output=True, text=True, timeout=duration + 60).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    percentiles = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    errors += int(m.group(1)) if (m := re.search(r"Non-2xx or 3xx responses: (\d+)", out)) else 0
    return rate, f"{rate:7.0f} requests/s, p50 {percentiles['50']}, p99 {percentiles['99']}, {errors} errors"


def with_threads(port, clients, duration, headers=()):
    import http.client

    sent = dict(header.split(": ", 1) for header in headers)

    times, errors, lock = [], [0], threading.Lock()
    stop_at = time.monotonic() + duration

    def client():
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        mine = []
        while time.monotonic() < stop_at:
            started = time.perf_counter()
            try:
                connection.request("GET", "/", headers=sent)
                response = connection.getresponse()
                response.read()
                ok = response.status == 200
            except OSError:
                ok = False
                connection.close()
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            mine.append(time.perf_counter() - started)
            if not ok:
                with lock:
                    errors[0] += 1
        connection.close()
        with lock:
            times.extend(mine)

    pool = [threading.Thread(target=client) for _ in range(clients)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join(duration + TIMEOUT)
    times.sort()
    rate = len(times) / duration
    return rate, (f"{rate:7.0f} requests/s, p50 {ms(statistics.median(times))}, "
                  f"p99 {ms(times[int(len(times) * 0.99)])}, {errors[0]} errors (Python clients)")


def simultaneous(port, count):
    """``count`` connections at once, each sending a request before any
    answer is read; then every answer is read. Gives (answers 200, errors)."""
    selector = selectors.DefaultSelector()
    socks, errors = [], 0
    request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"
    for _ in range(count):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(sock)
        selector.register(sock, selectors.EVENT_WRITE, bytearray())
    ok, done, deadline = 0, 0, time.monotonic() + TIMEOUT
    while done < count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=1):
            sock, data = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    sock.sendall(request)
                    selector.modify(sock, selectors.EVENT_READ, data)
                    continue
                chunk = sock.recv(1 << 16)
            except OSError:  # refused, reset
                chunk, data[:] = b"", b"error"
            if chunk:
                data += chunk
                continue
            selector.unregister(sock)
            sock.close()
            done += 1
            if data.startswith(b"HTTP/1.1 200 "):
                ok += 1
            else:
                errors += 1
    errors += count - done  # no answer in time
    for sock in socks:
        sock.close()
    selector.close()
    return ok, errors


def peak_rss(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))


def compressed(port, load):
    """Part 5: the overview's size on the wire and the 64-client rate, plain
    and gzip, in alternation."""
    (status, plain), (gzip_status, packed) = get(port, "/"), get(port, "/", GZIP)
    assert status == gzip_status == 200, (status, gzip_status)
    print(f"  the overview on the wire: {plain / 1000:.0f} KB plain, {packed / 1000:.1f} KB gzip "
          f"(goal: at most 60 KB)")
    rates = {"plain": [], "gzip": []}
    for _ in range(ROUNDS):
        for name, headers in (("plain", ()), ("gzip", GZIP)):
            rate, line = load(port, 64, ROUND_SECONDS, headers)
            rates[name].append(rate)
            print(f"    64 clients on / {name:5s} for {ROUND_SECONDS} s: {line}")
    ratio = statistics.median(rates["gzip"]) / statistics.median(rates["plain"])
    print(f"  64 clients on /, medians of {ROUNDS} alternating rounds: plain {statistics.median(rates['plain']):.0f}, "
          f"gzip {statistics.median(rates['gzip']):.0f} requests/s; gzip at {ratio:.0%} of plain (goal: at least 90 %)")


def bench(path, threads, duration, gzip_only=False):
    process, port = start_server(path, threads)
    try:
        status, size = get(port, "/")
        assert status == 200, status
        print(f"serve --threads {threads}: overview {size / 1024:.0f} KiB; idle RSS {peak_rss(process.pid) / 2**20:.0f} MiB")
        load = with_wrk if shutil.which("wrk") else with_threads
        if gzip_only:
            compressed(port, load)
            return
        for clients in CLIENTS:
            print(f"  {clients:2d} clients on / for {duration} s: {load(port, clients, duration)[1]}")
        results = [simultaneous(port, BURST_SIZE) for _ in range(BURSTS)]
        print(f"  {BURSTS} bursts of {BURST_SIZE} connections: {sum(ok for ok, _ in results)} answered 200, "
              f"{sum(errors for _, errors in results)} refused, reset or failed")
        ok, errors = simultaneous(port, SIMULTANEOUS)
        print(f"  {SIMULTANEOUS} simultaneous overview loads: {ok} answered 200, {errors} errors; "
              f"peak RSS of the server {peak_rss(process.pid) / 2**20:.0f} MiB")
        times = []
        for _ in range(SCRAPES):
            started = time.perf_counter()
            status, size = get(port, "/metrics")
            times.append(time.perf_counter() - started)
            assert status == 200
        times.sort()
        print(f"  /metrics ({size / 1024:.0f} KiB), {SCRAPES} scrapes one after the other: "
              f"median {ms(statistics.median(times))}, p99 {ms(times[int(len(times) * 0.99)])}")
        compressed(port, load)
    finally:
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=TIMEOUT)


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("history", nargs="?")
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--duration", type=int, default=20)
    parser.add_argument("--gzip-only", action="store_true", help="only part 5, plain against gzip")
    args = parser.parse_args()
    print(f"load average before: {' '.join(f'{n:.2f}' for n in os.getloadavg())} on {os.cpu_count()} cores")
    if args.history:
        bench(args.history, args.threads, args.duration, args.gzip_only)
    else:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as workdir:
            path = os.path.join(workdir, "year.db")
            print(f"built a year of looks in {build_year(path, YEAR_LOOKS):.0f} s")
            bench(path, args.threads, args.duration, args.gzip_only)
    print(f"load average after: {' '.join(f'{n:.2f}' for n in os.getloadavg())}")


if __name__ == "__main__":
    main()
