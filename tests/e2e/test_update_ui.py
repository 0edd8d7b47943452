"""The update experience end to end: the real program checks a local HTTPS
feed that offers the next build, shows it in the page's banner and installs
it when the page is idle, when the window closes, or after quit.

The feed, the release and the sandbox that trusts the test authority are
the updater tests' own (test_updater.UpdateWorld). The program runs inside
that sandbox, on a private display and session bus.
"""

import json
import select
import signal
import socket
import socketserver
import subprocess
import threading
import time

import pytest

from harness import closed_after_test, wait_until
from test_updater import PUBLISH, UpdateWorld, run, set_info
from tray import fake_tray, notices
from wm_close import close_window

APP_ID = "local.quorvel.Quorvel"
DONE_TEXT = "Quorvel was updated to 9.9."

# Reports every banner state the page is given, before the banner draws it.
WRAP_BANNER = """
if (!window.__qvWrapped) {
  window.__qvWrapped = true;
  const draw = window.__qvBanner;
  window.__qvBanner = (s) => { qvReport('banner', s); draw(s); };
}
qvReport('wrapped', true);
"""

# Waits up to five seconds for a banner, then reports what it says.
DESCRIBE_BANNER = """
(() => {
  let n = 0;
  const t = setInterval(() => {
    const el = document.getElementById('qv-update-banner');
    if (el || ++n > 50) {
      clearInterval(t);
      qvReport('shown', {text: el ? el.textContent : null, hash: location.hash});
    }
  }, 100);
})();
"""

CLICK_DIRTY = "document.getElementById('toggle-dirty').click();"
CLICK_UPDATE_NOW = "document.querySelector('#qv-update-banner button[data-qv=install]').click();"


