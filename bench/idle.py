"""Idle: CPU time of Quorvel's UI, web and network processes over 60 s with
the window hidden, as a share of one core. The ratio line prints that share
itself against the goal of 0.1% (0.001).

    python3 bench/idle.py [SECONDS]
"""

import sys
import time

from _common import cpu_seconds, descendants, session_with_server, start, wait_first_page
from harness import wait_until  # noqa: E402 (found through _common's path)
from wm_close import close_window  # noqa: E402

GOAL = 0.001


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    with session_with_server() as session:
        proc = start(session, "quorvel")
        wait_first_page(session)
        window = wait_until(lambda: session.desktop.windows(), what="the window")[0]
        # The stand-in page polls the server for test scripts ten times a
        # second, which the real page does not: this last script ends that.
        session.ferrow.page_do("qvReport('quiet', {}); window.fetch = () => new Promise(() => {});")
        session.ferrow.wait_event("quiet")
        # Closed as a window manager closes it, which hides it.
        close_window(session.desktop.env["DISPLAY"], window)
        wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
        time.sleep(2)  # let the page settle after the hide
        pids = descendants(proc.pid)
        cpu_before, began = cpu_seconds(pids), time.monotonic()
        time.sleep(seconds)
        share = (cpu_seconds(pids) - cpu_before) / (time.monotonic() - began)
    print(f"quorvel hidden: {share * 100:.3f}% of one core over {seconds:g} s")
    print(f"idle ratio={share:.5f} goal={GOAL}")


if __name__ == "__main__":
    main()
