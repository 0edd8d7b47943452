"""The web view behaves as the pages expect of the desktop: scripts may open
windows, cookies outlive the program, leaving a page never asks."""

import glob
import http.server
import os
import subprocess
import threading

import pytest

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


def test_without_a_gpu_nothing_is_drawn_with_software_opengl(session):
    if any(os.access(node, os.R_OK | os.W_OK) for node in glob.glob("/dev/dri/renderD*")):
        pytest.skip("this machine has a GPU render node: the engine's composited drawing stays")
    app = start(session)
    session.ferrow.page_do("qvReport('drawn', {w: innerWidth});")
    assert session.ferrow.wait_event("drawn")[0]["w"] > 0
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(app.pid)], capture_output=True,
                         text=True).stdout.split("\n")
    web = [int(line.split()[0]) for line in out if line.split()[1:] == ["WebKitWebProces"]]
    assert web, "the web process runs"
    # The program's own process too: its engine shares the web process's
    # buffers without an OpenGL context.
    for pid in [app.pid, *web]:
        threads = {open(f"/proc/{pid}/task/{task}/comm").read().strip() for task in os.listdir(f"/proc/{pid}/task")}
        # Mesa's software rasteriser draws with threads of its own ("llvmpipe-N")
        # once the engine makes an OpenGL context.
        assert not any(name.startswith("llvmpipe") for name in threads), f"software OpenGL draws: {sorted(threads)}"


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


class RecordingProxy:
    """An HTTP proxy that answers every request itself with an empty page and
    keeps the request lines it was sent."""

    def __init__(self):
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.requestline)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.uri = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def proxy():
    p = RecordingProxy()
    try:
        yield p
    finally:
        p.close()


def desktop_proxy(session, **values):
    """The desktop's proxy settings as GNOME keeps them, in GSettings' key
    file, which this session's programs read."""
    env = dict(session.desktop.env, GSETTINGS_BACKEND="keyfile", XDG_CURRENT_DESKTOP="GNOME")
    for key, value in values.items():
        schema, _, name = key.rpartition(".")
        subprocess.run(["gsettings", "set", "org.gnome.system." + schema, name, value], env=env, check=True,
                       timeout=30)
    return env


@pytest.mark.parametrize("where", ["environment", "desktop"])
def test_the_page_never_goes_through_the_users_proxy_but_outside_addresses_do(session, proxy, where):
    if where == "environment":
        env = dict(session.desktop.env, http_proxy=proxy.uri, HTTP_PROXY=proxy.uri, https_proxy=proxy.uri,
                   all_proxy=proxy.uri, no_proxy="")
    else:
        # Manual, without the loopback addresses GNOME leaves out by default.
        env = desktop_proxy(session, **{"proxy.mode": "'manual'", "proxy.ignore-hosts": "@as []",
                                        "proxy.http.host": "'127.0.0.1'", "proxy.http.port": str(proxy.port),
                                        "proxy.https.host": "'127.0.0.1'", "proxy.https.port": str(proxy.port)})
    session.app.start(env=env)
    session.ferrow.wait_for(r"^GET /_route", timeout=30)
    session.ferrow.page_do("qvReport('loaded', {href: location.href});")
    assert session.ferrow.wait_event("loaded")[0]["href"].startswith("http://127.0.0.1:")

    # An address outside goes where the user's settings send it (asked
    # again until the program has read the settings).
    session.ferrow.page_do("const t = setInterval(() => fetch('http://outside.invalid/probe').catch(() => {}), 500);"
                           "setTimeout(() => clearInterval(t), 30000);")
    wait_until(lambda: any(line.startswith("GET http://outside.invalid/probe ") for line in proxy.seen),
               timeout=30, what="the outside request at the proxy")
    assert not any("127.0.0.1" in line or "localhost" in line for line in proxy.seen), proxy.seen
