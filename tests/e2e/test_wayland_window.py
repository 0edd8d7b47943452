"""The app as a Wayland client of a headless compositor: its window is managed
under its app id and its page draws without a GPU; without a tray, closing
the window minimizes it."""

import pytest

from harness import APP_ID, closed_after_test, wait_until
from tray import fake_tray
from wayland import Sway, missing

pytestmark = pytest.mark.skipif(bool(missing()), reason=f"needs {', '.join(missing())}")

MARK = (10, 200, 120)


@pytest.fixture
def sway(request, session, tmp_path):
    with closed_after_test(request, Sway(session.desktop, tmp_path)) as s:
        yield s.start()


def test_the_window_is_a_wayland_client_and_its_page_draws(session, sway, tmp_path):
    env = dict(session.desktop.env, GDK_BACKEND="wayland")
    env.pop("DISPLAY")  # nothing may fall back to X11
    proc = session.app.start(env=env)
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    view = wait_until(lambda: next(iter(sway.views()), None), what="a window at the compositor")
    # The compositor and the portal know the app by this id: the desktop entry's name.
    assert (view.get("shell"), view.get("app_id"), view.get("name")) == ("xdg_shell", APP_ID, "Quorvel")
    session.ferrow.page_do("document.body.style.background = 'rgb(%d, %d, %d)';" % MARK)
    shot = tmp_path / "wayland.png"
    # The page fills most of the window, and the window most of the output.
    wait_until(lambda: sway.share(sway.screenshot(shot), MARK) > 0.3, timeout=20, what="the page in a screenshot")
    assert proc.poll() is None
    log = (session.app.logs / "quorvel-0.log").read_text(errors="replace")
    assert [l for l in log.splitlines() if "CRITICAL" in l or "WARNING" in l and "Gtk" in l] == []


def test_without_a_tray_closing_the_wayland_window_minimizes_it(request, session, sway, tmp_path):
    """The stand-in for a tray that can be checked without a recording (the
    recording itself needs the screen-cast portal here): closing asks the
    compositor to minimize the window, which stays managed, and the rest of
    closing happens as ever."""
    with fake_tray(request, session.desktop, tmp_path, ""):
        # The client's side of the protocol, to see what the window asks for.
        env = dict(session.desktop.env, GDK_BACKEND="wayland", WAYLAND_DEBUG="client")
        env.pop("DISPLAY")
        proc = session.app.start(env=env)
        session.ferrow.wait_for(r"^GET /_route\?hash=$")
        wait_until(lambda: sway.views(), what="a window at the compositor")
        session.ferrow.page_do("location.hash = '#/videos';")
        session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$")
        log = session.app.logs / "quorvel-0.log"
        assert sway.swaymsg(f'[app_id="{APP_ID}"]', "kill")[0]["success"]
        wait_until(lambda: ".set_minimized()" in log.read_text(errors="replace"),
                   what="the window to ask to be minimized")
        # sway has no minimized state: the window stays where it was, in the
        # switcher; hiding it would have taken it away.
        assert [v["app_id"] for v in sway.views()] == [APP_ID]
        wait_until(lambda: session.app.defaults().get("lastRoute") == "#/videos", what="the route")
        assert proc.poll() is None
