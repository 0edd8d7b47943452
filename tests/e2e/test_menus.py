"""Commands, accelerators, the application's D-Bus actions and the quit flow, in the real bundle."""

import ast
import re
import signal
import subprocess
import time

from harness import APP_ID, _alive, wait_until
from tray import fake_tray
from test_navigation import install_https_handler
from test_updater import set_info

OBJECT_PATH = "/" + APP_ID.replace(".", "/")
ALERT = "^Quorvel has unsaved changes$"

COMMANDS = {
    "about", "check-for-updates-menu", "open-settings", "hide", "quit",
    "new-login", "open-in-browser", "close-window",
    "undo", "redo", "cut", "copy", "paste", "paste-and-match-style", "delete", "select-all",
    "reload-page", "toggle-sidebar", "go-back", "go-forward", "zoom-reset", "zoom-in", "zoom-out",
    "restart-server", "stop-server", "toggle-full-screen",
    "minimize", "zoom", "open-vault", "toggle-recording", "show-videos", "restart", "open-at-login",
}


MENU_TITLES = {
    "Quorvel", "File", "Edit", "View", "Window",
    "About Quorvel", "Settings\u2026", "Open at Login", "Hide Quorvel", "Quit Quorvel",
    "New Login", "Open in Browser", "Close Window",
    "Undo", "Redo", "Cut", "Copy", "Paste", "Paste and Match Style", "Delete", "Select All",
    "Reload", "Show/Hide Menu", "Back", "Forward", "Actual Size", "Zoom In", "Zoom Out",
    "Restart Server", "Stop Server", "Enter Full Screen",
    "Minimize", "Zoom",
}


def start(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    window = wait_until(lambda: session.desktop.windows(), what="the main window")[0]
    return app, window


def actions(session, method, *args):
    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", OBJECT_PATH,
                               "--method", f"org.gtk.Actions.{method}", *args])
    assert out.returncode == 0, out.stderr
    return out.stdout


def activate(session, name):
    actions(session, "Activate", name, "[]", "{}")


def page_value(session, name, expression):
    """What a page expression is worth now, as the page reports it."""
    count = len(session.ferrow.events(name))
    session.ferrow.page_do(f"qvReport({name!r}, {expression});")
    return session.ferrow.wait_event(name, count + 1)[-1]


def go_to_videos(session):
    mark = len(session.ferrow.lines())
    session.ferrow.page_do("document.querySelector(\"nav a[href='#/videos']\").click();")
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$", after=mark)


def test_accelerators_reach_the_commands_through_the_window(session):
    _, window = start(session)
    desktop = session.desktop

    def width_is(expected, what):
        wait_until(lambda: abs(page_value(session, "width", "innerWidth") - expected) <= 1, what=what)

    width = page_value(session, "width", "innerWidth")
    desktop.keys(window, "ctrl+equal")
    width_is(width / 1.1, "zoom in")
    desktop.keys(window, "ctrl+r")
    wait_until(lambda: len(session.ferrow.page_loads()) == 2, what="the reload")
    width_is(width / 1.1, "the zoom kept across the reload")
    desktop.keys(window, "ctrl+minus", "ctrl+minus")
    width_is(width / 0.9, "zoom out")
    desktop.keys(window, "ctrl+0")
    width_is(width, "actual size")

    desktop.keys(window, "ctrl+backslash")
    session.ferrow.wait_for(r"^GET /_event\?name=sidebar&hidden=true$")

    go_to_videos(session)
    mark = len(session.ferrow.lines())
    desktop.keys(window, "ctrl+bracketleft")
    session.ferrow.wait_for(r"^GET /_route\?hash=$", after=mark)

    # Shift makes it a server restart, followed by a reload from the fresh server.
    pid = (session.ferrow.config / "ferrow.pid").read_text()
    desktop.keys(window, "ctrl+shift+r")
    wait_until(lambda: len(session.ferrow.page_loads()) == 3, what="the reload after the restart")
    assert (session.ferrow.config / "ferrow.pid").read_text() != pid


