"""Runs Quorvel's benchmarks.

    python3 bench/run.py NAME [ARGS...]   runs bench/NAME.py; its last line is
                                          "NAME ratio=R goal=G"
    python3 bench/run.py                  runs every bench/*.py and prints a
                                          table of their last lines

A benchmark is any bench/*.py file (other than this one, fuzz.py and files
whose name starts with "_") that prints that last line when run directly.

    python3 bench/run.py fuzz [ARGS...]   builds and runs the fuzz targets
                                          (bench/fuzz.py --help); never part
                                          of the table

    sudo python3 bench/run.py --debian13 [NAME [ARGS...]]
                                          the same in the Debian 13 root of
                                          scripts/trixie-root.sh
                                          (QUORVEL_TRIXIE_DIR names its
                                          cache): builds there, then runs
                                          bench/run.py [NAME [ARGS...]]
"""

import re
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
LAST = re.compile(r"^(?P<name>\S+) ratio=(?P<ratio>\S+) goal=(?P<goal>\S+)$")


# Scripts here that are not benchmarks: no ratio, and far longer runs.
NOT_BENCHMARKS = {"run", "fuzz"}


def benchmarks():
    return sorted(p.stem for p in HERE.glob("*.py") if p.stem not in NOT_BENCHMARKS and not p.name.startswith("_"))


def run(name, args=()):
    """Runs one benchmark, passing its output through; returns its last line."""
    proc = subprocess.Popen([sys.executable, str(HERE / f"{name}.py"), *args], stdout=subprocess.PIPE,
                            text=True)
    last = ""
    for line in proc.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        if line.strip():
            last = line.strip()
    proc.wait()
    return proc.returncode, last


def debian13(args):
    """Runs this script with `args` in the Debian 13 root, after a build there
    (its build/ is the root's own, kept between runs)."""
    inner = "bash scripts/build.sh >build-bench.log 2>&1 || { tail -n 30 build-bench.log; exit 1; }; " \
            'exec python3 bench/run.py "$@"'
    return subprocess.run(["bash", str(HERE.parent / "scripts" / "trixie-root.sh"), "--run", "bash", "-c", inner,
                           "run.py", *args]).returncode


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--debian13":
        sys.exit(debian13(sys.argv[2:]))
    names = benchmarks()
    if len(sys.argv) > 1 and sys.argv[1] == "fuzz":
        sys.exit(subprocess.run([sys.executable, str(HERE / "fuzz.py"), *sys.argv[2:]]).returncode)
    if len(sys.argv) > 1:
        name = sys.argv[1]
        if name not in names:
            sys.exit(f"unknown benchmark {name!r}; there are: {', '.join(names)}")
        code, last = run(name, sys.argv[2:])
        if code != 0 or not LAST.match(last):
            sys.exit(code or 1)
        return
    rows = []
    for name in names:
        print(f"== {name}", flush=True)
        code, last = run(name)
        match = LAST.match(last)
        if code != 0 or not match or match["name"] != name:
            rows.append((name, "failed", "", ""))
            continue
        ratio, goal = float(match["ratio"]), float(match["goal"])
        rows.append((name, f"{ratio:.4g}", f"{goal:g}", "met" if ratio <= goal else "missed"))
    print()
    print(f"{'benchmark':<18} {'ratio':>8} {'goal':>8}  result")
    for name, ratio, goal, result in rows:
        print(f"{name:<18} {ratio:>8} {goal:>8}  {result}")
    if any(row[1] == "failed" for row in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
