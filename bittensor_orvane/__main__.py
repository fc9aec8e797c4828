"""python -m bittensor_orvane: the orvane-watch command."""

import sys

from bittensor_orvane.watch_cli import main

sys.exit(main())
