"""Time fetch_all_subnets_latest on a listing of 1024 subnet rows.

A loopback server (in a child process, so it does not compete for this
process's interpreter lock) answers every request with the same listing of
about the size of the real reply. In the same run, and interleaved call by call,
three ways of getting the rows are timed:

  bare     urllib.request.urlopen(url) and json.loads of the body: the floor
  python   a plain Python function doing what the module does (settings from
           the environment, quoted query, four headers, retries, the rows)
  module   bittensor_orvane.orvane.fetch_all_subnets_latest

Run: python bench/bench_fetch_listing.py [calls]
"""

import json
import multiprocessing
import os
import random
import statistics
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

LISTING = "/api/subnet/latest/v1"


def subnet_row(netuid, rng):
    """One row shaped like a taostats latest-subnet record."""
    base58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    owner = "".join(rng.choice(base58) for _ in range(48))
    owner_hex = "0x" + "".join(rng.choice("0123456789abcdef") for _ in range(64))
    return {
        "block_number": 5_412_337,
        "timestamp": "2025-03-14T09:26:36Z",
        "netuid": netuid,
        "owner": {"ss58": owner, "hex": owner_hex},
        "registration_block": rng.randint(1, 5_000_000),
        "registration_timestamp": "2024-11-02T17:45:12Z",
        "registration_cost": str(rng.randint(10**11, 10**13)),
        "neuron_registration_cost": str(rng.randint(10**8, 10**11)),
        "max_neurons": 256,
        "active_keys": rng.randint(1, 256),
        "validators": rng.randint(0, 64),
        "active_validators": rng.randint(0, 64),
        "active_miners": rng.randint(0, 192),
        "active_dual": rng.randint(0, 8),
        "emission": str(rng.randint(0, 10**10)),
        "projected_emission": f"{rng.random():.18f}",
        "net_flow_1_day": str(rng.randint(-(10**12), 10**12)),
        "net_flow_7_days": str(rng.randint(-(10**13), 10**13)),
        "net_flow_30_days": str(rng.randint(-(10**14), 10**14)),
        "ema_tao_flow": f"{rng.uniform(-1e9, 1e9):.6f}",
        "tempo": 360,
        "difficulty": str(rng.randint(10**6, 10**15)),
        "immunity_period": 5000,
        "kappa": 32767,
        "rho": 10,
        "weights_version": rng.randint(0, 3000),
        "weights_rate_limit": 100,
        "adjustment_interval": 360,
        "activity_cutoff": 5000,
        "target_regs_per_interval": 1,
        "min_allowed_weights": 1,
        "max_weights_limit": 65535,
        "min_burn": "500000",
        "max_burn": "100000000000",
        "bonds_moving_avg": 900000,
        "max_regs_per_block": 1,
        "serving_rate_limit": 50,
        "commit_reveal_weights_enabled": rng.random() < 0.5,
        "liquid_alpha_enabled": rng.random() < 0.5,
        "alpha_high": 58982,
        "alpha_low": 45875,
        "incentive_burn": rng.choice([0, 0.0, 0.18, 0.5, 1, rng.random()]),
        "recycled_lifetime": str(rng.randint(0, 10**13)),
        "recycled_24_hours": str(rng.randint(0, 10**11)),
        "recycled_since_registration": str(rng.randint(0, 10**13)),
        "subnet_name": f"subnet-{netuid}",
        "symbol": rng.choice(["α", "β", "γ", "δ", "ε", "τ"]),
    }


def listing_body():
    rng = random.Random(20250314)
    rows = [subnet_row(netuid, rng) for netuid in range(1024)]
    pagination = {"current_page": 1, "per_page": 1024, "total_items": 1024, "total_pages": 1,
                  "next_page": None, "prev_page": None}
    return json.dumps({"pagination": pagination, "data": rows}).encode()


def serve(body, conn):
    from taostats_server import Reply, ScriptedServer

    reply = Reply(200, body, (("Content-Type", "application/json"),))
    srv = ScriptedServer(default=reply, record=False)
    conn.send(srv.origin)
    conn.recv()  # until told to stop
    srv.close()


