"""python -m bittensor_orvane: the orvane-watch command."""

import sys

from bittensor_orvane.watcher.cli import main

sys.exit(main())
