"""Shared by the benchmarks: the one interleaving helper, and interleaved
timing of two commands built on it."""

import os
import resource
import statistics
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUORVEL_BUILD_DIR", ROOT / "build"))
BENCH = BUILD / "bench" / "quorvel-bench"
PUBLISH = BUILD / "quorvel-publish"


def _cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


CPU = {}


def interleaved(pairs, measure, kinds=("quorvel", "bare")):
    """Runs measure(kind) for both kinds (Quorvel, then the reference),
    `pairs` times, and returns one list of results per kind.

    Which side goes first alternates from pair to pair: on a busy machine the
    second run of a pair finds warmer caches, or the first one's leftover
    load, and alternating spreads that over both sides alike."""
    results = {kind: [] for kind in kinds}
    for i in range(pairs):
        order = kinds if i % 2 == 0 else kinds[::-1]
        for kind in order:
            results[kind].append(measure(kind))
    return tuple(results[kind] for kind in kinds)


def timed(argv, before=None):
    """Wall-clock seconds of one run; its CPU seconds are added to CPU[argv[0]]."""
    if before:
        before()
    cpu = _cpu()
    start = time.perf_counter()
    subprocess.run([str(a) for a in argv], check=True, stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    CPU[str(argv[0])] = CPU.get(str(argv[0]), 0.0) + _cpu() - cpu
    return elapsed


def compare(name, ours, reference, goal, runs=7, before=None):
    """Runs both commands `runs` times, alternating, after one warm-up each;
    prints the medians and, last, "NAME ratio=R goal=G"."""
    timed(ours, before)
    timed(reference, before)
    CPU.clear()
    mine, theirs = interleaved(runs, lambda kind: timed(ours if kind == "quorvel" else reference, before),
                               kinds=("quorvel", "reference"))
    m, t = statistics.median(mine), statistics.median(theirs)
    # Processor time is the fairer view on a busy machine, where a second
    # thread may wait for a core; shown for information, the ratio is wall time.
    print(f"processor time per run: quorvel {CPU[str(ours[0])] / runs:.3f} s, "
          f"reference {CPU[str(reference[0])] / runs:.3f} s")
    print(f"quorvel:   median {m:.3f} s (min {min(mine):.3f}, max {max(mine):.3f})")
    print(f"reference: median {t:.3f} s (min {min(theirs):.3f}, max {max(theirs):.3f})")
    print(f"{name} ratio={m / t:.3f} goal={goal}")
