"""Runs the watcher: the startup snapshot and the poll loop, or one cycle.

Under a service manager the watcher must outlive a bad start: whatever the
startup snapshot raises (no network yet, a time-out, a broken state file,
data of an unexpected shape) becomes one ``[burn] startup error:`` line and the
poll loop starts all the same, so a short outage at boot does not turn into a
restart storm. Only settings stop the command before it starts.
"""

from __future__ import annotations

import contextlib
import os
import sys
from collections.abc import Callable, Mapping
from datetime import datetime, timedelta, timezone
from types import ModuleType
from typing import Any, TextIO

from bittensor_orvane.history.catch_up import catch_up
from bittensor_orvane.history.record import Recorder
from bittensor_orvane.notify.cycle import Notifier
from bittensor_orvane.notify.outbox import Outbox, holding, write_problem
from bittensor_orvane.notify.status import route_report
from bittensor_orvane.shared.log import write_line
from bittensor_orvane.watcher import route_status
from bittensor_orvane.watcher.dry_run import rebinding, route_printer
from bittensor_orvane.watcher.settings import Settings
from bittensor_orvane.watcher.systemd import Supervision, Terminated

PROG = "orvane-watch"
PAUSED = "[burn] monitoring paused\n"  # the module's own line when its loop meets the pause file


def _shown(value: float) -> str:
    """A setting as short as it reads (10, not 10.0), but never rounded."""
    short = f"{value:g}"
    return short if float(short) == value else repr(value)


def first_cycle(settings: Settings, now: datetime) -> str:
    """When the loop's first cycle comes: one interval after it starts."""
    first = now + timedelta(minutes=settings.interval_minutes)
    return f"{first:%H:%M} UTC" if first.date() == now.date() else f"{first:%Y-%m-%d %H:%M} UTC"


def start_line(settings: Settings, now: datetime, dry_run: bool = False) -> str:
    """What the watcher watches and when its first cycle comes (one interval
    after the loop starts); no secret in it."""
    when = first_cycle(settings, now)
    pause = f"pause file {os.path.abspath(settings.pause_path)}" if settings.pause_path else "no pause file"
    mode = " dry run, nothing posted or saved;" if dry_run else ""
    history = f", history {os.path.abspath(settings.history_path)}" if settings.history_path and not dry_run else ""
    in_place = " (rewritten in place: its directory takes no new file)" if settings.state_in_place else ""
    routes = f", routes {', '.join(route.name for route in settings.routes)}" if settings.routes else ""
    return (f"{PROG}:{mode} every {_shown(settings.interval_minutes)} min, threshold {_shown(settings.threshold)}, "
            f"state {os.path.abspath(settings.state_path)}{in_place}, {pause}{history}{routes}; first cycle at {when}")


def start_warnings(settings: Settings, dry_run: bool) -> list[str]:
    """What the operator should know before the first cycle, each once."""
    found = []
    problem = None if dry_run else write_problem(settings.outbox_path)
    if problem:
        found.append(problem)
    if settings.flagged_secrets:
        found.append("--notify puts route URLs with their secrets in the process list, where every local user "
                     "can read them; use ORVANE_NOTIFY or a [[route]] in the config file (url_env) instead")
    return found


def module_hooks(orvane: ModuleType, settings: Settings, dry_run: bool,
                 out: TextIO) -> list[contextlib.AbstractContextManager[Any]]:
    """The rebindings of module names for this run, in the order they are
    bound: the history recorder wraps the save; the dry run's save, which saves
    nothing, then replaces whatever the recorder wrapped around it, so a dry run
    neither saves nor records anything; the routes and the outbox wrap what the
    two bound; with a history, the routes' report after each cycle's delivery
    is recorded around those. (The service manager's hooks are bound after
    all of these.)"""
    hooks: list[contextlib.AbstractContextManager[Any]] = []
    recorder = None
    if settings.history_path and not dry_run:
        recorder = Recorder(settings.history_path, settings.secrets)
        hooks.append(recorder.bound(orvane))
    if dry_run:
        hooks.append(rebinding(orvane, out))
    routes = notifier(orvane, settings, dry_run, out)
    hooks.append(routes.hooks())
    if recorder is not None:
        hooks.append(route_status.reporting(orvane, route_report, recorder))
    return hooks


def hold_outbox(stack: contextlib.ExitStack[Any], path: str, log: Callable[[str, str], None]) -> None:
    """Holds the outbox for the run, before it is read: ``orvane-watch
    outbox`` changes nothing meanwhile, as this run would write its own copy
    back over the change."""
    if not stack.enter_context(holding(path, wait=False)):
        log(f"{PROG}: ", f"waiting for {path}: another orvane-watch, or the outbox command, has it")
        stack.enter_context(holding(path, wait=True))


