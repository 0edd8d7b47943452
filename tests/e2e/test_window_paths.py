"""Paths users take that no other test walks: closing the window as a window
manager does, and the page's alert and prompt."""

from harness import wait_until
from test_navigation import start
from wm_close import close_window


def test_closing_the_window_hides_it_and_remembers_the_route(session):
    app = start(session)
    session.ferrow.page_do("location.hash = '#/videos';")
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$")
    close_window(session.desktop.env["DISPLAY"], session.main_window)
    wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
    assert app.poll() is None, "closing hides, the program stays"
    wait_until(lambda: session.app.defaults().get("lastRoute") == "#/videos", what="the route")

    # Reopening shows the same page, not a new load.
    assert session.app.start().wait(10) == 0
    wait_until(lambda: session.desktop.windows(), what="the window to come back")
    assert len(session.ferrow.page_loads()) == 1


def dialog_of(session):
    return wait_until(lambda: next((w for w in session.desktop.windows() if w != session.main_window), None),
                      what="the dialog")


def test_alert_and_prompt_answer_the_page(session):
    start(session)
    session.ferrow.page_do("setTimeout(() => { alert('Saved'); qvReport('alert', {}); }, 0);")
    session.desktop.keys(dialog_of(session), "Return")
    session.ferrow.wait_event("alert")

    # The default text, what the user typed, an empty answer and a cancel.
    cases = [(["Return"], "draft"), (["ctrl+a", "BackSpace", "Return"], ""), (["Escape"], None)]
    for i, (keys, expected) in enumerate(cases):
        session.ferrow.page_do(f"setTimeout(() => qvReport('prompt{i}', {{v: prompt('Name?', 'draft')}}), 0);")
        dialog = dialog_of(session)
        session.desktop.keys(dialog, *keys)
        assert session.ferrow.wait_event(f"prompt{i}") == [{"v": expected}], keys
        wait_until(lambda: len(session.desktop.windows()) == 1, what="the dialog to close")
