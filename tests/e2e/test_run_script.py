"""The README's run command on a machine with no display: scripts/run.sh
starts Quorvel under Xvfb on a session bus of its own, takes a screenshot and
quits, and nothing it started is left running (so `run.sh | tail` returns)."""

import os
import shutil
import subprocess
import time
from pathlib import Path

from harness import BUNDLE, SESSION_MARK, Desktop, Ferrow, describe, end_marked, marked_processes

REPO = Path(__file__).resolve().parents[2]


def test_run_script_without_a_display_ends_everything_it_started(tmp_path):
    desktop = Desktop(tmp_path)  # private HOME and XDG folders; not started
    ferrow = Ferrow(desktop, tmp_path)
    bundle = tmp_path / "build" / "Quorvel.app"
    shutil.copytree(BUNDLE, bundle, symlinks=True)
    env = {**desktop.env, "QUORVEL_BUNDLE": str(bundle)}
    mark = desktop.env[SESSION_MARK]
    try:
        # stdout is a pipe, as with `| tail`: it reaches end of file only once
        # every process that holds it has ended.
        proc = subprocess.run(["bash", str(REPO / "scripts" / "run.sh")], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=180)
        assert proc.returncode == 0, proc.stdout
        assert "Screenshot of the running window" in proc.stdout
        assert (bundle.parent / "quorvel-screenshot.png").stat().st_size > 0
        assert any(line.startswith("GET /_route") for line in ferrow.lines()), "the page was loaded"

        deadline = time.monotonic() + 2
        while marked_processes(SESSION_MARK, mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = marked_processes(SESSION_MARK, mark)
        assert not left, "still running: " + "; ".join(describe(pid) for pid in left)
    finally:
        end_marked(SESSION_MARK, mark)
