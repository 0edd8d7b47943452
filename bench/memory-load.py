"""Memory at load: the PSS of the UI, web and network processes together
the moment the first server page has loaded (the page has reported its
route), against a bare WebKitGTK window loading the same page; the same
processes and method as bench/memory.py, without its 2 s wait.

    python3 bench/memory-load.py [PAIRS]
"""

import sys

from memory import run

GOAL = 1.02


def main():
    run("memory-load", GOAL, 0, int(sys.argv[1]) if len(sys.argv) > 1 else 6)


if __name__ == "__main__":
    main()
