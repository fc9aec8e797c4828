"""Takes the README's screenshot of the status page (docs/status-page.png).

Records the history that `orvane-watch serve --demo` serves (three days of the
offline demo's listing), ending at a fixed time, serves it on 127.0.0.1 with
the clock four minutes after the last look, and has headless Chromium take a
screenshot of the overview. Deterministic apart from font rendering.

Needs the web extra and Debian's chromium. Run: python tools/status_screenshot.py [out.png]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
from datetime import UTC, datetime, timedelta

from bittensor_orvane.status.demo import build_demo_history
from bittensor_orvane.status.app import create_app
from bittensor_orvane.status.serving import StatusServer

END = datetime(2025, 3, 17, 12, 0, tzinfo=UTC)
WINDOW = "780,830"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "docs", "status-page.png"))
    chromium = shutil.which("chromium")
    if chromium is None:
        print("status_screenshot: needs Debian's chromium (apt-get install chromium)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as workdir:
        db = os.path.join(workdir, "history.db")
        build_demo_history(db, END)
        app = create_app(db, clock=lambda: END + timedelta(minutes=4))
        server = StatusServer(app, "127.0.0.1", 0)
        thread = threading.Thread(target=server.run, daemon=True)
        thread.start()
        try:
            subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                            f"--window-size={WINDOW}", f"--screenshot={out}", f"http://127.0.0.1:{server.port}/"],
                           check=True, timeout=120, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            server.stop()
            thread.join(10)
    print(f"status page written to {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
