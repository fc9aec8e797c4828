"""Notification routes: the watcher's alerts, listing notices and (where asked)
the startup snapshot sent to Discord, Slack, ntfy, email, webhooks and every
other service Apprise knows, each route with its own subnets and threshold;
plus the outbox that keeps every message that could not be delivered, to a
route or to the main chat, until a later cycle delivers it. Its modules are
``routes`` (what a route is, its secrets and its masked URL), ``config`` (the
TOML file and the ``--notify`` URLs), ``services`` (Apprise), ``texts``
(route texts cut to a service's limit, listing notices), ``outbox``,
``delivery`` (worker threads with a time-out each) and ``cycle`` (the
rebindings of the module's names that wire all this into a watch cycle). It
uses only the shared helpers and the module.
"""
