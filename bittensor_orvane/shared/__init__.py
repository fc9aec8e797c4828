"""What every host part shares: one safe log line per event (``log``), rebinding
the module's names for a block (``hooks``), systemd's notify protocol
(``sd_notify``), settings from files (``env_files``) and the config file
(``config_file``), messages cut into numbered parts (``message_parts``) and
the offline demo's listing (``demo_listing``). It uses only the standard
library and the module; every other host part may use it.
"""
