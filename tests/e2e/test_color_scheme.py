"""The window and the page's prefers-color-scheme follow the desktop's colour
scheme (the portal's Settings, read at the start and followed when it
changes) until the page tints the window itself."""

import shutil
import subprocess
import time

import pytest

from harness import closed_after_test, wait_until
from portal import SYSTEM_PYTHON, SettingsPortal, missing, portals
from pulse import PipeWire
from user_recording import RecordingSession

DARK, LIGHT = 1, 2

# Where the header bar's tint shows, as test_navigation.py reads it.
BAR = (20, 10)


@pytest.fixture
def portal(session, tmp_path):
    if shutil.which("gdbus") is None or subprocess.run([SYSTEM_PYTHON, "-c", "import gi"],
                                                       capture_output=True).returncode != 0:
        pytest.skip("the stand-in portal needs gdbus and the system's python3 with python3-gi")
    started = SettingsPortal(session.desktop, tmp_path)
    try:
        yield started
    finally:
        started.stop()


def looks_dark(rgb):
    return sum(rgb) < 3 * 100


def looks_light(rgb):
    return sum(rgb) > 3 * 180


def bar(session, window):
    return session.desktop.pixel(window, *BAR)


def start(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    return wait_until(lambda: session.desktop.windows(), what="the window")[0]


def page_dark(session):
    """What the page's prefers-color-scheme said last."""
    return session.ferrow.wait_event("color-scheme")[-1]["dark"]


def wait_page_dark(session, dark):
    wait_until(lambda: session.ferrow.events("color-scheme") and page_dark(session) == dark,
               what=f"the page to report dark={dark}")


@pytest.mark.parametrize("version", [1, 2], ids=["Read", "ReadOne"])
@pytest.mark.parametrize("scheme", [DARK, LIGHT], ids=["dark", "light"])
def test_the_window_and_the_page_start_in_the_desktops_scheme(session, portal, version, scheme):
    portal.start(color_scheme=scheme, settings_version=version)
    window = start(session)
    # Read as soon as the page is there, not waited for: the window's first
    # frames already have the desktop's scheme.
    assert (looks_dark if scheme == DARK else looks_light)(bar(session, window)), bar(session, window)
    assert session.ferrow.wait_event("color-scheme")[0] == {"dark": scheme == DARK}
    methods = [c["method"] for c in portal.calls() if c["method"].startswith("Settings.")]
    assert methods == (["Settings.ReadOne", "Settings.Read"] if version == 1 else ["Settings.ReadOne"])


def test_a_change_while_running_is_followed_until_the_page_tints_the_window(session, portal):
    portal.start(color_scheme=LIGHT)
    window = start(session)
    wait_page_dark(session, False)
    for scheme in (DARK, LIGHT, DARK):
        portal.set_color_scheme(scheme)
        expected = looks_dark if scheme == DARK else looks_light
        wait_until(lambda: expected(bar(session, window)), what=f"the bar in scheme {scheme}")
        wait_page_dark(session, scheme == DARK)

    session.ferrow.page_do("window.webkit.messageHandlers.qv.postMessage("
                           "{type: 'theme', bar: {r: 200, g: 30, b: 40}, dark: false});")
    wait_until(lambda: bar(session, window) == (200, 30, 40), what="the page's tint")
    wait_page_dark(session, False)
    # The desktop switching again no longer decides: the page's tint holds.
    portal.set_color_scheme(LIGHT)
    portal.set_color_scheme(DARK)
    wait_until(lambda: len([c for c in portal.calls() if c["method"] == "SettingChanged"]) == 5,
               what="the announcements")
    deadline = time.monotonic() + 1.5
    while time.monotonic() < deadline:
        assert bar(session, window) == (200, 30, 40)
        time.sleep(0.1)
    assert page_dark(session) is False


def test_without_the_portals_setting_the_users_gtk_settings_decide(session, portal):
    # The portal is there, but none of its backends knows the setting.
    portal.start(settings_version=2)
    gtk = session.desktop.home / ".config" / "gtk-3.0"
    gtk.mkdir(parents=True)
    (gtk / "settings.ini").write_text("[Settings]\ngtk-application-prefer-dark-theme=false\n")
    window = start(session)
    wait_until(lambda: looks_light(bar(session, window)), what="a light bar")
    wait_page_dark(session, False)


@pytest.fixture
def user_session(request, tmp_path):
    """The program, its server and the real portal as an ordinary user."""
    if missing():
        pytest.skip(f"the real portal needs {', '.join(missing())}")
    with closed_after_test(request, RecordingSession(keep=tmp_path)) as s:
        with closed_after_test(request, PipeWire(s.desktop, tmp_path, pulse=False)) as pw:
            pw.start()
            with portals(request, s.desktop, tmp_path) as start_portal:
                s.start_portal = start_portal
                yield s


def test_the_real_portal_refuses_the_program_its_read_but_its_changes_are_followed(user_session):
    """The portal opens its caller's /proc/PID/root, which the program, not
    dumpable, keeps closed to its own user: the read is refused (1.16 and
    1.20 alike), GNOME's and GTK's settings decide the start (none here: the
    dark default), and the portal's SettingChanged, a signal to everybody,
    is followed."""
    session = user_session
    p = session.start_portal(color_scheme=LIGHT)
    window = start(session)
    wait_page_dark(session, True)
    assert looks_dark(bar(session, window))
    log = (session.app.logs / "quorvel-0.log").read_text(errors="replace")
    assert "Unable to open /proc/" in log, log[-2000:]
    assert p.calls("impl.Settings.Read") == [], "the portal asked its backend for a refused caller"

    p.set_color_scheme(LIGHT)
    wait_until(lambda: looks_light(bar(session, window)), what="the bar to follow the desktop")
    wait_page_dark(session, False)
