"""Idle benchmark: the CPU that Quorvel's own process uses over 60 seconds
with its window hidden and no recording, as a percentage of one core (the
stand-in page's own polling is switched off first). There is no reference
program: the goal is absolute. The last line is
`idle ratio=P goal=0.1`, P in percent of a core.

    /usr/bin/python3 bench/idle.py [seconds]
"""

import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import Session, wait_until  # noqa: E402

GOAL = 0.1
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60
    with tempfile.TemporaryDirectory() as root:
        session = Session(Path(root))
        try:
            app = session.app.start()
            session.ferrow.wait_for(r"^GET /_route\?hash=$", timeout=60)
            window = wait_until(lambda: session.desktop.windows(), what="the main window")[0]
            # The stand-in page polls the server for test commands ten times a
            # second; stop that, or the benchmark measures the page.
            session.ferrow.page_do("window.__qvQuiet = true")
            wait_until(lambda: not list((session.ferrow.config / "ferrow-commands").glob("*.js")),
                       what="the page to take the command")
            session.desktop.run(["xdotool", "windowunmap", "--sync", window])
            time.sleep(5)  # let start-up work settle
            start, begin = cpu_seconds(app.pid), time.monotonic()
            time.sleep(seconds)
            used, elapsed = cpu_seconds(app.pid) - start, time.monotonic() - begin
        finally:
            session.close()
    percent = 100 * used / elapsed
    print(f"quorvel: {used:.3f} CPU s over {elapsed:.1f} s hidden and idle")
    print(f"idle ratio={percent:.3f} goal={GOAL}")


if __name__ == "__main__":
    main()
