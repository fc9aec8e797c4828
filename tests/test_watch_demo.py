"""orvane-watch --demo: the snapshot head, the quiet cycle, the alert in full,
a route's webhook with its subnets' changes and a late delivery, and the state
summary fit a screen; --verbose shows everything."""

import io
import os
import subprocess
import sys
import time

import pytest

from bittensor_orvane.history import chart
from bittensor_orvane.watcher import demo

SCREEN = 80  # lines: the snapshot head, the quiet cycle, the alert, the route, the state and the history


def run_demo_command(tmp_path, *flags):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TAOSTATS_", "TELEGRAM_", "ORVANE_"))}
    result = subprocess.run([sys.executable, "-m", "bittensor_orvane", "--demo", *flags], capture_output=True,
                            text=True, timeout=60, cwd=tmp_path, env=env)
    assert result.returncode == 0, result.stderr
    return result.stdout, result.stderr.splitlines()


def test_demo_fits_a_screen(own_tempdir):
    out, err = run_demo_command(own_tempdir)
    lines = out.splitlines()
    assert len(lines) + len(err) <= SCREEN
    assert err[:3] == ["[burn] startup snapshot sent (130 subnets)", "[burn] alert sent (8 subnet(s))",
                       '[notify] route "my-subnets": sent 1 message(s)']
    assert err[3] == "[burn] alert sent (1 subnet(s))" and err[4].startswith('[notify] route "my-subnets": not delivered (')
    assert err[5:] == ['[notify] route "my-subnets": sent 1 message(s), 1 of them delayed']
    # The snapshot: its header, its first subnets, and how many more.
    assert "\u2502 Subnet owner burn rates (startup)" in lines and "\u2502 130 subnets" in lines
    shown = [line for line in lines if line.startswith("\u2502 SN") and "\u2192" not in line]
    assert shown == [f"\u2502 SN{n}: {burn}" for n, burn in zip(range(3), ("0.0000", "1.0000", "0.0375"))]
    assert "\u2502 \u2026 127 more subnets" in lines
    # The quiet cycle, then the alert with every moved subnet.
    assert "result 0: no change, no message" in lines
    moved = [line for line in lines if line.startswith("\u2502 ") and "\u2192" in line]
    assert [line.split(":")[0] for line in moved] == [f"\u2502 SN{n}" for n in (*range(5, 130, 17), 5, 22, 22, 22)]
    # The route's webhook: only subnets 5 and 22; the alert it missed once comes on the next cycle, late.
    webhook = [i for i, line in enumerate(lines) if line.startswith("\u250c\u2500 Webhook \u00b7 route my-subnets")]
    assert len(webhook) == 2 and lines[webhook[1] + 1].startswith("\u2502 (delayed: from ")
    # The state file summed up.
    [state] = [line for line in lines if line.startswith("== State file ")]
    assert state.endswith("burns.json: 130 entries")
    assert '    "0": "0",' in lines and "  \u2026 128 more entries, then the time of the last save" in lines
    # Not asked to keep anything, it leaves nothing in the temporary directory.
    assert list(own_tempdir.iterdir()) == []


def test_a_kept_history_gets_its_chart_beside_it_where_the_demo_says(own_tempdir):
    kept = own_tempdir / "kept"
    kept.mkdir()
    out, _ = run_demo_command(own_tempdir, "--history", str(kept / "demo.sqlite"))
    picture = kept / "demo-chart.png"
    if chart.available():
        assert f"kept in {kept / 'demo.sqlite'}, its chart drawn into {picture})" in out
        assert f" written to {picture}\n" in out and picture.read_bytes().startswith(b"\x89PNG")
        assert sorted(os.listdir(kept)) == ["demo-chart.png", "demo.sqlite"]
    else:
        assert sorted(os.listdir(kept)) == ["demo.sqlite"]
    assert sorted(os.listdir(own_tempdir)) == ["kept"]


def test_verbose_shows_everything(own_tempdir):
    out, err = run_demo_command(own_tempdir, "--verbose")
    lines = out.splitlines()
    assert sum(line.startswith("\u2502 SN") and "\u2192" not in line for line in lines) == 130
    assert sum(line.startswith('    "') for line in lines) == 130  # every entry of the state file
    assert not any("more subnets" in line or "more entries" in line for line in lines)
    assert err[0] == "[burn] startup snapshot sent (130 subnets)"


@pytest.mark.parametrize("verbose", [False, True])
def test_demo_waits_for_nothing_and_puts_everything_back(verbose, monkeypatch, own_tempdir):
    monkeypatch.delenv("TAOSTATS_API_BASE", raising=False)
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    assert demo.run_demo(io.StringIO(), verbose=verbose) == 0
    # Nothing in the demo waits: a sleep or a retry that creeps in (the
    # module's back-off alone starts at 2 s) shows here. How long the demo
    # takes is measured by bench/bench_demo.py.
    assert sleeps == []
    assert "TAOSTATS_API_BASE" not in os.environ
