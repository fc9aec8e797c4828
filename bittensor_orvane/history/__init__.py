"""The burn history: every look of the watcher kept in SQLite (``store``), the
recorder that wraps the module's save (``record``), the ``orvane-watch history``
subcommand (``cli``) and its charts (``chart``). It uses the shared helpers and
the module; the watcher and the status page use it.
"""
