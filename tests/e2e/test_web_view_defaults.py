"""The web view behaves as the pages expect of the desktop: scripts may open
windows, cookies outlive the program, leaving a page never asks."""

from harness import wait_until
from test_navigation import install_https_handler, start


def test_script_opened_windows_follow_the_pop_up_rules_without_a_click(session):
    opened = install_https_handler(session)
    start(session)
    # No user gesture: after a fetch, and in a timer.
    session.ferrow.page_do("fetch('/_event?name=fetched').then(() => window.open('/page2'));")
    wait_until(lambda: len(session.desktop.windows()) == 2, what="the pop-up")
    session.ferrow.wait_for(r"^GET /page2$")

    session.ferrow.page_do("setTimeout(() => window.open('https://example.invalid/timer'), 10);")
    wait_until(lambda: opened() == ["https://example.invalid/timer"], what="the handler")
    assert len(session.desktop.windows()) == 2, "an outside address opens no pop-up"


def test_a_signed_in_cookie_survives_a_restart(session):
    app = start(session)
    session.ferrow.page_do("document.cookie = 'qvsession=abc123; max-age=86400; path=/';"
                           "qvReport('set', {c: document.cookie});")
    assert "qvsession=abc123" in session.ferrow.wait_event("set")[0]["c"]
    assert session.app.terminate(app) == 0

    mark = len(session.ferrow.lines())
    start(session)
    session.ferrow.wait_for(r"^GET /$", after=mark)
    session.ferrow.page_do("qvReport('cookie', {c: document.cookie});")
    assert "qvsession=abc123" in session.ferrow.wait_event("cookie")[0]["c"]


def test_a_leave_page_question_never_stops_a_reload(session):
    start(session)
    session.ferrow.page_do("""
addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = 'unsaved'; });
const b = document.createElement('button');
b.style.cssText = 'position:fixed;inset:0;z-index:99999';
b.onclick = () => { b.remove(); qvReport('clicked', {}); setTimeout(() => location.reload(), 50); };
document.body.appendChild(b);
qvReport('armed', {});
""")
    session.ferrow.wait_event("armed")
    # A real click: WebKit asks only on pages the user has interacted with.
    session.desktop.run(["xdotool", "mousemove", "--window", session.main_window, "200", "300", "click", "1"])
    session.ferrow.wait_event("clicked")
    wait_until(lambda: len(session.ferrow.page_loads()) == 2, what="the reload")
    assert len(session.desktop.windows()) == 1, "no question was shown"
