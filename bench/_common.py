"""Shared pieces of the benchmarks: a private desktop per run (the end-to-end
harness), interleaved pairs (from lib/interleave.py), medians and the
last-line contract

    NAME ratio=R goal=G

where R is Quorvel's median over the reference's median."""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from contextlib import contextmanager
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import APP_ID, BUNDLE, Session, wait_until  # noqa: E402

sys.path.insert(0, str(REPO / "bench" / "lib"))
# The one interleaving helper lives beside the command timing that needs no
# desktop; the benchmarks here take it from this module.
from interleave import interleaved  # noqa: E402,F401

BUILD = Path(os.environ.get("QUORVEL_BUILD_DIR", BUNDLE.parent))
BARE = BUILD / "tests" / "bare_webview"
SHIM = REPO / "src" / "bridge" / "shim.js"


@contextmanager
def private_session(server=True):
    """A private desktop whose stand-in server already answers, or with
    server=False one where no server has started (a new configuration
    folder and port; checked)."""
    with tempfile.TemporaryDirectory() as root:
        session = Session(Path(root))
        try:
            start_desktop_portal(session)
            start_accessibility_bus(session)
            if server:
                subprocess.run(["/bin/sh", str(session.app.launcher), "--no-open"], env=session.desktop.env,
                               check=True, capture_output=True)
                session.ferrow.wait_for(r"^HEAD /$", timeout=30)
            elif server_answers(session):
                raise RuntimeError(f"something already answers on {session.ferrow.base}")
            yield session
        finally:
            session.close()


def session_with_server():
    return private_session(server=True)


def server_answers(session):
    try:
        with urllib.request.urlopen(session.ferrow.base + "/", timeout=1) as reply:
            return reply.status == 200
    except OSError:
        return False


def start_desktop_portal(session):
    """Starts the desktop portal, where one is installed, as a desktop does
    at log-in. Each run here is a new session: without this, the first GTK
    application of the session (Quorvel; the bare program is no
    GtkApplication) would start the portal and wait for it in every run, a
    cost that a user's session pays once, whichever program comes first."""
    def call(*argv):
        subprocess.run(["gdbus", "call", "--session", *argv], env=session.desktop.env,
                       capture_output=True, timeout=30)
    call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.StartServiceByName", "org.freedesktop.portal.Desktop", "0")
    # Answered once it serves, not only once it owns its name.
    call("--dest", "org.freedesktop.portal.Desktop", "--object-path", "/org/freedesktop/portal/desktop",
         "--method", "org.freedesktop.DBus.Properties.GetAll", "org.freedesktop.portal.Inhibit")


def start_accessibility_bus(session):
    """Starts the accessibility bus, as a desktop does at log-in (GNOME's
    session and the autostart entry at-spi-dbus-bus.desktop that Plasma and
    Xfce follow). Without it, the first GTK program of each run here starts
    it and waits for it: measured, the web view's first load waited 11 ms
    for it in the program's own process, a cost that a user's session pays
    once, at log-in."""
    subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                    "--method", "org.a11y.Bus.GetAddress"], env=session.desktop.env, capture_output=True, timeout=30)


CHROMIUM = shutil.which("chromium")


