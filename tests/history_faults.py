"""Faults planted in a history database for the tests of recording."""

import contextlib
import sqlite3


def refuse_burn_rows(path, message):
    """Makes every later record fail inside its transaction, after its look
    and its new subnets are written (a trigger on the burn table); gives the
    function that lifts the refusal."""
    def run(statement):
        with contextlib.closing(sqlite3.connect(path, timeout=1)) as db:
            db.execute(statement)

    run(f"CREATE TRIGGER refuse BEFORE INSERT ON burn BEGIN SELECT RAISE(ABORT, '{message}'); END")
    return lambda: run("DROP TRIGGER refuse")
