"""One build identifier for the program and every part it loads from its
bundle: a module or web process extension of another build is never used,
and a bundle replaced on disk under the running program (a package upgrade,
the updater's swap) gets the restart notice once, whose action starts the new
build."""

import ctypes
import hashlib
import os
import re
import shutil
import time

import pytest

from harness import wait_until
from test_bridge import report_call
from test_menus import activate
from test_navigation import start
from test_recording import toggle
from tray import fake_tray, notices

UPDATED = "Quorvel was updated. Restart it to use the new version."
PREFIX = b"QVBUILDID:"
OTHER_BUILD = hashlib.sha256(b"another build").hexdigest()


def restamp(path, new_id):
    """Gives a part of the bundle another build's identifier, as a part
    built from other sources would carry (every copy of its stamp)."""
    data = path.read_bytes()
    stamps = set(re.findall(re.escape(PREFIX) + rb"[0-9a-f]{64}\0", data))
    assert len(stamps) == 1, (path, stamps)
    path.write_bytes(data.replace(stamps.pop(), PREFIX + new_id.encode() + b"\0"))


def log_of(session):
    return (session.app.logs / "quorvel-0.log").read_text(errors="replace")


def updated_notices(tray):
    return [n for n in notices(tray) if n["summary"] == UPDATED]


def test_modules_and_a_web_extension_of_another_build_are_refused_said_so_and_nothing_crashes(
        request, session, tmp_path):
    lib = session.app.bundle / "Contents" / "lib"
    for part in ("libquorvel-tray.so", "libquorvel-update.so", "libquorvel-recording.so",
                 "web-extensions/libquorvel-webext.so"):
        restamp(lib / part, OTHER_BUILD)
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        app = start(session)
        # The web process got no channel: a desktop call says why at once.
        session.ferrow.page_do(report_call("canUnlock", "{vault: ''}"))
        assert session.ferrow.wait_event("result") == [{"error": UPDATED}]
        wait_until(lambda: "Tray module is from another build" in log_of(session), what="the tray's refusal")
        assert "Web process extension is from another build" in log_of(session)
        # A recording needs the recording module: the start fails with an alert,
        # and nothing reaches the server.
        mark = len(session.ferrow.lines())
        toggle(session)
        session.desktop.find_window("^Could not start recording$", timeout=20)
        assert "Recording module is from another build" in log_of(session)
        assert not any("/api/screen-recordings" in line for line in session.ferrow.lines()[mark:])
        # However many refusals, one notice, whose action is the restart; no tray item.
        note = wait_until(lambda: updated_notices(tray), what="the restart notice")[0]
        assert "default" in note["actions"][0::2], note
        time.sleep(1)
        assert len(updated_notices(tray)) == 1
        assert not tray.calls("RegisterStatusNotifierItem")
        # The page still runs in its web process, and the program answers.
        session.ferrow.page_do("qvReport('alive', {});")
        session.ferrow.wait_event("alive")
        assert app.poll() is None


def replace_files_in_place(bundle, new):
    """As a package upgrade does: every file renamed over its old one."""
    for path in sorted(new.rglob("*")):
        if path.is_file():
            os.replace(path, bundle / path.relative_to(new))


def exchange_folders(bundle, new):
    """As the updater's swap does: one atomic exchange."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, os.fsencode(bundle), at_fdcwd, os.fsencode(new), rename_exchange) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")


def move_folders(bundle, new):
    """As the updater's swap does where the file system has no exchange."""
    bundle.rename(bundle.with_name("Quorvel-old.app"))
    new.rename(bundle)


@pytest.mark.parametrize("replace", [replace_files_in_place, exchange_folders, move_folders],
                         ids=["package upgrade", "exchanged folder", "two moves"])
def test_a_bundle_replaced_while_running_gives_the_restart_notice_once_and_restart_starts_the_new_build(
        request, session, tmp_path, replace):
    bundle = session.app.bundle
    new = tmp_path / "new" / "Quorvel.app"
    shutil.copytree(bundle, new, symlinks=True)
    # The program (libquorvel-app.so) and its parts; the executable that
    # loads it shares C types alone with it and carries no identifier.
    parts = list((new / "Contents" / "lib").rglob("*.so"))
    assert new / "Contents" / "lib" / "libquorvel-app.so" in parts
    for part in parts:
        restamp(part, OTHER_BUILD)
    (new / "Contents" / "build-id").write_text(OTHER_BUILD + "\n")
    with fake_tray(request, session.desktop, tmp_path, "") as tray:
        app = start(session)
        replace(bundle, new)
        note = wait_until(lambda: updated_notices(tray), timeout=10, what="the restart notice")[0]
        assert "default" in note["actions"][0::2], note
        # Later looks at the bundle say nothing more.
        (bundle / "Contents" / "build-id").write_text(OTHER_BUILD + "\n")
        time.sleep(1.5)
        assert len(updated_notices(tray)) == 1
        # The restart quits this program and starts the bundle's new build,
        # whose parts are its own: its page has the bridge, and no notice.
        mark = len(session.ferrow.lines())
        activate(session, "restart")
        app.wait(15)
        session.ferrow.wait_for(r"^GET /_route", after=mark, timeout=30)
        session.ferrow.page_do(report_call("canUnlock", "{vault: ''}"))
        result = session.ferrow.wait_event("result")[0]
        assert result != {"error": UPDATED}, result
        assert len(updated_notices(tray)) == 1
