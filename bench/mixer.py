"""Mixer benchmark: CPU seconds per audio second for both sides of a
recording at 48 kHz stereo in, against a plain libsoxr program doing the same
mix-down and resampling to 16 kHz.

Runs the two programs alternately and compares the medians. The last line is
`mixer ratio=R goal=1.5`.

    /usr/bin/python3 bench/mixer.py [runs] [audio-seconds]
"""

import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = Path(os.environ.get("QUORVEL_BUILD_DIR", ROOT / "build"))
GOAL = 1.5


def run(program, seconds):
    out = subprocess.run([str(BUILD / "bench" / program), str(seconds)], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[0]), int(out[1])


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    times = {"quorvel": [], "reference": []}
    for _ in range(runs):
        for kind in times:
            cost, size = run(f"mixer_{kind}", seconds)
            times[kind].append(cost)
    for kind, values in times.items():
        print(f"{kind:>10}: median {statistics.median(values) * 1000:.3f} ms CPU per audio second, "
              f"min {min(values) * 1000:.3f}, max {max(values) * 1000:.3f} over {runs} runs")
    ratio = statistics.median(times["quorvel"]) / statistics.median(times["reference"])
    print(f"mixer ratio={ratio:.3f} goal={GOAL}")


if __name__ == "__main__":
    main()
