""""Open at Login": the autostart entry that the checkable action writes and
removes, and the hidden start it asks for, behind the tray or, where the
desktop shows none, iconified."""

import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from harness import APP_ID, wait_until
from pulse import user_folder
from test_menus import actions, activate
from test_updater import set_info
from tray import fake_tray
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)

MENU = "com.canonical.dbusmenu"
ACTION = "open-at-login"


def entry_path(session):
    return Path(session.desktop.env["XDG_CONFIG_HOME"]) / "autostart" / f"{APP_ID}.desktop"


def state(session):
    """The action's state as org.gtk.Actions.Describe gives it."""
    out = actions(session, "Describe", ACTION)
    found = re.search(r"\[<(true|false)>\]", out)
    assert found, out
    return found.group(1) == "true"


def tray_entries(tray):
    layout = tray.ask("menu", MENU, "GetLayout", "(iias)", 0, -1, [])
    return {props.get("label"): (ident, props) for ident, props, _ in layout[1][2] if props.get("label")}


def start_hidden(session):
    app = session.app.start("--hidden")
    # The page loads behind the hidden window.
    session.ferrow.wait_for(r"^GET /_route")
    return app


def test_the_action_writes_a_valid_entry_that_starts_this_copy_hidden_and_removes_it(session):
    entry = entry_path(session)
    # Another copy's entry is shown as off, and is replaced when turned on.
    user_folder(session.desktop, entry.parent.parent)
    user_folder(session.desktop, entry.parent)
    other = ('[Desktop Entry]\nType=Application\nName=Quorvel\nExec="/elsewhere/Quorvel.app/Contents/bin/quorvel" '
             '--hidden\nX-Quorvel-Bundle=/elsewhere/Quorvel.app\n')
    entry.write_text(other)
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    wait_until(lambda: session.desktop.windows(), what="the window")
    assert state(session) is False
    # Turned off, an entry the program did not write for this copy stays.
    actions(session, "SetState", ACTION, "<false>", "{}")
    time.sleep(0.5)
    assert entry.read_text() == other

    activate(session, ACTION)
    wait_until(lambda: state(session), what="the state to follow")
    lines = entry.read_text().splitlines()
    assert f'Exec="{session.app.executable}" --hidden' in lines, lines
    assert f"X-Quorvel-Bundle={session.app.bundle}" in lines, lines
    written = entry.read_text()

    # Off removes it; SetState does what a toggle does.
    actions(session, "SetState", ACTION, "<false>", "{}")
    wait_until(lambda: not entry.exists(), what="the entry to go")
    assert state(session) is False
    actions(session, "SetState", ACTION, "<true>", "{}")
    wait_until(lambda: entry.exists() and state(session), what="the entry again")
    activate(session, ACTION)
    wait_until(lambda: not entry.exists() and state(session) is False, what="the toggle off")

    if not shutil.which("desktop-file-validate"):
        pytest.skip("desktop-file-validate (desktop-file-utils) is not installed: the entry was not validated")
    entry.write_text(written)
    checked = subprocess.run(["desktop-file-validate", str(entry)], capture_output=True, text=True)
    assert checked.returncode == 0 and not checked.stdout.strip(), checked.stdout + checked.stderr


def test_a_hidden_start_shows_no_window_and_the_tray_brings_it_and_toggles_the_entry(request, session, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        app = start_hidden(session)
        wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register")
        time.sleep(1)
        assert session.desktop.windows() == []

        # Another hidden start while it runs does nothing and ends.
        again = session.app.start("--hidden")
        assert again.wait(10) == 0
        assert session.desktop.windows() == [] and app.poll() is None

        entries = tray_entries(tray)
        ident, props = entries["Open at Login"]
        assert (props["toggle-type"], props["toggle-state"]) == ("checkmark", 0)
        # The tray's entry runs the action; its check follows in place.
        tray.ask("menu", MENU, "Event", "(isvu)", ident, "clicked", {"variant": ["s", ""]}, 0)
        wait_until(lambda: entry_path(session).exists(), what="the entry")
        wait_until(lambda: [u for c in tray.calls("ItemsPropertiesUpdated") for u in c["args"][0]
                            if u[0] == ident and u[1].get("toggle-state") == 1], what="the check")
        # The state is read again when the menu opens: an entry removed
        # meanwhile is unchecked.
        entry_path(session).unlink()
        assert tray.ask("menu", MENU, "AboutToShow", "(i)", 0) == [False]
        assert tray_entries(tray)["Open at Login"][1]["toggle-state"] == 0
        assert state(session) is False

        # "Open Quorvel" brings the window with the page already loaded.
        loads = len(session.ferrow.page_loads())
        ident, _ = entries["Open Quorvel"]
        tray.ask("menu", MENU, "Event", "(isvu)", ident, "clicked", {"variant": ["s", ""]}, 0)
        wait_until(lambda: session.desktop.windows(), what="the window")
        assert len(session.ferrow.page_loads()) == loads


def test_a_hidden_start_on_a_desktop_without_a_tray_leaves_the_window_iconified(request, session, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, ""):
        start_hidden(session)
        window = wait_until(lambda: session.desktop.windows(), what="the window in the dock")[0]
        hints = session.desktop.run(["xprop", "-id", window, "WM_HINTS"]).stdout
        assert "Initial state is Iconic State" in hints, hints
        # The next launch hands over to it and ends.
        assert session.app.start().wait(10) == 0
        assert session.desktop.windows() == [window]


def test_the_packages_entry_starts_the_installed_program(session):
    set_info(session.app.bundle, QVUpdatesByPackageManager=True)
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    actions(session, "SetState", ACTION, "<true>", "{}")
    wait_until(lambda: state(session), what="the entry")
    lines = entry_path(session).read_text().splitlines()
    # Its path stays when an upgrade replaces the bundle.
    assert 'Exec="/usr/bin/quorvel" --hidden' in lines and "Icon=quorvel" in lines, lines