# ---- the plain Python function with the module's behaviour -----------------------

DEFAULT_UA = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/131.0.0.0 Safari/537.36")


def py_api_base():
    return os.environ.get("TAOSTATS_API_BASE", "https://api.taostats.io").rstrip("/")


def py_request_headers(auth):
    return {
        "Authorization": auth,
        "User-Agent": os.environ.get("TAOSTATS_USER_AGENT", DEFAULT_UA),
        "Accept": "application/json, text/plain, */*",
        "Accept-Language": "en-US,en;q=0.9",
    }


def py_http_get_json(path, params, auth):
    quote = urllib.parse.quote
    query = "&".join(f"{quote(f'{k}', safe='')}={quote(f'{v}', safe='')}"
                     for k, v in params.items() if v is not None and v != "")
    url = f"{py_api_base()}{path}" + (f"?{query}" if query else "")
    req = urllib.request.Request(url, headers=py_request_headers(auth))
    key = req.headers.pop("Authorization", None)
    if key is not None:
        req.add_unredirected_header("Authorization", key)
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            body = resp.read().decode()
    except urllib.error.HTTPError as e:
        text = e.read().decode() if e.fp else ""
        try:
            payload = json.loads(text)
        except json.JSONDecodeError:
            payload = {"status_code": e.code, "message": text or e.reason}
        payload["http_status"] = e.code
        return payload
    try:
        return json.loads(body)
    except json.JSONDecodeError as e:
        return {"parse_error": str(e), "raw": body[:500]}


def py_is_rate_limited(payload):
    return payload.get("status_code") == 429 or "Rate Limited" in str(payload.get("message", ""))


def py_with_retries(path, params, auth, *, max_retries=6):
    delay = 2.0
    for attempt in range(max_retries):
        payload = py_http_get_json(path, params, auth)
        if not py_is_rate_limited(payload) or attempt == max_retries - 1:
            return payload
        time.sleep(delay)
        delay = min(delay * 1.8, 120.0)


def py_fetch_all_subnets_latest(auth):
    p = py_with_retries(LISTING, {"limit": 1024, "order": "netuid_asc"}, auth)
    rows = p.get("data") or []
    return rows if rows else {"error": "no_subnet_rows", "response": p}


# ---- timing -------------------------------------------------------------------------


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    from bittensor_orvane import orvane

    body = listing_body()
    ctx = multiprocessing.get_context("spawn")
    parent, child = ctx.Pipe()
    server = ctx.Process(target=serve, args=(body, child), daemon=True)
    server.start()
    origin = parent.recv()
    os.environ["TAOSTATS_API_BASE"] = origin
    os.environ.pop("TAOSTATS_USER_AGENT", None)
    url = f"{origin}{LISTING}?limit=1024&order=netuid_asc"

    def bare():
        with urllib.request.urlopen(url, timeout=60) as resp:
            return json.loads(resp.read())["data"]

    ways = {
        "bare": bare,
        "python": lambda: py_fetch_all_subnets_latest("bench-key"),
        "module": lambda: orvane.fetch_all_subnets_latest("bench-key"),
    }
    expected = json.loads(body)["data"]
    for name, fn in ways.items():
        assert fn() == expected, name

    times = {name: [] for name in ways}
    for _ in range(10):  # warm up
        for fn in ways.values():
            fn()
    order = list(ways.items())
    for i in range(calls):
        for name, fn in order if i % 2 == 0 else reversed(order):
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)

    parent.send("stop")
    server.join(10)

    print(f"listing reply: {len(body):,} bytes, {len(expected)} rows; "
          f"{calls} calls each, interleaved")
    floor = statistics.median(times["bare"])
    for name in ways:
        med = statistics.median(times[name])
        mean = statistics.fmean(times[name])
        print(f"  {name:<7} median {med * 1e3:8.3f} ms   mean {mean * 1e3:8.3f} ms   "
              f"median vs bare {100 * (med / floor - 1):+6.2f}%")
    over = statistics.median(times["module"]) / floor - 1
    print(f"module overhead over the bare floor: {100 * over:+.2f}% (limit +10%)")


if __name__ == "__main__":
    main()
