"""Builds the libFuzzer targets of tests/fuzz with clang into build-fuzz/,
runs each for a given time and reports executions and crashes.

    python3 bench/run.py fuzz [--seconds 60] [--jobs 1] [TARGET...]

Not a benchmark and not part of CI. Each target starts from seeds made from
the unit tests' fixtures (tests/fuzz/make_seeds.py) plus what earlier runs
kept in build-fuzz/corpus/<target>/. A crash, leak, time-out or running out
of memory leaves its input as LOGS/<target>-crash-<hash> (and so on); each
such input belongs in the matching unit test once fixed. The last line is

    fuzz targets=N executions=E crashes=C
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
TARGETS = ["fuzz_feed", "fuzz_info_plist", "fuzz_server_config", "fuzz_socket_table", "fuzz_defaults",
           "fuzz_seal_manifest", "fuzz_unpack_zip", "fuzz_page_message", "fuzz_url", "fuzz_safe_name"]
STAT = re.compile(r"^stat::number_of_executed_units:\s*(\d+)", re.M)
PROGRESS = re.compile(r"^#(\d+)\s", re.M)


def clang_can_fuzz():
    if not shutil.which("clang++"):
        return False
    probe = subprocess.run(["clang++", "-x", "c++", "-fsanitize=fuzzer,address,undefined", "-o", os.devnull, "-"],
                           input="extern \"C\" int LLVMFuzzerTestOneInput(const char*, unsigned long) "
                                 "{ return 0; }\n", text=True, capture_output=True)
    return probe.returncode == 0


def ensure_clang():
    """Debian's clang and its runtime libraries, installed here because only
    fuzzing needs them."""
    if clang_can_fuzz():
        return
    if os.geteuid() != 0:
        sys.exit("clang with libFuzzer is missing: apt-get install clang libclang-rt-dev")
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
    subprocess.run(["apt-get", "update"], check=True, env=env)
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "clang", "libclang-rt-dev"],
                   check=True, env=env)
    if not clang_can_fuzz():
        sys.exit("clang still cannot build a libFuzzer target")


def build(build_dir, targets):
    env = {**os.environ, "CC": "clang", "CXX": "clang++"}
    if not (build_dir / "CMakeCache.txt").exists():
        args = ["cmake", "-S", str(REPO), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DQUORVEL_FUZZ=ON", "-DQUORVEL_BUILD_TESTS=OFF"]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        if shutil.which("ccache"):
            args += ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
        subprocess.run(args, check=True, env=env)
    subprocess.run(["nice", "-n", "19", "cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 1),
                    "--target", *targets], check=True, env=env)


def start(build_dir, target, seconds, logs):
    seeds = build_dir / "seeds" / target
    corpus = build_dir / "corpus" / target
    corpus.mkdir(parents=True, exist_ok=True)
    log = open(logs / f"{target}.log", "w")
    argv = ["nice", "-n", "19", str(build_dir / "tests" / "fuzz" / target), f"-max_total_time={seconds}",
            "-timeout=20", "-rss_limit_mb=2048", "-max_len=65536", "-print_final_stats=1",
            f"-artifact_prefix={logs}/{target}-", str(corpus), str(seeds)]
    env = {**os.environ, "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1"}
    return subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=logs), log


def result(target, logs, began):
    text = (logs / f"{target}.log").read_text(errors="replace")
    stat = STAT.findall(text)
    progress = PROGRESS.findall(text)
    executions = int(stat[-1]) if stat else (int(progress[-1]) if progress else 0)
    found = sorted(p.name for p in logs.glob(f"{target}-*")
                   if p.stat().st_mtime >= began and re.match(r".*-(crash|leak|timeout|oom|slow-unit)-", p.name))
    return executions, found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("targets", nargs="*", choices=[[], *TARGETS], default=[], metavar="TARGET")
    parser.add_argument("--seconds", type=int, default=60, help="how long each target runs (default 60)")
    parser.add_argument("--jobs", type=int, default=1, choices=[1, 2], help="targets run at once (default 1)")
    parser.add_argument("--build-dir", type=Path, default=REPO / "build-fuzz")
    parser.add_argument("--logs", type=Path, default=None, help="where logs and crash inputs go "
                        "(default BUILD-DIR/logs)")
    parser.add_argument("--no-build", action="store_true", help="use the targets already built")
    args = parser.parse_args()
    targets = args.targets or TARGETS
    build_dir = args.build_dir.resolve()
    logs = (args.logs or build_dir / "logs").resolve()
    logs.mkdir(parents=True, exist_ok=True)

    if not args.no_build:
        ensure_clang()
        build(build_dir, targets)
    subprocess.run([sys.executable, str(REPO / "tests" / "fuzz" / "make_seeds.py"), str(build_dir / "seeds")],
                   check=True)

    rows = []
    queue = list(targets)
    running = []
    while queue or running:
        while queue and len(running) < args.jobs:
            target = queue.pop(0)
            began = time.time()
            proc, log = start(build_dir, target, args.seconds, logs)
            running.append((target, proc, log, began))
            print(f"{target}: running for {args.seconds} s, log {logs / (target + '.log')}", flush=True)
        time.sleep(1)
        for item in list(running):
            target, proc, log, began = item
            if proc.poll() is None:
                continue
            running.remove(item)
            log.close()
            # The target's scratch folder (tests/fuzz/fuzz_util.h); `nice`
            # runs it in its own process, so the pid is the target's.
            for base in ("/dev/shm", os.environ.get("TMPDIR", "/tmp")):
                shutil.rmtree(Path(base) / f"quorvel-fuzz-{proc.pid}", ignore_errors=True)
            executions, found = result(target, logs, began)
            minutes = (time.time() - began) / 60
            rows.append((target, minutes, executions, found, proc.returncode))
            print(f"{target}: {minutes:.1f} min, {executions} executions, exit {proc.returncode}"
                  + "".join(f"\n  found: {logs / name}" for name in found), flush=True)

    print()
    print(f"{'target':<20} {'minutes':>8} {'executions':>12}  crashes")
    for target, minutes, executions, found, _ in sorted(rows):
        print(f"{target:<20} {minutes:>8.1f} {executions:>12}  {len(found)}")
    crashes = sum(len(found) or (code != 0) for *_, found, code in rows)
    print(f"fuzz targets={len(rows)} executions={sum(r[2] for r in rows)} crashes={crashes}")
    sys.exit(1 if crashes else 0)


if __name__ == "__main__":
    main()
