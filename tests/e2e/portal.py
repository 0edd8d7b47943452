"""The real desktop portal on a test's private session bus, with a ScreenCast
backend of the tests' own (fake_portal.py) that hands over a PipeWire test
pattern instead of asking anybody which monitor to share.

    pw = PipeWire(desktop, root, pulse=False).start()
    portal = ScreenCastPortal(desktop, root).start(cursor_modes=1)
    portal.calls("SelectSources")   # what the backend was asked
    portal.close_sessions()          # the user stopped sharing
    portal.new_stream()              # the next cast hands over a new node

The frontend finds our backend through a .portal file in the folder named by
XDG_DESKTOP_PORTAL_DIR. The portal 1.16 (Debian 12) picks it because its UseIn
matches XDG_CURRENT_DESKTOP (UseIn can go once Debian 12 is no longer
supported). Newer portals (1.20 in Debian 13) pick backends
through a portals.conf, and through UseIn only as a deprecated fallback: the
folder also holds a qvfake-portals.conf that prefers ours. With
XDG_DESKTOP_PORTAL_DIR set, 1.20 looks for that file in this folder only, not
in the user's XDG config (its log says which files it tried). It reads the
backend's properties once, when it starts: the backend owns its name first,
and behaviour that shows in properties (the version, the cursor modes) is
given to start(). The frontend starts the document portal, which mounts a
FUSE folder at $XDG_RUNTIME_DIR/doc; stop() (and Desktop.stop) unmounts it.

Everything here runs as the desktop's user (services.UserDesktop's, or the
tests' own), as a session's portal does: the frontend identifies its caller
by the caller's /proc entries, which differs for root. The portal's folder
lies in the desktop's own root, which that user may enter.
"""

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import _kill_group, unmount_document_portal, wait_until
from pulse import PipeWire, spawn, user_folder

HERE = Path(__file__).resolve().parent
FRONTEND = "/usr/libexec/xdg-desktop-portal"
# The backend and the client need python3-gi, which only the system Python has.
SYSTEM_PYTHON = "/usr/bin/python3"
DESKTOP_NAME = "qvfake"
BACKEND_NAME = "org.freedesktop.impl.portal.desktop.qvfake"
PORTAL_FILE = f"""\
[portal]
DBusName={BACKEND_NAME}
Interfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.Settings;
UseIn={DESKTOP_NAME}
"""
# Read by newer portals (1.20), which choose through these files
# (<desktop>-portals.conf first) and not through UseIn.
PORTALS_CONF = f"""\
[preferred]
default={DESKTOP_NAME}
org.freedesktop.impl.portal.ScreenCast={DESKTOP_NAME}
org.freedesktop.impl.portal.Settings={DESKTOP_NAME}
"""
FEED_NAME = "qvfeed"
FEED_SIZE = (320, 240)


def missing():
    """What this machine lacks to run the portal tests: empty when nothing."""
    lacks = PipeWire.missing()
    lacks += [p for p in ("gst-launch-1.0", "gst-inspect-1.0", "pw-dump", "gdbus") if not shutil.which(p)]
    if not os.access(FRONTEND, os.X_OK):
        lacks.append(FRONTEND)
    if subprocess.run([SYSTEM_PYTHON, "-c", "import gi"], capture_output=True).returncode != 0:
        lacks.append("python3-gi")
    # `gst-inspect-1.0 --exists pipewiresrc` says no although it is there.
    elif shutil.which("gst-inspect-1.0") and subprocess.run(
            ["gst-inspect-1.0", "pipewiresrc"], capture_output=True).returncode != 0:
        lacks.append("gstreamer1.0-pipewire")
    return lacks


def pipewire_node(desktop, name):
    """The id of the PipeWire node called `name`, or None."""
    out = desktop.run(["pw-dump"])
    try:
        objects = json.loads(out.stdout or "[]")
    except ValueError:
        return None
    for o in objects:
        props = (o.get("info") or {}).get("props") or {}
        if o.get("type", "").endswith(":Node") and props.get("node.name") == name:
            return o["id"]
    return None