def chromium_argv(session, url):
    """Chromium in app mode on `url`, with a new profile of its own. Without
    the background-networking flags it tries Google's hosts at every start,
    which this closed network refuses; as root it starts only without its
    sandbox (users' Chromium is not root's). The private desktop's keyring
    has no login keyring yet: Chromium would ask for one in a prompt and
    never load the page, where a user's session has it unlocked at log-in;
    its own store of the profile stands in for that."""
    profile = tempfile.mkdtemp(prefix="chromium-", dir=session.app.logs.parent)
    argv = [CHROMIUM, f"--app={url}", f"--user-data-dir={profile}", "--disable-gpu",
            "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
            "--password-store=basic"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        argv.append("--no-sandbox")
    return argv


def start(session, kind, *extra):
    """Starts Quorvel as a user gets it, or the bare program or Chromium's app
    mode on the same page."""
    if kind == "quorvel":
        argv = [str(session.app.executable)]
    elif kind == "chromium":
        argv = chromium_argv(session, session.ferrow.base + "/")
    else:
        argv = [str(BARE), session.ferrow.base + "/", *extra]
    proc = subprocess.Popen(argv, env=session.desktop.env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    session.app.procs.append(proc)
    return proc


def wait_first_page(session, after=0, timeout=60):
    """Returns once the page has reported its route to the server. The log is
    read every 2 ms: the tests' 50 ms would be the resolution of the start-up
    time, several per cent of it."""
    wait_until(lambda: any(line.startswith("GET /_route") for line in session.ferrow.lines()[after:]),
               timeout=timeout, interval=0.002, what="the first page")


def describe(label, values, unit, scale=1.0):
    return (f"{label:>8}: median {statistics.median(values) * scale:.3f} {unit}, "
            f"min {min(values) * scale:.3f}, max {max(values) * scale:.3f} over {len(values)}")


def reference_kinds():
    """The window benchmarks' sides: Quorvel, the bare window and, where it is
    installed, Chromium (bench/install-deps.sh)."""
    if CHROMIUM:
        return ("quorvel", "bare", "chromium")
    print("chromium: skipped, not installed (bash bench/install-deps.sh installs it)")
    return ("quorvel", "bare")


def report_chromium(quorvel, chromium, unit, scale=1.0, goal=None):
    """Chromium's line and Quorvel's ratio to it, with its goal where it has
    one; printed before report()'s last line."""
    if chromium:
        print(describe("chromium", chromium, unit, scale))
        ratio = statistics.median(quorvel) / statistics.median(chromium)
        print(f"against chromium: ratio={ratio:.3f} " + (f"goal={goal}" if goal else "(no goal)"))


def report(name, quorvel, bare, goal, unit, scale=1.0, reference="bare"):
    print(describe("quorvel", quorvel, unit, scale))
    print(describe(reference, bare, unit, scale))
    ratio = statistics.median(quorvel) / statistics.median(bare)
    print(f"{name} ratio={ratio:.3f} goal={goal}")


def pss_kb(pid):
    """Proportional set size of one process, in kB; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants(pid):
    """The process and every process below it."""
    found = [pid]
    out = subprocess.run(["ps", "-e", "-o", "pid=,ppid="], capture_output=True, text=True).stdout
    children = {}
    for line in out.splitlines():
        child, parent = (int(x) for x in line.split())
        children.setdefault(parent, []).append(child)
    i = 0
    while i < len(found):
        found.extend(children.get(found[i], []))
        i += 1
    return found


def cpu_seconds(pids):
    """User and system time of the processes so far."""
    ticks = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return ticks / os.sysconf("SC_CLK_TCK")


def now():
    return time.monotonic()


def toggle_recording(session):
    """Runs the app's toggle-recording action over the session bus."""
    session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                         "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                         "toggle-recording", "[]", "{}"])


def timed_recording(session, app, seconds, start_timeout=30):
    """One recording of about `seconds` from its first audio chunk (2 s after
    capture started) to the stop: the CPU seconds of the app's own process
    over that time, the recording's file and its duration as the server
    recorded it."""
    folder = session.ferrow.config / "recordings"
    before = len(list(folder.glob("*.json"))) if folder.exists() else 0
    mark = len(session.ferrow.lines())
    toggle_recording(session)
    session.ferrow.wait_for(r"^PUT /api/screen-recordings/", after=mark, timeout=start_timeout)
    start = cpu_seconds([app.pid])
    time.sleep(seconds)
    toggle_recording(session)
    session.ferrow.wait_for(r"/finish", after=mark, timeout=60)
    used = cpu_seconds([app.pid]) - start
    meta = sorted(folder.glob("*.json"))[before]
    return used, meta.with_suffix(".mp4"), json.loads(meta.read_text())["duration"]