def notifier(orvane: ModuleType, settings: Settings, dry_run: bool, out: TextIO) -> Notifier:
    """The routes and the outbox: they see the cycle's maps and wrap whichever
    send and save the hooks before them bound. A dry run keeps no outbox and
    prints each route's messages."""
    def log(text: str) -> None:
        write_line("[notify] ", text, settings.secrets)

    # A file written before routes were kept by destination names them: mapped by today's names.
    names = {route.name: route.destination for route in settings.routes}
    outbox = None if dry_run else Outbox(settings.outbox_path, max_age_hours=settings.outbox_max_age, log=log,
                                         names=names, unwritable_said=write_problem(settings.outbox_path) is not None)
    return Notifier(orvane, settings.routes, threshold=settings.threshold, token=settings.bot_token,
                    chat_id=settings.chat_id, outbox=outbox, timeout=settings.notify_timeout, log=log,
                    show=route_printer(out) if dry_run else None, interval_minutes=settings.interval_minutes)


def _saved_burns(orvane: ModuleType, state_path: str) -> int:
    """How many burns the state file holds, as the cycle reads it (0 for none)."""
    try:
        return len(orvane.load_burn_state(state_path))
    except Exception:
        return 0


def run(orvane: ModuleType, settings: Settings, *, once: bool, snapshot: bool, dry_run: bool, out: TextIO,
        env: Mapping[str, str] | None = None) -> int:
    """The exit status: a single cycle's result with ``once``, else 0 when the
    loop ends at the pause file or on SIGTERM. An exception outside the cycles
    the module guards is one line and status 1. ``env`` (default: the
    process's) names systemd's notify socket, if any."""

    def log(prefix: str, text: str) -> None:
        write_line(prefix, text, settings.secrets)

    supervision = Supervision(os.environ if env is None else env)
    common = dict(state_path=settings.state_path, burn_token=settings.bot_token, burn_chat_id=settings.chat_id)
    try:
        with contextlib.ExitStack() as stack:
            stack.enter_context(supervision.sigterm_handled())
            if not dry_run:
                hold_outbox(stack, settings.outbox_path, log)
            if settings.history_path and not dry_run:
                catch_up(settings.history_path, settings.state_path, secrets=settings.secrets)
            for hook in module_hooks(orvane, settings, dry_run, out):
                stack.enter_context(hook)
            # Last, so that its save wrapper holds SIGTERM around the recorder's.
            stack.enter_context(supervision.hooks(orvane))
            if once:
                for warning in start_warnings(settings, dry_run):
                    log(f"{PROG}: warning: ", warning)
                if dry_run:
                    log(f"{PROG}: ", "dry run of one cycle, nothing posted or saved")
                    return int(orvane.run_orvane_once(threshold=settings.threshold, **common))
                # The module sets a baseline without a word; a first --once
                # that printed nothing would look as if it had done nothing.
                first = not _saved_burns(orvane, settings.state_path)
                result = int(orvane.run_orvane_once(threshold=settings.threshold, **common))
                saved = _saved_burns(orvane, settings.state_path) if first else 0
                if saved:
                    log("[burn] ", f"baseline set: {saved} subnet{'s' if saved != 1 else ''} saved in {os.path.abspath(settings.state_path)}; "
                        "from the next cycle on, burns that move are alerted")
                return result
            try:
                if orvane._burn_is_paused(settings.pause_path):  # before anything is posted
                    supervision.ready(f"paused: the pause file {os.path.abspath(settings.pause_path)} is present "
                                      "at start; no cycle runs")
                    sys.stderr.write(PAUSED)
                    return 0
                if snapshot:
                    try:
                        orvane.run_burn_startup_snapshot(**common)
                    except Exception as e:
                        log("[burn] startup error: ", f"{type(e).__name__}: {e}")
                now = datetime.now(timezone.utc)
                for warning in start_warnings(settings, dry_run):
                    log(f"{PROG}: warning: ", warning)
                log("", start_line(settings, now, dry_run))
                supervision.ready(f"watching; first cycle at {first_cycle(settings, now)}")
                orvane.run_burn_poll_loop(threshold=settings.threshold, interval_minutes=settings.interval_minutes,
                                          pause_path=settings.pause_path, **common)
                return 0
            finally:
                supervision.stopping()
    except Terminated:
        log(f"{PROG}: ", "stopped by SIGTERM")
        return 0
    except Exception as e:
        log(f"{PROG}: ", f"{type(e).__name__}: {e}")
        return 1
