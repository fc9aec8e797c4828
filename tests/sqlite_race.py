"""Another connection's work (as another process would do it) slipped in
between two statements of an opening."""

import contextlib
import sqlite3


@contextlib.contextmanager
def meanwhile(at, action):
    """Runs ``action`` as statement number ``at`` of the first connection
    opened inside the block starts (steps within a statement do not count:
    the statement holds its lock then); yields the statements seen and
    whether the action ran."""
    connect, seen, done = sqlite3.connect, [], []

    def step(statement):
        if statement.startswith("--"):
            return
        seen.append(statement)
        if len(seen) == at + 1:
            action()
            done.append(True)

    def traced(*args, **kwargs):
        db = connect(*args, **kwargs)
        if not seen:
            db.set_trace_callback(step)
        return db

    sqlite3.connect = traced
    try:
        yield seen, done
    finally:
        sqlite3.connect = connect