class ScreenCastPortal:
    def __init__(self, desktop, root: Path):
        self.desktop = desktop
        # The folder passed in may be closed to the desktop's user.
        self.root = user_folder(desktop, Path(tempfile.mkdtemp(prefix="portal-", dir=desktop.root)))
        self.config_path = self.root / "config.json"
        self.log_path = self.root / "calls.jsonl"
        self.feed = self.backend = self.frontend = None
        self.node = None
        self.streams = 0
        self.size, self.pattern = FEED_SIZE, ()
        self.backend_name = BACKEND_NAME
        self.clients = []

    def _spawn(self, argv, log, env=None):
        return spawn(self.desktop, argv, env=env or self.desktop.env, stdout=open(self.root / log, "w"),
                     stderr=subprocess.STDOUT)

    def start(self, stand_in_frontend=False, size=FEED_SIZE, pattern=(), **behaviour):
        """Starts the test pattern, the backend and the portal. With
        stand_in_frontend the fake is the portal itself (for a version
        below 4, which the real portal never reports). `pattern` holds
        videotestsrc's settings of the picture (the colour bars when empty)."""
        # A live test pattern as a PipeWire video source, as a compositor's
        # screen cast stream is. A plain format: one the consumer need not
        # convert from, or the link never negotiates.
        self.size, self.pattern = size, pattern
        self.new_stream()
        self.configure(**behaviour)
        if stand_in_frontend:
            self.backend_name = "org.freedesktop.portal.Desktop"
            self.backend = self._spawn([SYSTEM_PYTHON, str(HERE / "fake_portal.py"), "--frontend",
                                        self.backend_name, str(self.config_path), str(self.log_path)], "backend.log")
            # Asked before the fake owns the name, the bus would start the
            # real portal for it, which then keeps the name: wait for the
            # owner without a call that activates.
            wait_until(lambda: self._owner_pid(self.backend_name) == self.backend.pid,
                       what="the stand-in portal's name")
            wait_until(lambda: self.property("AvailableSourceTypes") is not None, what="the stand-in portal")
            return self
        user_folder(self.desktop, self.root / "portals")
        (self.root / "portals" / f"{DESKTOP_NAME}.portal").write_text(PORTAL_FILE)
        (self.root / "portals" / f"{DESKTOP_NAME}-portals.conf").write_text(PORTALS_CONF)
        self.backend = self._spawn([SYSTEM_PYTHON, str(HERE / "fake_portal.py"), BACKEND_NAME,
                                    str(self.config_path), str(self.log_path)], "backend.log")
        wait_until(lambda: self._get(BACKEND_NAME, "org.freedesktop.impl.portal.ScreenCast", "version"),
                   what="the fake backend")
        env = dict(self.desktop.env, XDG_DESKTOP_PORTAL_DIR=str(self.root / "portals"),
                   XDG_CURRENT_DESKTOP=DESKTOP_NAME)
        self.frontend = self._spawn([FRONTEND, "-r", "-v"], "frontend.log", env=env)
        wait_until(lambda: self.property("AvailableSourceTypes") is not None, what="the portal's ScreenCast")
        # A portal that reads portals.conf chose our backend through it, not
        # through the fallback that a wrong file would leave it.
        assert "UseIn" not in (self.root / "frontend.log").read_text(errors="replace"), self.diagnostics()
        return self

    def new_stream(self):
        """Replaces the shared stream with a new node, as a compositor makes
        a new stream for every cast; the next Start hands it over."""
        _kill_group(self.feed)
        self.streams += 1
        name = f"{FEED_NAME}{self.streams}"
        w, h = self.size
        self.feed = self._spawn(
            ["gst-launch-1.0", "videotestsrc", "is-live=true", *self.pattern, "!",
             f"video/x-raw,format=BGRx,width={w},height={h},framerate=30/1", "!",
             "pipewiresink", f"client-name={name}", "stream-properties=p,media.class=Video/Source",
             # A provider that drives its own graph, as a compositor's cast is.
             "mode=provide"],
            f"feed-{self.streams}.log")
        self.node = wait_until(lambda: pipewire_node(self.desktop, name), what="the test pattern's node")
        self.configure(node=self.node, size=list(self.size))
        return self.node

    def _owner_pid(self, name):
        """The process that owns a bus name, or None; never starts one."""
        out = self.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", name])
        return int(out.stdout.strip().strip("(),").split()[-1]) if out.returncode == 0 else None

    def _get(self, dest, iface, name):
        out = self.desktop.run(["gdbus", "call", "--session", "--dest", dest, "--object-path",
                                "/org/freedesktop/portal/desktop", "--method",
                                "org.freedesktop.DBus.Properties.Get", iface, name])
        return out.stdout.strip() if out.returncode == 0 else None

    def property(self, name):
        """A property of the portal's ScreenCast as the application sees it:
        an int, or None when it does not read."""
        text = self._get("org.freedesktop.portal.Desktop", "org.freedesktop.portal.ScreenCast", name)
        return int(text.split()[-1].rstrip(">,)")) if text else None

    def configure(self, **behaviour):
        """Changes what the backend does at its next call."""
        config = json.loads(self.config_path.read_text()) if self.config_path.exists() else {}
        config.update(behaviour)
        tmp = self.config_path.with_suffix(".tmp")
        tmp.write_text(json.dumps(config))
        tmp.replace(self.config_path)

    def calls(self, method=None):
        """What the backend was asked, oldest first: dicts with "method" and
        "options" (and "app_id")."""
        try:
            lines = self.log_path.read_text().splitlines()
        except FileNotFoundError:
            return []
        found = [json.loads(l) for l in lines if l.strip()]
        return [c for c in found if method is None or c["method"] == method]

    def close_sessions(self):
        """Closes every open session from the backend's side."""
        out = self.desktop.run(["gdbus", "call", "--session", "--dest", self.backend_name, "--object-path",
                                "/local/quorvel/FakePortal", "--method", "local.quorvel.FakePortal.CloseSessions"])
        assert out.returncode == 0, out.stderr
        return int(out.stdout.strip().strip("(),").split()[-1])

    def set_color_scheme(self, value):
        """The desktop's colour scheme becomes `value`, announced through
        Settings' SettingChanged (the backend's, which the real portal passes
        on, or the stand-in portal's own)."""
        self.configure(color_scheme=value)
        out = self.desktop.run(["gdbus", "call", "--session", "--dest", self.backend_name, "--object-path",
                                "/local/quorvel/FakePortal", "--method",
                                "local.quorvel.FakePortal.AnnounceColorScheme"])
        assert out.returncode == 0, out.stderr

    def end_stream(self):
        """The stream's node goes away, as when the shared monitor is unplugged."""
        _kill_group(self.feed)

    def client(self, *args, timeout=90):
        """Runs portal_client.py (a stand-in application) and returns what it printed."""
        out = self.desktop.run([SYSTEM_PYTHON, str(HERE / "portal_client.py"), *args], timeout=timeout)
        assert out.returncode == 0 and out.stdout.strip(), out.stderr[-2000:]
        return json.loads(out.stdout)

    def spawn_client(self, *args):
        """Starts portal_client.py in the background; read its answer with
        json.loads(proc.communicate()[0])."""
        proc = spawn(self.desktop, [SYSTEM_PYTHON, str(HERE / "portal_client.py"), *args],
                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.clients.append(proc)  # with its recorder, ended by stop()
        return proc

    def diagnostics(self):
        return "\n".join(f"--- portal {p.name}\n{p.read_text(errors='replace')[-2000:]}"
                         for p in sorted(self.root.glob("*.log")))

    def stop(self):
        for proc in (*self.clients, self.frontend, self.backend, self.feed):
            _kill_group(proc)
        unmount_document_portal(Path(self.desktop.env["XDG_RUNTIME_DIR"]))

    close = stop


class SettingsPortal(ScreenCastPortal):
    """The stand-in portal for its Settings alone (fake_portal.py --frontend,
    no stream): the desktop's colour scheme as CONFIG's color_scheme says.

        portal = SettingsPortal(desktop, root).start(color_scheme=1)
        portal.set_color_scheme(2)   # the user switches: SettingChanged
    """

    def start(self, **behaviour):
        self.configure(**behaviour)
        self.backend_name = "org.freedesktop.portal.Desktop"
        self.backend = self._spawn([SYSTEM_PYTHON, str(HERE / "fake_portal.py"), "--frontend", self.backend_name,
                                    str(self.config_path), str(self.log_path)], "backend.log")
        # Without a call that activates: the bus would start the real portal.
        wait_until(lambda: self._owner_pid(self.backend_name) == self.backend.pid, what="the stand-in portal's name")
        return self


@contextlib.contextmanager
def portals(request, desktop, root):
    """Answers `start(**behaviour)`, which starts a ScreenCastPortal with its
    backend behaving as told; every portal started is stopped at the end, its
    diagnostics printed first when the test failed."""
    started = []

    def start(**behaviour):
        started.append(ScreenCastPortal(desktop, root))
        return started[-1].start(**behaviour)

    try:
        yield start
    finally:
        report = getattr(request.node, "report_call", None)
        for p in started:
            if report is not None and report.failed:
                print(p.diagnostics())
            p.stop()
