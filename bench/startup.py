"""Start-up benchmark: time from process start to the first server page.

Both programs run in a fresh private desktop (Xvfb, session bus, stand-in
server already running) and load the same page; the clock stops when the
page's script reports its route to the server. Quorvel also runs its launch
script first, as it always does. Prints the median and the spread of each.

    /usr/bin/python3 bench/startup.py [runs]
"""

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import BUNDLE, Session  # noqa: E402

BARE = BUNDLE.parent / "tests" / "bare_webview"


def first_page_seconds(session, argv):
    session.ferrow.wait_for(r"^HEAD /$", timeout=30)  # the server is up before the clock starts
    mark = len(session.ferrow.lines())
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=session.desktop.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    session.app.procs.append(proc)
    session.ferrow.wait_for(r"^GET /_route", after=mark, timeout=60)
    return time.monotonic() - start


def measure(kind, runs):
    times = []
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as root:
            session = Session(Path(root))
            try:
                subprocess.run(["/bin/sh", str(session.app.launcher), "--no-open"], env=session.desktop.env,
                               check=True, capture_output=True)
                argv = [str(session.app.executable)] if kind == "quorvel" else [str(BARE), session.ferrow.base + "/"]
                times.append(first_page_seconds(session, argv))
            finally:
                session.close()
    return times


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    for kind in ("bare WebKitGTK", "quorvel"):
        times = measure("quorvel" if kind == "quorvel" else "bare", runs)
        print(f"{kind:>15}: median {statistics.median(times):.3f} s, "
              f"min {min(times):.3f} s, max {max(times):.3f} s over {runs} runs")


if __name__ == "__main__":
    main()
