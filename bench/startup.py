"""Start-up: process start to the first server page loaded, the stand-in
server already running; Quorvel runs as a user gets it (with its launch
script), against a bare WebKitGTK window loading the same page, and
Chromium in app mode (`chromium --app=URL`, a new profile each run) where it
is installed, whose ratio is printed on the line before the last with the
same goal. The clock stops when the page reports its route to the server.
Also prints the launch script's own time when the server already answers.

    python3 bench/startup.py [PAIRS]
"""

import statistics
import subprocess
import sys

from _common import (interleaved, now, reference_kinds, report, report_chromium, session_with_server, start,
                     wait_first_page)

GOAL = 1.00


def launch_script_seconds(session, runs=10):
    times = []
    for _ in range(runs):
        began = now()
        subprocess.run(["/bin/sh", str(session.app.launcher), "--no-open"], env=session.desktop.env,
                       check=True, capture_output=True)
        times.append(now() - began)
    return statistics.median(times)


def measure(kind):
    with session_with_server() as session:
        mark = len(session.ferrow.lines())
        began = now()
        start(session, kind)
        wait_first_page(session, after=mark)
        return now() - began


def main():
    pairs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    with session_with_server() as session:
        print(f"launch script with the server answering: {launch_script_seconds(session) * 1000:.1f} ms")
    quorvel, bare, *chromium = interleaved(pairs, measure, kinds=reference_kinds())
    report_chromium(quorvel, chromium[0] if chromium else None, "ms", 1000, goal=GOAL)
    report("startup", quorvel, bare, GOAL, "ms", 1000)


if __name__ == "__main__":
    main()
