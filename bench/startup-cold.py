"""First start of the day: process start to the first server page with the
server NOT running, so Quorvel's launch script starts it, as a user's first
start of a session does. Each round is a fresh private desktop with a
configuration folder and a port of its own: no server answers there before
the start (checked).

The reference is the longer of
  - the launch script alone: its start to the server's first answer (the
    script is run, then the port polled until GET / answers), and
  - the bare WebKitGTK window's start with the server already answering
    (bench/startup.py's reference),
since Quorvel runs the script while it builds its window: at best its cold
start is the slower of the two. Quorvel runs with --verbose; its start steps
(the "Start-up:" records, MS= since main) are printed per round and as
medians, with the time from the process's start to main, so the slow step
shows.

    python3 bench/startup-cold.py [ROUNDS]
"""

import re
import statistics
import subprocess
import sys

from _common import interleaved, now, private_session, server_answers, session_with_server, start, wait_first_page
from harness import wait_until  # noqa: E402 (found through _common's path)

GOAL = 1.05
STEP = re.compile(r"Start-up: .*\(STEP=(?P<step>.*), MS=(?P<ms>[0-9.]+), MONOTONIC_US=(?P<us>[0-9]+)\)$")


def start_steps(log, began):
    """The start steps of one --verbose run: (step, ms since main), with the
    process's start to main first."""
    steps = []
    for line in log.read_text(errors="replace").splitlines():
        match = STEP.search(line)
        if not match:
            continue
        if not steps:
            steps.append(("process start to main", int(match["us"]) / 1000 - began * 1000))
        steps.append((match["step"], float(match["ms"])))
    return steps


def measure_quorvel(steps):
    with private_session(server=False) as session:
        mark = len(session.ferrow.lines())
        began = now()
        session.app.start("--verbose")
        wait_first_page(session, after=mark)
        elapsed = now() - began
        log = session.app.logs / "quorvel-0.log"
        # The page may report its route before the load's own record is out.
        try:
            wait_until(lambda: "Start-up: first page loaded" in log.read_text(errors="replace"), timeout=5,
                       what="the first page's start step")
        except AssertionError:
            pass
        steps.append(start_steps(log, began))
        return elapsed


def measure_launch_script():
    with private_session(server=False) as session:
        began = now()
        subprocess.run(["/bin/sh", str(session.app.launcher), "--no-open"], env=session.desktop.env,
                       check=True, capture_output=True, timeout=60)
        wait_until(lambda: server_answers(session), timeout=60, interval=0.002, what="the server's first answer")
        return now() - began


def measure_bare():
    with session_with_server() as session:
        mark = len(session.ferrow.lines())
        began = now()
        start(session, "bare")
        wait_first_page(session, after=mark)
        return now() - began


def print_steps(rounds):
    print("start steps of Quorvel, ms (the first since the process's start, the others since main):")
    for i, steps in enumerate(rounds):
        print(f"  round {i + 1}: " + ", ".join(f"{name} {ms:.1f}" for name, ms in steps))
    names = list(dict.fromkeys(name for steps in rounds for name, _ in steps))
    print("  median per step:")
    for name in names:
        values = [ms for steps in rounds for step, ms in steps if step == name]
        print(f"    {statistics.median(values):8.1f} ms  {name} ({len(values)} of {len(rounds)} rounds)")


def describe(label, values):
    return (f"{label:>14}: median {statistics.median(values) * 1000:.1f} ms, min {min(values) * 1000:.1f}, "
            f"max {max(values) * 1000:.1f} over {len(values)}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 8
    steps = []
    measures = {"quorvel": lambda: measure_quorvel(steps), "launch script": measure_launch_script,
                "bare": measure_bare}
    quorvel, script, bare = interleaved(rounds, lambda kind: measures[kind](), kinds=tuple(measures))
    print_steps(steps)
    print(describe("quorvel", quorvel))
    print(describe("launch script", script))
    print(describe("bare", bare))
    reference = max(statistics.median(script), statistics.median(bare))
    print(f"startup-cold ratio={statistics.median(quorvel) / reference:.3f} goal={GOAL}")


if __name__ == "__main__":
    main()
