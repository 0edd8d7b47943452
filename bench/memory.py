"""Memory: proportional set size (PSS) of the UI, web and network processes
together, 2 s after the first server page loaded, against a bare WebKitGTK
window loading the same page, and against Chromium in app mode where it is
installed (no goal; its ratio is printed before the last line).
(bench/memory-load.py measures the same at once when the page has loaded.)

    python3 bench/memory.py [PAIRS]
"""

import sys
import time

from _common import (descendants, interleaved, pss_kb, reference_kinds, report, report_chromium, session_with_server,
                     start, wait_first_page)

GOAL = 1.02
SETTLE = 2.0


def measure(kind, settle=SETTLE):
    with session_with_server() as session:
        mark = len(session.ferrow.lines())
        proc = start(session, kind)
        wait_first_page(session, after=mark)
        if settle:
            time.sleep(settle)
        # The UI process and the WebKit processes it started (the launch
        # script has exited; the server runs in a session of its own).
        return sum(pss_kb(pid) for pid in descendants(proc.pid))


def run(name, goal, settle, pairs):
    quorvel, bare, *chromium = interleaved(pairs, lambda kind: measure(kind, settle), kinds=reference_kinds())
    report_chromium(quorvel, chromium[0] if chromium else None, "MB", 1 / 1024)
    report(name, quorvel, bare, goal, "MB", 1 / 1024)


def main():
    run("memory", GOAL, SETTLE, int(sys.argv[1]) if len(sys.argv) > 1 else 6)


if __name__ == "__main__":
    main()