def test_editing_items_reach_the_focused_page_field(session):
    _, window = start(session)
    session.ferrow.page_do("const t = document.createElement('textarea'); t.id = 'field'; "
                           "document.body.prepend(t); t.focus();")
    wait_until(lambda: page_value(session, "focused", "document.activeElement.id") == "field", what="the field")
    session.desktop.type_text(window, "abc")
    field = "document.getElementById('field').value"
    wait_until(lambda: page_value(session, "field", field) == "abc", what="typing")
    # The menu's items act on the focused field...
    activate(session, "select-all")
    activate(session, "cut")
    wait_until(lambda: page_value(session, "field", field) == "", what="cut")
    activate(session, "paste")
    wait_until(lambda: page_value(session, "field", field) == "abc", what="paste")
    # ...and their keys reach the page first, as the page's own handlers expect.
    session.ferrow.page_do("document.getElementById('field').addEventListener('keydown', e => "
                           "qvReport('key', (e.ctrlKey ? 'ctrl+' : '') + e.key)); qvReport('listening');")
    session.ferrow.wait_event("listening")
    session.desktop.keys(window, "ctrl+a", "ctrl+c", "End", "ctrl+v")
    wait_until(lambda: page_value(session, "field", field) == "abcabc", what="copy and paste")
    session.desktop.keys(window, "ctrl+z")
    wait_until(lambda: page_value(session, "field", field) == "abc", what="undo")
    assert [k for k in session.ferrow.events("key") if k.startswith("ctrl+") and k != "ctrl+Control"] == [
        "ctrl+a", "ctrl+c", "ctrl+v", "ctrl+z"]


def test_every_command_is_an_application_action_over_dbus(request, session, tmp_path):
    # With a tray, so that closing hides the window (without one it is iconified).
    with fake_tray(request, session.desktop, tmp_path, "--watcher"):
        every_command_over_dbus(session)


def every_command_over_dbus(session):
    opened = install_https_handler(session)
    app, window = start(session)

    listed = set(ast.literal_eval(actions(session, "List").strip())[0])
    assert COMMANDS <= listed, COMMANDS - listed

    # The menu bar is offered to desktops that show application menus.
    props = session.desktop.run(["xprop", "-id", window, "_GTK_MENUBAR_OBJECT_PATH"]).stdout
    assert f'"{OBJECT_PATH}/menus/menubar"' in props
    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                               f"{OBJECT_PATH}/menus/menubar", "--method", "org.gtk.Menus.Start",
                               str(list(range(32)))]).stdout
    labels = re.findall(r"'label': <'([^']*)'>", out)
    # Without updates configured there is no "Check for Updates…"; the Window
    # menu's item that brings the window back is titled "Quorvel" as well.
    assert sorted(labels) == sorted([*MENU_TITLES, "Quorvel"])

    activate(session, "about")
    about = session.desktop.find_window("^About Quorvel$")
    session.desktop.keys(about, "Escape")

    activate(session, "toggle-sidebar")
    session.ferrow.wait_for(r"^GET /_event\?name=sidebar&hidden=true$")
    activate(session, "open-settings")
    session.ferrow.wait_for(r"^GET /_event\?name=settings$")
    activate(session, "new-login")
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fc%2Flogin%3Fnew%3D1$")
    activate(session, "open-in-browser")
    wait_until(lambda: opened() == [session.ferrow.base + "/#/c/login?new=1"], what="the browser")

    # Restarting the server reloads the page from the fresh one.
    pid = (session.ferrow.config / "ferrow.pid").read_text()
    activate(session, "restart-server")
    wait_until(lambda: len(session.ferrow.page_loads()) == 2, what="the reload after the restart")
    assert (session.ferrow.config / "ferrow.pid").read_text() != pid

    # Closing the window does not quit; the window comes back at its route.
    activate(session, "close-window")
    wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
    time.sleep(0.5)
    assert app.poll() is None
    activate(session, "open-vault")
    wait_until(lambda: session.desktop.windows(), what="the window to come back")
    assert len(session.ferrow.page_loads()) == 2


def make_dirty(session):
    session.ferrow.page_do("document.getElementById('toggle-dirty').click();")
    assert page_value(session, "dirty", "!document.getElementById('dirty-flag').hidden") is True


