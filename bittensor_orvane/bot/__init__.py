"""The Telegram bot (``orvane-watch bot``): people follow subnets from their own
chats. ``store`` (its own database: chats, subscriptions, the outbox),
``follower`` (each new look of the history turned into due messages),
``pacing`` and ``deliverer`` (the outbox drained within Telegram's limits),
``commands`` and ``rights`` (what people say to it), ``texts``, ``settings``,
``service`` and ``cli`` (the process), ``metrics`` and ``demo``. It uses the
history, the shared helpers and the module; nothing imports it but the
command's dispatch.
"""
