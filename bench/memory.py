"""Memory: proportional set size (PSS) of the UI, web and network processes
together, 2 s after the first server page loaded, against a bare WebKitGTK
window loading the same page, and against Chromium in app mode where it is
installed (no goal; its ratio is printed before the last line).
(bench/memory-load.py measures the same at once when the page has loaded.)

Before the last lines it prints each side's processes (median PSS by
process name) and what Quorvel's UI process holds beyond the bare window's,
mapping by mapping (its libraries, its heap, the rest of its anonymous
memory), from /proc/PID/smaps.

    python3 bench/memory.py [PAIRS]
"""

import collections
import statistics
import sys
import time

from _common import (descendants, interleaved, pss_kb, reference_kinds, report, report_chromium, session_with_server,
                     start, wait_first_page)

GOAL = 1.02
SETTLE = 2.0


# Per side: each round's PSS by process name, and the UI process's by mapping.
PROCESSES = collections.defaultdict(list)
UI_MAPPINGS = collections.defaultdict(list)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_by_mapping(pid):
    """kB of PSS per mapped file (by its name), "[heap]", and "anonymous"
    for the rest that names no file."""
    found = collections.Counter()
    name = "anonymous"
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                fields = line.split()
                if not fields:
                    continue
                if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                    path = fields[5] if len(fields) > 5 else ""
                    name = path.rsplit("/", 1)[-1] if path.startswith("/") else (path or "anonymous")
                elif fields[0] == "Pss:":
                    found[name] += int(fields[1])
    except OSError:
        pass
    return found


def measure(kind, settle=SETTLE):
    with session_with_server() as session:
        mark = len(session.ferrow.lines())
        proc = start(session, kind)
        wait_first_page(session, after=mark)
        if settle:
            time.sleep(settle)
        # The UI process and the WebKit processes it started (the launch
        # script has exited; the server runs in a session of its own).
        pids = descendants(proc.pid)
        sizes = {pid: pss_kb(pid) for pid in pids}
        names = collections.Counter()
        for pid, size in sizes.items():
            names[process_name(pid)] += size
        PROCESSES[kind].append(names)
        UI_MAPPINGS[kind].append(pss_by_mapping(proc.pid))
        return sum(sizes.values())


def median_of(rounds, key):
    return statistics.median(round_.get(key, 0) for round_ in rounds)


def print_processes(kinds):
    print("PSS by process, median MB:")
    for kind in kinds:
        names = sorted({name for round_ in PROCESSES[kind] for name in round_})
        parts = ", ".join(f"{name} {median_of(PROCESSES[kind], name) / 1024:.1f}" for name in names)
        print(f"  {kind:>8}: {parts}")
    ours, theirs = UI_MAPPINGS["quorvel"], UI_MAPPINGS["bare"]
    keys = {key for round_ in ours + theirs for key in round_}
    rows = sorted(((median_of(ours, key) - median_of(theirs, key), key) for key in keys), reverse=True)
    total = median_of([{"all": sum(r.values())} for r in ours], "all") - median_of(
        [{"all": sum(r.values())} for r in theirs], "all")
    print(f"Quorvel's UI process beyond the bare window's, median PSS by mapping (all: {total / 1024:+.2f} MB):")
    for difference, key in rows:
        if abs(difference) >= 100:
            print(f"  {difference / 1024:+7.2f} MB  {key}")


def run(name, goal, settle, pairs):
    kinds = reference_kinds()
    quorvel, bare, *chromium = interleaved(pairs, lambda kind: measure(kind, settle), kinds=kinds)
    print_processes(kinds)
    report_chromium(quorvel, chromium[0] if chromium else None, "MB", 1 / 1024)
    report(name, quorvel, bare, goal, "MB", 1 / 1024)


def main():
    run("memory", GOAL, SETTLE, int(sys.argv[1]) if len(sys.argv) > 1 else 6)


if __name__ == "__main__":
    main()
