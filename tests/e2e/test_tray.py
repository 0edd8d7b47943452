"""The tray where the desktop has one, and its stand-ins where it has none:
the StatusNotifier item and its menu, or a notification with a stop button,
the recording indicator in the header bar and a window that closes to the
dock (iconified) in place of hiding."""

from harness import wait_until
from test_navigation import start
from test_recording import pulse, recordings, toggle  # noqa: F401 (pulse is a fixture)
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)
from tray import button_key, fake_tray, notices
from wm_close import close_window, iconify_requests

RECORDING_RED = (224, 27, 36)
RECORDING_NOTE = "Quorvel is recording the screen"


def red_in_header_bar(session):
    """The share of the header bar's pixels in the recording red."""
    shot = session.desktop.home / "window.png"  # taken as the desktop's user
    session.desktop.run(["import", "-window", session.main_window, str(shot)])
    r, g, b = RECORDING_RED
    out = session.desktop.run(["convert", str(shot), "-crop", "x46+0+0", "+repage", "-alpha", "off", "-fuzz", "8%",
                               "-fill", "black", "+opaque", f"rgb({r},{g},{b})", "-fill", "white", "-opaque",
                               f"rgb({r},{g},{b})", "-format",
                               "%[fx:mean]", "info:"])
    assert out.returncode == 0, out.stderr
    return float(out.stdout.strip())


def test_with_a_tray_the_item_registers_its_menu_records_and_closing_hides(request, session, pulse, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        app = start(session)
        wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register")
        labels = wait_until(lambda: "Quit Quorvel" in tray.call("MenuLabels") and tray.call("MenuLabels"),
                            what="the menu")
        for label in ("Open Quorvel", "Record Entire Screen", "Restart Server", "Quit Quorvel"):
            assert f"'{label}'" in labels
        tray.call("ClickMenu", "", "Record Entire Screen")
        wait_until(lambda: "Stop Recording (" in tray.call("MenuLabels"), timeout=30, what="the recording")
        # The tray shows it: no stand-ins.
        assert tray.calls("Notify") == [] and red_in_header_bar(session) == 0
        toggle(session)
        wait_until(lambda: recordings(session) and recordings(session)[0].get("finished"), timeout=30,
                   what="the finish")
        close_window(session.desktop.env["DISPLAY"], session.main_window)
        wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
        assert app.poll() is None


def test_without_a_tray_a_recording_shows_a_notification_and_the_header_bar_and_closing_iconifies(
        request, session, pulse, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, "") as tray:
        app = start(session)
        toggle(session)
        note = wait_until(lambda: notices(tray), timeout=30, what="the notification")[0]
        assert note["summary"] == RECORDING_NOTE
        wait_until(lambda: red_in_header_bar(session) > 0, what="the header bar's indicator")
        # The notification's button stops the recording, and the indicator goes.
        tray.call("InvokeAction", "", "1", button_key(note, "Stop Recording"))
        wait_until(lambda: recordings(session) and recordings(session)[0].get("finished"), timeout=30,
                   what="the finish")
        wait_until(lambda: red_in_header_bar(session) == 0, what="the indicator to go")
        # A recording ended any other way (here over D-Bus) withdraws its
        # notification itself.
        toggle(session)
        second = wait_until(lambda: [n for n in notices(tray) if n["summary"] == RECORDING_NOTE][1:], timeout=30,
                            what="the next recording's notification")[0]
        toggle(session)
        wait_until(lambda: [second["id"]] in [c["args"] for c in tray.calls("CloseNotification")], timeout=30,
                   what="the notification to be withdrawn")

        session.ferrow.page_do("location.hash = '#/videos';")
        session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$")
        display = session.desktop.env["DISPLAY"]
        asked = iconify_requests(display, lambda: close_window(display, session.main_window))
        assert asked, "closing asks for the window to be iconified"
        # Still mapped, in the dock and the switcher; the rest of closing as ever.
        assert session.desktop.windows() and app.poll() is None
        wait_until(lambda: session.app.defaults().get("lastRoute") == "#/videos", what="the route")


def test_without_its_tray_module_a_desktop_with_a_tray_gets_the_stand_ins(request, session, tmp_path):
    """The indicator comes from a module of the bundle; a copy that lacks it
    starts, and behaves as on a desktop without a tray: no item, and closing
    iconifies, so the window can still be found."""
    (session.app.bundle / "Contents" / "lib" / "libquorvel-tray.so").unlink()
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        app = start(session)
        wait_until(lambda: "Tray module not loaded" in "".join(p.read_text() for p in session.app.logs.glob("*.log")),
                   what="the missing module in the log")
        display = session.desktop.env["DISPLAY"]
        asked = iconify_requests(display, lambda: close_window(display, session.main_window))
        assert asked, "closing asks for the window to be iconified"
        assert tray.calls("RegisterStatusNotifierItem") == [] and app.poll() is None


def test_a_tray_that_goes_while_the_window_is_hidden_brings_the_window_back_iconified(request, session, tmp_path):
    """The tray was the way back to a hidden window: once it goes, the
    window is in the dock and the window switcher again, iconified."""
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        app = start(session)
        wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register")
        close_window(session.desktop.env["DISPLAY"], session.main_window)
        wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
        tray.call("LoseHost")
        wait_until(lambda: session.desktop.windows() == [session.main_window], what="the window to come back")
        hints = session.desktop.run(["xprop", "-id", session.main_window, "WM_HINTS"]).stdout
        assert "Initial state is Iconic State" in hints, hints
        # Closing it now iconifies: there is still no tray.
        display = session.desktop.env["DISPLAY"]
        asked = iconify_requests(display, lambda: close_window(display, session.main_window))
        assert asked and app.poll() is None
