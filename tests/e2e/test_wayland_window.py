"""The app as a Wayland client of a headless compositor: its window is managed
under its app id and its page draws without a GPU."""

import pytest

from harness import APP_ID, closed_after_test, wait_until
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
