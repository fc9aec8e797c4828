"""The ``orvane-watch`` command: flags and subcommand dispatch (``cli``, the
command's entry point), settings and their checks (``settings``), the service
that runs the snapshot and the poll loop (``service``), ``--check``
(``check``), ``--dry-run`` (``dry_run``) and the offline demo (``demo``,
``chat_view``). It drives the module and uses the history and the shared
helpers; nothing but the entry point imports it.
"""
