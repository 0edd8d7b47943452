"""A copy run from its folder makes itself known to the desktop: its own
desktop entry in the user's applications folder, pointing at this copy,
which also hands it quorvel: links. Never over an entry that is not a copy's
(the user's own), nor over the entry of another copy that is still there;
the entry of a copy that has gone is taken over."""

import time

import pytest

from harness import APP_ID, wait_until
from test_navigation import start

MINE = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/opt/mine/run %u\n"


def copy_entry(bundle):
    return f"[Desktop Entry]\nType=Application\nName=Quorvel\nExec={bundle}/Contents/bin/quorvel %u\n" \
           f"X-Quorvel-Bundle={bundle}\n"


def other_copy(tmp_path):
    program = tmp_path / "other" / "Quorvel.app" / "Contents" / "bin" / "quorvel"
    program.parent.mkdir(parents=True)
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    return program.parents[2]


# What the applications folder holds before the start, and whether the copy
# puts its own entry there.
CASES = {
    "nothing": (lambda tmp_path: None, True),
    "the user's own entry": (lambda tmp_path: MINE, False),
    "the entry of another copy that is there": (lambda tmp_path: copy_entry(other_copy(tmp_path)), False),
    "the entry of a copy that has gone": (lambda tmp_path: copy_entry(tmp_path / "gone" / "Quorvel.app"), True),
}


@pytest.mark.parametrize("case", CASES)
def test_a_copy_run_from_its_folder_installs_its_own_desktop_entry_where_no_other_one_is(
        session, tmp_path, case):
    before, installs = CASES[case]
    entry = session.desktop.home / ".local" / "share" / "applications" / f"{APP_ID}.desktop"
    text = before(tmp_path)
    if text is not None:
        entry.parent.mkdir(parents=True, exist_ok=True)
        entry.write_text(text)
    start(session)
    if not installs:
        # The entry is looked at once the window has its page.
        time.sleep(3)
        assert entry.read_text() == text
        return
    mine = f"X-Quorvel-Bundle={session.app.bundle}\n"
    wait_until(lambda: entry.exists() and mine in entry.read_text(), what="the copy's desktop entry")
    lines = entry.read_text().splitlines()
    assert f'Exec="{session.app.executable}" %u' in lines, lines
    assert "MimeType=x-scheme-handler/quorvel;" in lines and f"StartupWMClass={APP_ID}" in lines, lines
    # The desktop hands the copy its links.
    out = session.desktop.run(["gio", "mime", "x-scheme-handler/quorvel"])
    assert f"{APP_ID}.desktop" in out.stdout, out.stdout + out.stderr
