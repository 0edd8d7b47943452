"""Mixer benchmark: CPU seconds per audio second for both sides of a
recording at 48 kHz stereo in, against a plain libsoxr program doing the same
mix-down and resampling to 16 kHz. The two programs run alternately.

    python3 bench/mixer.py [runs] [audio-seconds]
"""

import subprocess
import sys

from _common import BUILD, interleaved, report

GOAL = 1.2


def run(program, seconds):
    out = subprocess.run([str(BUILD / "bench" / program), str(seconds)], check=True, capture_output=True,
                         text=True).stdout.split()
    return float(out[0])


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    quorvel, reference = interleaved(runs, lambda kind: run("mixer_quorvel" if kind == "quorvel" else
                                                            "mixer_reference", seconds))
    report("mixer", quorvel, reference, GOAL, "ms CPU per audio second", 1000, reference="libsoxr")


if __name__ == "__main__":
    main()
