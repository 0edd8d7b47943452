"""The icon that the page chooses, as the window manager sees it."""

import hashlib

from harness import wait_until

RED_SQUARE = ("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 10 10'>"
              "<rect width='10' height='10' fill='#d00'/></svg>")


def icon_of(session):
    """A digest of the window's _NET_WM_ICON, or None while it has none."""
    windows = session.desktop.windows()
    if not windows:
        return None
    # Raw numbers: xprop draws icons as text art only on a terminal.
    out = session.desktop.run(["xprop", "-id", windows[0], "-f", "_NET_WM_ICON", "32c", " = $0+",
                               "_NET_WM_ICON"]).stdout
    if "_NET_WM_ICON(CARDINAL) = 256, 256" not in out:
        return None
    return hashlib.sha256(out.encode()).hexdigest()


def send_icon(session, svg):
    session.ferrow.page_do(f"window.webkit.messageHandlers.qv.postMessage({{type: 'appIcon', svg: {svg!r}}});")


def start(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    return app, wait_until(lambda: icon_of(session), what="the window's icon")


def test_the_pages_icon_shows_at_once_and_after_a_restart(session):
    app, bundle_icon = start(session)
    send_icon(session, RED_SQUARE)
    page_icon = wait_until(lambda: (lambda i: i if i != bundle_icon else None)(icon_of(session)),
                           what="the page's icon")
    assert session.app.defaults()["appIconSVG"] == RED_SQUARE
    assert session.app.terminate(app) == 0

    app, icon = start(session)
    assert icon == page_icon

    # Malformed artwork is kept but shows the bundle's icon, also after a restart.
    send_icon(session, "<svg")
    wait_until(lambda: icon_of(session) == bundle_icon, what="the bundle's icon")
    assert session.app.defaults()["appIconSVG"] == "<svg"
    assert session.app.terminate(app) == 0
    app, icon = start(session)
    assert icon == bundle_icon

    # An empty text forgets the page's icon.
    send_icon(session, RED_SQUARE)
    wait_until(lambda: icon_of(session) == page_icon, what="the page's icon again")
    send_icon(session, "")
    wait_until(lambda: icon_of(session) == bundle_icon, what="the bundle's icon")
    wait_until(lambda: "appIconSVG" not in session.app.defaults(), what="the stored icon to go")
