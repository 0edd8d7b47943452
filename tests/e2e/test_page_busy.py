"""Whether the page holds unsaved work, asked of the real web view."""

import json
import os
import subprocess
from pathlib import Path

from harness import BUNDLE

PROBE = Path(os.environ.get("QUORVEL_BUILD_DIR", BUNDLE.parent)) / "tests" / "webview_probe"


def test_page_is_busy_follows_the_dirty_flag_and_asks_nothing_before_a_server_page(session):
    out = subprocess.run([str(PROBE), str(session.app.bundle)], env=session.desktop.env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    answers = json.loads(out.stdout.strip().splitlines()[-1])
    assert answers == {
        "beforeServerPage": False,
        "pageShown": True,
        "clean": False,
        "dirty": True,
        "dialogWithoutFocus": False,
        "dialogWithFocus": True,
    }