class Running(UpdateWorld):
    """The update world with a display, a session bus and the program in the sandbox."""

    def __init__(self, root):
        super().__init__(root)
        self.desktop.start()
        self.logs = root / "logs"
        self.logs.mkdir()
        self.apps = []

    def start(self, env=None):
        log = open(self.logs / f"quorvel-{len(self.apps)}.log", "w")
        proc = subprocess.Popen(self.sandboxed([self.app / "Contents" / "bin" / "quorvel"]), env=env or self.desktop.env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.apps.append(proc)
        self.procs.append(proc)
        return proc

    def banners(self, phase=None):
        states = self.ferrow.events("banner")
        return [s for s in states if phase is None or s.get("phase") == phase]

    def wait_banner(self, phase, timeout=90):
        return wait_until(lambda: self.banners(phase), timeout=timeout, what=f"a {phase!r} banner")[0]

    def page_ready(self, after=0):
        """Waits for a page load after line `after`, then for the banner wrapper in it."""
        self.ferrow.wait_for(r"^GET /_route", after=after)
        count = len(self.ferrow.events("wrapped"))
        self.ferrow.page_do(WRAP_BANNER)
        self.ferrow.wait_event("wrapped", count=count + 1)

    def shown_banner(self):
        count = len(self.ferrow.events("shown"))
        self.ferrow.page_do(DESCRIBE_BANNER)
        return self.ferrow.wait_event("shown", count=count + 1)[-1]

    def drawn_banner(self):
        """The banner once there is one: it is drawn when the load has
        finished, which may come after the page's own first requests."""
        return wait_until(lambda: (shown := self.shown_banner())["text"] is not None and shown, what="a banner")

    def defaults(self):
        path = self.desktop.home / ".config" / "quorvel" / "defaults.json"
        try:
            return json.loads(path.read_text())
        except (FileNotFoundError, ValueError):
            return {}

    def diagnostics(self):
        parts = [f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}" for log in sorted(self.logs.glob("*.log"))]
        parts.append("--- requests\n" + "\n".join(self.ferrow.lines()[-40:]))
        parts.append("--- https\n" + (self.log.read_text() if self.log.exists() else ""))
        return "\n".join(parts)

    def close(self):
        super().close()
        self.desktop.stop()


@pytest.fixture
def world(request, tmp_path):
    with closed_after_test(request, Running(tmp_path)) as w:
        yield w


def test_update_now_waits_for_unsaved_changes_then_installs_and_reloads_at_the_route(world):
    world.start()
    world.page_ready()
    world.ferrow.page_do("location.hash = '#/notes';" + CLICK_DIRTY)
    world.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fnotes")

    # The first check, 20 seconds after launch, offers the next build.
    ready = world.wait_banner("ready")
    assert (ready["version"], ready["build"], ready["notes"]) == ("9.9", 2, "Faster unlock")
    assert world.banners()[0]["phase"] == "ready", "no download progress without the menu command"

    # "Update now" while the page holds unsaved changes: "waiting", once.
    world.ferrow.page_do(CLICK_UPDATE_NOW)
    world.wait_banner("waiting")
    time.sleep(7)  # two more ticks of the wait
    assert len(world.banners("waiting")) == 1
    assert not world.banners("install")
    assert world.version_at(world.app) == "1"

    loads = len(world.ferrow.lines())
    world.ferrow.page_do(CLICK_DIRTY)  # saved
    install = world.wait_banner("install", timeout=15)
    assert install["fraction"] == 0.3

    # The page reloads at its route and says what it was updated to.
    world.page_ready(after=loads)
    assert world.drawn_banner() == {"text": DONE_TEXT, "hash": "#/notes"}
    assert world.version_at(world.app) == "2"
    run([PUBLISH, "verify", world.app, world.public_key])
    assert (world.ferrow.config / "new-launches").read_text() == "--restart --no-open\n"
    assert [p.name for p in world.app.parent.iterdir()] == ["Quorvel.app"]


# The page's unsaved-changes marker answers "busy", but only after four
# seconds of a blocked main thread: later than the program waits for an
# answer, and long enough for WebKit to call the web process unresponsive.
SLOW_BUSY = """
const byId = document.getElementById.bind(document);
document.getElementById = (id) => {
  if (id !== 'dirty-flag') return byId(id);
  const end = Date.now() + 4000;
  while (Date.now() < end) {}
  return {hidden: false};
};
window.__qvUntouched = true;
qvReport('slow', true);
"""


def test_update_now_never_installs_over_a_page_that_answers_busy_too_late(world):
    world.start()
    world.page_ready()
    world.ferrow.page_do(SLOW_BUSY)
    world.ferrow.wait_event("slow")
    world.wait_banner("ready")
    loads = len(world.ferrow.page_loads())

    world.ferrow.page_do(CLICK_UPDATE_NOW)
    world.wait_banner("waiting")
    time.sleep(20)  # several ticks, each question answered too late or not at all
    assert not world.banners("install")
    assert world.version_at(world.app) == "1"
    assert len(world.ferrow.page_loads()) == loads, "the page was not reloaded"
    count = len(world.ferrow.events("untouched"))
    world.ferrow.page_do("qvReport('untouched', window.__qvUntouched === true);")
    assert world.ferrow.wait_event("untouched", count=count + 1)[-1] is True


def test_closing_the_window_with_an_update_ready_installs_quietly_and_a_notification_tells(
        request, world, tmp_path):
    # With a tray the window hides; without one it is iconified, which
    # counts as hidden alike.
    with fake_tray(request, world.desktop, tmp_path, "--watcher") as tray:
        closing_installs_quietly(world)
        # Nobody saw the page reload: the desktop tells the news, and
        # activating it shows the window.
        note = wait_until(lambda: notices(tray), what="the notification")[0]
        assert (note["summary"], note["body"]) == ("Quorvel has been updated", "Version 9.9 is installed.")
        assert "default" in note["actions"][0::2], note
        tray.call("InvokeAction", "", str(note["id"]), "default")
        wait_until(lambda: world.desktop.windows(APP_ID), what="the window")


def closing_installs_quietly(world):
    world.start()
    world.page_ready()
    world.wait_banner("ready")
    window = wait_until(lambda: world.desktop.windows(APP_ID), what="the main window")[0]
    close_window(world.desktop.env["DISPLAY"], window)
    wait_until(lambda: not world.desktop.windows(APP_ID), what="the window to hide")
    wait_until(lambda: world.version_at(world.app) == "2", timeout=30, what="the new build in place")
    run([PUBLISH, "verify", world.app, world.public_key])
    assert not world.banners("install") and not world.banners("waiting"), "a quiet wait says nothing"
    assert world.apps[0].poll() is None, "closing only hides the window"


def test_an_update_installed_after_quit_says_done_at_the_next_start(world):
    app = world.start()
    world.page_ready()
    world.wait_banner("ready")
    app.send_signal(signal.SIGTERM)
    app.wait(30)
    assert world.defaults().get("updatedFrom") == "0.1.0"
    wait_until(lambda: world.version_at(world.app) == "2", timeout=30, what="the after-quit swap")

    loads = len(world.ferrow.lines())
    world.start()
    world.ferrow.wait_for(r"^GET /_route", after=loads)
    assert world.drawn_banner()["text"] == DONE_TEXT
    wait_until(lambda: "updatedFrom" not in world.defaults(), what="updatedFrom to be removed")


def check_for_updates_over_dbus(world):
    out = world.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                             "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                             "check-for-updates-menu", "[]", "{}"])
    assert out.returncode == 0, out.stderr


def test_the_menu_command_on_a_current_build_says_it_is_up_to_date(world):
    set_info(world.app, CFBundleVersion="2")
    world.start()
    world.page_ready()
    check_for_updates_over_dbus(world)
    world.desktop.find_window("^Quorvel is up to date$", timeout=30)
    assert any(line.startswith("GET /feed.json?channel=test&from=2 ") for line in world.log.read_text().splitlines())


@pytest.mark.parametrize("request_kind", ["feed", "archive"])
def test_a_quit_during_an_update_request_that_trickles_ends_the_program_at_once(world, request_kind):
    if request_kind == "feed":
        set_info(world.app, QVUpdateURL=f"https://127.0.0.1:{world.port}/trickle.json")
    else:
        feed = json.loads((world.site / "feed.json").read_text())
        feed["url"] = "trickle.zip"
        (world.site / "feed.json").write_text(json.dumps(feed))
    app = world.start()
    world.page_ready()
    check_for_updates_over_dbus(world)
    wait_until(lambda: world.log.exists() and "GET /trickle" in world.log.read_text(),
               timeout=30, what=f"the {request_kind} request")
    time.sleep(1)
    app.send_signal(signal.SIGTERM)
    started = time.monotonic()
    app.wait(timeout=30)
    assert time.monotonic() - started < 5


class TunnelProxy:
    """An HTTP proxy that only tunnels (CONNECT), and keeps the request lines."""

    def __init__(self):
        seen = self.seen = []

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline().decode("latin-1").strip()
                seen.append(line)
                while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                method, target = (line.split() + ["", ""])[:2]
                if method != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 Only tunnels\r\nContent-Length: 0\r\n\r\n")
                    return
                host, port = target.rsplit(":", 1)
                with socket.create_connection((host, int(port)), timeout=30) as upstream:
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.wfile.flush()
                    ends = [self.connection, upstream]
                    while True:
                        ready, _, _ = select.select(ends, [], [], 30)
                        if not ready:
                            return
                        for end in ready:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is self.connection else self.connection).sendall(data)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_the_update_feed_goes_through_the_desktops_proxy(world):
    proxy = TunnelProxy()
    try:
        env = dict(world.desktop.env, GSETTINGS_BACKEND="keyfile", XDG_CURRENT_DESKTOP="GNOME")
        for schema, key, value in [("proxy", "mode", "'manual'"), ("proxy", "ignore-hosts", "@as []"),
                                   ("proxy.https", "host", "'127.0.0.1'"), ("proxy.https", "port", str(proxy.port))]:
            subprocess.run(["gsettings", "set", "org.gnome.system." + schema, key, value], env=env, check=True,
                           timeout=30)
        set_info(world.app, CFBundleVersion="2")
        world.start(env=env)
        world.page_ready()
        check_for_updates_over_dbus(world)
        world.desktop.find_window("^Quorvel is up to date$", timeout=30)
        assert f"CONNECT 127.0.0.1:{world.port} HTTP/1.1" in proxy.seen, proxy.seen
    finally:
        proxy.close()


def memory_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def test_a_feed_that_never_ends_does_not_raise_the_programs_memory(world):
    set_info(world.app, QVUpdateURL=f"https://127.0.0.1:{world.port}/endless.json")
    app = world.start()
    world.page_ready()
    assert open(f"/proc/{app.pid}/comm").read().strip() == "quorvel", "the sandbox runs the program in its place"
    before = memory_kib(app.pid, "VmRSS")
    check_for_updates_over_dbus(world)
    # The check ends, as a failure, while the feed is still sending.
    world.desktop.find_window("^Couldn't check for updates$", timeout=30)
    assert any(line.startswith("GET /endless.json?from=1 ") for line in world.log.read_text().splitlines())
    grown = memory_kib(app.pid, "VmHWM") - before
    assert grown < 64 * 1024, f"the program grew by {grown} KiB while reading the feed"
    assert app.poll() is None
