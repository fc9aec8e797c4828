"""The status page of the burn history: the HTTP server (``server``), the data
read from the history (``data``), the HTML and JSON pages (``pages``, with
``templates/`` and ``static/``), the SVG drawings (``svg``), the demo history
(``demo``) and the ``orvane-watch serve`` subcommand (``cli``). It uses the
history and the shared helpers; nothing but the command's entry point imports
it.
"""
