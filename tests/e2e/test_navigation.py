"""Only the server's pages load inside; the outside world opens outside."""

import os
import signal
import subprocess
import time

from harness import wait_until


def install_https_handler(session):
    """Registers a test program as the desktop's default https handler; it
    writes every address it is given to a file."""
    log = session.desktop.home / "opened.txt"
    handler = session.desktop.home / "handler.sh"
    handler.write_text(f'#!/bin/sh\necho "$1" >> "{log}"\n')
    handler.chmod(0o755)
    apps = session.desktop.home / ".local" / "share" / "applications"
    apps.mkdir(parents=True)
    (apps / "qvtest-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Test browser\n"
        f"Exec={handler} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
    config = session.desktop.home / ".config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/https=qvtest-browser.desktop\n"
        "x-scheme-handler/http=qvtest-browser.desktop\n")
    return lambda: log.read_text().split() if log.exists() else []


def start(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    session.main_window = wait_until(lambda: session.desktop.windows(), what="the window")[0]
    return app


def click_link(href, target=""):
    return (f"const a = document.createElement('a'); a.href = {href!r}; "
            f"{'a.target = ' + repr(target) + '; ' if target else ''}document.body.appendChild(a); a.click();")


def test_outside_links_open_in_the_users_applications_and_never_inside(session):
    opened = install_https_handler(session)
    start(session)
    session.ferrow.page_do(click_link("https://example.invalid/docs"))
    wait_until(lambda: opened() == ["https://example.invalid/docs"], what="the handler")

    # An embedded frame that loads an outside page by itself opens nothing;
    # a file link does nothing at all; the page stays.
    session.ferrow.page_do("""
const f = document.createElement('iframe'); document.body.appendChild(f);
f.contentWindow.location.href = 'https://example.invalid/embedded';
""" + click_link("file:///etc/hostname") + "setTimeout(() => qvReport('still-here', {href: location.href}), 1500);")
    assert session.ferrow.wait_event("still-here")[0]["href"].startswith(session.ferrow.base)
    assert opened() == ["https://example.invalid/docs"]

    # In-memory content navigates inside.
    session.ferrow.page_do(f"""
const html = '<script>fetch("{session.ferrow.base}/_event?name=inside&data=' +
  encodeURIComponent(JSON.stringify('blob')) + '", {{mode: "no-cors"}})<' + '/script>';
location.href = URL.createObjectURL(new Blob([html], {{type: 'text/html'}}));
""")
    session.ferrow.wait_event("inside")
    assert len(session.ferrow.page_loads()) == 1


def test_back_is_offered_only_towards_server_pages(session):
    start(session)
    wait_until(lambda: "GET /_event?name=nav&back=false&forward=false" in session.ferrow.lines(),
               what="the first navigation state")
    session.ferrow.page_do("document.querySelector(\"nav a[href='#/videos']\").click();")
    session.ferrow.wait_for(r"^GET /_event\?name=nav&back=true&forward=false$")


def user_clicks_to_open(session, address):
    """Pages open windows only when the user asks: a real click on a button."""
    session.ferrow.page_do(f"""
const b = document.createElement('button');
b.style.cssText = 'position:fixed;inset:0;z-index:99999';
b.onclick = () => {{ b.remove(); window.open({address!r}); }};
document.body.appendChild(b);
qvReport('button', {{}});
""")
    clicks = getattr(session, "clicks", 0) + 1
    session.clicks = clicks
    session.ferrow.wait_event("button", count=clicks)
    window = session.main_window
    # Near the left edge, where a centred pop-up does not cover the window.
    session.desktop.run(["xdotool", "mousemove", "--window", window, "40", "400", "click", "1"])


def test_pop_ups_open_for_server_pages_only(session):
    opened = install_https_handler(session)
    start(session)
    user_clicks_to_open(session, "/page2")
    wait_until(lambda: len(session.desktop.windows()) == 2, what="the pop-up")
    popup = next(w for w in session.desktop.windows() if w != session.main_window)
    assert "Geometry: 1000x780" in session.desktop.run(["xdotool", "getwindowgeometry", popup]).stdout
    assert session.desktop.run(["xdotool", "getwindowname", popup]).stdout.strip() == "Quorvel"
    session.ferrow.wait_for(r"^GET /page2$")

    user_clicks_to_open(session, "https://example.invalid/elsewhere")
    wait_until(lambda: opened() == ["https://example.invalid/elsewhere"], what="the handler")
    assert len(session.desktop.windows()) == 2


def test_a_confirm_answered_ok_returns_true_to_the_page(session):
    start(session)
    session.ferrow.page_do("setTimeout(() => qvReport('confirm', {v: confirm('Delete it?')}), 0);")
    windows = wait_until(lambda: (lambda w: w if len(w) == 2 else None)(session.desktop.windows()),
                         what="the confirm dialog")
    dialog = next(w for w in windows if w != session.main_window)
    session.desktop.keys(dialog, "Return")
    assert session.ferrow.wait_event("confirm") == [{"v": True}]


def test_the_theme_message_tints_the_title_bar(session):
    start(session)
    window = wait_until(lambda: session.desktop.windows(), what="the window")[0]
    session.ferrow.page_do("window.webkit.messageHandlers.qv.postMessage("
                           "{type: 'theme', bar: {r: 200, g: 30, b: 40}, dark: false});")
    wait_until(lambda: session.desktop.pixel(window, 20, 10) == (200, 30, 40), what="the tinted bar")


def test_a_server_that_comes_up_late_is_shown_without_any_action(session):
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    # Says the server runs at once, but starts it only 3 seconds later.
    launcher.write_text(f"""
started="$(dirname "$0")/late-start"
if [ ! -e "$started" ]; then
  touch "$started"
  (sleep 3; /bin/sh "{real}" "$@" >/dev/null 2>&1) &
fi
exit 0
""")
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route", timeout=40)


def test_a_crashed_web_process_is_replaced_and_the_page_reloaded(session):
    app = start(session)
    children = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(app.pid)],
                              capture_output=True, text=True).stdout.splitlines()
    web = [int(line.split()[0]) for line in children if "WebKitWebProces" in line]
    assert web, children
    for pid in web:
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: len(session.ferrow.page_loads()) == 2, what="the reload")
