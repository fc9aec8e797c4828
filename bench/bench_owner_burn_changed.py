"""ns per call of owner_burn_changed("0.1", "0.2", 0.05), against a plain Python
function with the same body, in the same run."""

import timeit

from bittensor_orvane import orvane


def owner_burn_changed(old: str, new: str, threshold: float) -> bool:
    try:
        return abs(float(old) - float(new)) > threshold
    except (TypeError, ValueError):
        return old != new


def per_call_ns(fn, args, number=1_000_000, repeat=7):
    timer = timeit.Timer("fn(a, b, c)", globals={"fn": fn, "a": args[0], "b": args[1], "c": args[2]})
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main():
    cases = {
        "numbers": ("0.1", "0.2", 0.05),
        "text fallback": ("abc", "abd", 0.05),
    }
    for label, args in cases.items():
        native = per_call_ns(orvane.owner_burn_changed, args)
        python = per_call_ns(owner_burn_changed, args)
        print(f"{label:14s} module {native:6.1f} ns/call  python {python:6.1f} ns/call  speed-up {python / native:4.1f}x")


if __name__ == "__main__":
    main()