def test_quit_with_unsaved_changes_asks_and_cancel_keeps_the_app(session):
    app, window = start(session)
    go_to_videos(session)
    make_dirty(session)

    session.desktop.keys(window, "ctrl+q")
    alert = session.desktop.find_window(ALERT)
    session.desktop.keys(alert, "Return")  # Cancel is the default button
    wait_until(lambda: not session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", ALERT]).stdout,
               what="the alert to close")
    time.sleep(0.5)
    assert app.poll() is None
    assert session.desktop.windows()

    # A later quit asks again; "Quit Anyway" ends it with the route remembered.
    activate(session, "quit")
    alert = session.desktop.find_window(ALERT)
    session.desktop.keys(alert, "alt+q")
    assert app.wait(15) == 0
    assert session.app.defaults().get("lastRoute") == "#/videos"


def test_sigterm_takes_the_same_path(session):
    app, window = start(session)
    make_dirty(session)

    app.send_signal(signal.SIGTERM)
    alert = session.desktop.find_window(ALERT)
    session.desktop.keys(alert, "Escape")
    wait_until(lambda: not session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", ALERT]).stdout,
               what="the alert to close")
    time.sleep(0.5)
    assert app.poll() is None

    # With the changes gone, the next SIGTERM ends the app without asking.
    session.ferrow.page_do("document.getElementById('toggle-dirty').click();")
    assert page_value(session, "dirty", "!document.getElementById('dirty-flag').hidden") is False
    assert session.app.terminate(app) == 0


def slow_counted_launch_script(session, delay):
    """Wraps the launch script: each run leaves its arguments in a list, and
    restarts and stops take `delay` seconds longer. Returns the list's reader."""
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    runs = launcher.with_name("runs.log")
    launcher.write_text(f"""echo "$*" >> "{runs}"
case "$1" in --restart|--stop) sleep {delay} ;; esac
exec /bin/sh "{real}" "$@"
""")
    return lambda: runs.read_text().splitlines() if runs.exists() else []


def burst(session, name, count=100):
    """Activates an action `count` times at once, as another program could."""
    senders = [subprocess.Popen(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", OBJECT_PATH,
                                 "--method", "org.gtk.Actions.Activate", name, "[]", "{}"],
                                env=session.desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
               for _ in range(count)]
    for sender in senders:
        sender.wait(30)


def answers_within_a_second(session):
    began = time.monotonic()
    actions(session, "List")
    return time.monotonic() - began < 1


def test_bursts_of_commands_join_the_running_one_and_leave_the_app_answering(session):
    # Any program of the user can send the application's commands, as often
    # as it likes.
    runs = slow_counted_launch_script(session, delay=5)
    start(session)
    loads = len(session.ferrow.page_loads())
    for name, args in (("restart-server", "--restart --no-open"), ("stop-server", "--stop")):
        burst(session, name)
        assert answers_within_a_second(session), f"the application answers right after 100 {name}"
        assert runs().count(args) == 1, runs()
        if name == "restart-server":
            # The one run's answer, a reload from the fresh server, serves every request.
            wait_until(lambda: len(session.ferrow.page_loads()) == loads + 1, what="the reload after the restart")
            time.sleep(1)
            assert len(session.ferrow.page_loads()) == loads + 1
            assert runs().count(args) == 1
    pid = int((session.ferrow.config / "ferrow.pid").read_text())
    wait_until(lambda: not _alive(pid), timeout=20, what="the server to stop")
    assert runs().count("--stop") == 1


def test_a_burst_of_update_checks_leaves_one_alert_of_a_kind(session):
    # Updates on, with a key that no check gets past: every check fails.
    set_info(session.app.bundle, QVUpdateURL="https://127.0.0.1:9/feed.json", QVUpdatePublicKey="not a key")
    start(session)
    burst(session, "check-for-updates-menu")
    assert answers_within_a_second(session)
    time.sleep(2)  # every answer has come by now
    shown = {title: session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", title]).stdout.split()
             for title in ("^Quorvel is up to date$", "^Couldn't check for updates$")}
    assert 1 <= sum(len(windows) for windows in shown.values()) <= 2, shown
    assert all(len(windows) <= 1 for windows in shown.values()), shown
