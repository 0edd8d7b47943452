"""The tray where the desktop has one, and its stand-ins where it has none:
the StatusNotifier item and its menu, or a notification with a stop button,
the recording indicator in the header bar and a window that closes to the
dock (iconified) in place of hiding."""

import re

from harness import APP_ID, wait_until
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


ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
# What a panel's menu importer asks for.
HOST_PROPERTIES = ["type", "label", "enabled", "visible", "icon-name", "icon-data", "shortcut", "toggle-type",
                   "toggle-state", "children-display"]


def pixel(pixmap, x, y):
    """The (A, R, G, B) of one pixel of an IconPixmap entry [width, height, bytes]."""
    width, _, data = pixmap
    at = (y * width + x) * 4
    return tuple(data[at:at + 4])


def entries(layout):
    """A GetLayout reply's root children as (id, properties)."""
    return [(ident, props) for ident, props, _ in layout[1][2]]


def test_a_host_reads_the_item_and_its_menu_and_hears_of_a_recording_in_place(request, session, pulse, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        start(session)
        name = wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register")[0]["args"][0]
        assert re.fullmatch(r"org\.kde\.StatusNotifierItem-\d+-1", name), name

        props = tray.ask("item", "org.freedesktop.DBus.Properties", "GetAll", "(s)", ITEM)[0]
        assert (props["Id"], props["Title"], props["Category"], props["Status"]) == \
            (APP_ID, "Quorvel", "ApplicationStatus", "Active")
        assert (props["Menu"], props["ItemIsMenu"], props["XAyatanaLabel"]) == ("/MenuBar", False, "")
        assert props["WindowId"] == int(session.main_window)  # the X11 window xdotool found
        # The bundle's icon as pixmaps, ARGB in network byte order: a
        # transparent corner, and the dark blue square inside it.
        assert props["IconName"] == ""
        sizes = [width for width, _, _ in props["IconPixmap"]]
        assert {16, 22, 32, 48, 64} <= set(sizes), sizes
        for width, height, data in props["IconPixmap"]:
            assert width == height and len(data) == width * height * 4
        big = next(p for p in props["IconPixmap"] if p[0] == 64)
        assert pixel(big, 0, 0)[0] == 0
        alpha, red, _, blue = pixel(big, 32, 8)
        assert alpha == 255 and blue > red

        menu = tray.ask("menu", "org.freedesktop.DBus.Properties", "GetAll", "(s)", MENU)[0]
        assert (menu["Version"], menu["Status"], menu["TextDirection"]) == (3, "normal", "ltr")
        assert tray.ask("menu", MENU, "AboutToShow", "(i)", 0) == [False]
        layout = tray.ask("menu", MENU, "GetLayout", "(iias)", 0, -1, HOST_PROPERTIES)
        assert layout[1][1] == {"children-display": "submenu"}
        items = entries(layout)
        labels = [p.get("label") for _, p in items if p.get("type") != "separator"]
        assert labels == ["Open Quorvel", "New Login", "Open in Browser", "Record Entire Screen", "Restart Server",
                          "Open at Login", "Quit Quorvel"]
        assert [p for _, p in items if p.get("type") == "separator"] == [{"type": "separator"}] * 4
        # Only what was asked: the server item's tooltip is not.
        assert all(set(p) <= set(HOST_PROPERTIES) for _, p in items)
        ids = [i for i, _ in items]
        record = next(i for i, p in items if p.get("label") == "Record Entire Screen")
        # The node alone, and one entry's labels by group.
        alone = tray.ask("menu", MENU, "GetLayout", "(iias)", record, 0, ["label"])
        assert alone[1] == [record, {"label": "Record Entire Screen"}, []]
        group = tray.ask("menu", MENU, "GetGroupProperties", "(aias)", [ids[0], record, 9999], ["label"])
        assert group == [[[ids[0], {"label": "Open Quorvel"}], [record, {"label": "Record Entire Screen"}]]]
        # Unknown ids get an error, and the item still answers.
        for method, signature, args in (("Event", "(isvu)", [9999, "clicked", {"variant": ["s", ""]}, 0]),
                                        ("GetLayout", "(iias)", [9999, -1, []]),
                                        ("GetProperty", "(is)", [9999, "label"]),
                                        ("AboutToShow", "(i)", [9999])):
            assert "9999" in tray.ask("menu", MENU, method, signature, *args).get("error", ""), method
        assert tray.ask("menu", MENU, "GetProperty", "(is)", record, "label") == ["Record Entire Screen"]

        tray.ask("menu", MENU, "Event", "(isvu)", record, "clicked", {"variant": ["s", ""]}, 0)
        # The stop item and the label come in place: the same ids, the same
        # revision, no new layout (an open menu does not flicker).
        wait_until(lambda: [u for c in tray.calls("ItemsPropertiesUpdated") for u in c["args"][0]
                            if u[0] == record and u[1].get("label", "").startswith("Stop Recording (")],
                   timeout=30, what="the stop item")
        label = wait_until(lambda: [c["args"][0] for c in tray.calls("XAyatanaNewLabel") if c["args"][0]],
                           what="the label")[0]
        assert label.startswith("\u25CF "), label
        props = tray.ask("item", "org.freedesktop.DBus.Properties", "GetAll", "(s)", ITEM)[0]
        assert props["XAyatanaLabel"].startswith("\u25CF ") and props["XAyatanaLabelGuide"] == "\u25CF 00:00:00"
        assert props["ToolTip"][2:] == ["Quorvel", props["XAyatanaLabel"]]
        after = tray.ask("menu", MENU, "GetLayout", "(iias)", 0, -1, HOST_PROPERTIES)
        assert after[0] == layout[0] and [i for i, _ in entries(after)] == ids
        assert tray.calls("LayoutUpdated") == []

        toggle(session)
        wait_until(lambda: recordings(session) and recordings(session)[0].get("finished"), timeout=30,
                   what="the finish")
        wait_until(lambda: tray.calls("XAyatanaNewLabel")[-1]["args"] == ["", ""], what="the label to go")

        # A left click on the icon brings the hidden window back.
        close_window(session.desktop.env["DISPLAY"], session.main_window)
        wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
        assert tray.ask("item", ITEM, "Activate", "(ii)", 0, 0) == []
        wait_until(lambda: session.desktop.windows() == [session.main_window], what="the window to come back")


def test_a_watcher_that_comes_back_gets_the_item_registered_again(request, session, tmp_path):
    for folder in ("first", "second"):
        (tmp_path / folder).mkdir()
    with fake_tray(request, session.desktop, tmp_path / "first", "--watcher") as tray:
        app = start(session)
        name = wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register")[0]["args"]
    # The panel restarts: the watcher goes, and comes back with a new owner.
    with fake_tray(request, session.desktop, tmp_path / "second", "--watcher") as tray:
        again = wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to register again")
        assert [c["args"] for c in again] == [name]
        assert "'Quit Quorvel'" in tray.call("MenuLabels") and app.poll() is None


def test_a_refused_registration_is_logged_once_with_its_call_and_error(request, session, tmp_path):
    with fake_tray(request, session.desktop, tmp_path, "--watcher", "--refuse-items") as tray:
        app = start(session)
        wait_until(lambda: tray.calls("RegisterStatusNotifierItem"), what="the item to try")
        logged = wait_until(lambda: [line for p in session.app.logs.glob("*.log") for line in p.read_text().splitlines()
                                     if "CALL=RegisterStatusNotifierItem" in line], what="the failure in the log")
        assert len(logged) == 1 and "The panel has no room" in logged[0], logged
        assert app.poll() is None
