"""The session's locks and sleeps reach the page: the login manager and a
screen saver as mock services (python3-dbusmock's templates), the login
manager on a private bus that the program takes for the system bus; a lock
also takes a copied password off the clipboard."""

import os
import shutil
import subprocess
import time

import pytest

from harness import _kill_group, wait_until
from test_clipboard import X11Clipboard, copy_secret
from test_navigation import start

try:
    import dbusmock  # noqa: F401 (only whether it is installed)
except ImportError:
    pytestmark = pytest.mark.skip(reason="python3-dbusmock is not installed")

LOGIN = "org.freedesktop.login1"
LOGIN_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION_PATH = LOGIN_PATH + "/session/c1"
SAVER = "org.gnome.ScreenSaver"
SAVER_PATH = "/org/gnome/ScreenSaver"
KDE_SAVER = "org.freedesktop.ScreenSaver"
KDE_PATHS = ("/ScreenSaver", "/org/freedesktop/ScreenSaver")
MOCK = "org.freedesktop.DBus.Mock"


def gdbus(address, dest, path, method, *args):
    out = subprocess.run(["gdbus", "call", "--address", address, "--dest", dest, "--object-path", path,
                          "--method", method, *args], capture_output=True, text=True, timeout=10)
    assert out.returncode == 0, f"{method}: {out.stderr}"
    return out.stdout.strip()


class Services:
    """A private bus as the system bus with the login manager on it, and the
    GNOME and KDE screen savers on the session's bus."""

    def __init__(self, session):
        self.env = session.desktop.env
        self.session_bus = self.env["DBUS_SESSION_BUS_ADDRESS"]
        self.procs = []

    def start(self):
        bus = self._spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                          stdout=subprocess.PIPE)
        self.system_bus = bus.stdout.readline().strip()
        assert self.system_bus, "the private system bus did not start"
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.system_bus
        self._spawn(["/usr/bin/python3", "-m", "dbusmock", "--template", "logind"])
        self._spawn(["/usr/bin/python3", "-m", "dbusmock", "--template", "gnome_screensaver"])
        # KDE's: one object that the test makes signal on either path.
        self._spawn(["/usr/bin/python3", "-m", "dbusmock", KDE_SAVER, KDE_PATHS[0], KDE_SAVER])
        wait_until(lambda: self._answers(self.system_bus, LOGIN, LOGIN_PATH) and
                   self._answers(self.session_bus, SAVER, SAVER_PATH) and
                   self._answers(self.session_bus, KDE_SAVER, KDE_PATHS[0]), what="the mock services")
        gdbus(self.system_bus, LOGIN, LOGIN_PATH, MOCK + ".AddSession", "c1", "seat0", str(os.getuid()),
              "user", "true")

    def _spawn(self, argv, **kwargs):
        proc = subprocess.Popen(argv, env=self.env, stderr=subprocess.DEVNULL, text=True,
                                start_new_session=True, **kwargs)
        self.procs.append(proc)
        return proc

    @staticmethod
    def _answers(address, dest, path):
        return subprocess.run(["gdbus", "introspect", "--address", address, "--dest", dest, "--object-path", path],
                              capture_output=True, timeout=10).returncode == 0

    def session_by_pid(self):
        """The login manager finds the program's session by its process."""
        gdbus(self.system_bus, LOGIN, LOGIN_PATH, MOCK + ".AddMethod", MANAGER, "GetSessionByPID", "u", "o",
              f'ret = "{SESSION_PATH}"')

    def login(self, method):
        """The session's Lock or Unlock, which the login manager signals."""
        gdbus(self.system_bus, LOGIN, SESSION_PATH, "org.freedesktop.login1.Session." + method)

    def sleep(self, sleeping):
        gdbus(self.system_bus, LOGIN, LOGIN_PATH, MOCK + ".EmitSignal", MANAGER, "PrepareForSleep", "b",
              f"[<{'true' if sleeping else 'false'}>]")

    def screen_saver(self, active):
        gdbus(self.session_bus, SAVER, SAVER_PATH, SAVER + ".SetActive", "true" if active else "false")

    def kde_screen_saver(self, active, path):
        """KDE's ActiveChanged, sent from its object as if on `path`."""
        gdbus(self.session_bus, KDE_SAVER, KDE_PATHS[0], MOCK + ".EmitSignalDetailed", KDE_SAVER,
              "ActiveChanged", "b", f"[<{'true' if active else 'false'}>]",
              f"{{'path': <'{path}'>}}")

    def holds_sleep(self):
        listed = gdbus(self.system_bus, LOGIN, LOGIN_PATH, MANAGER + ".ListInhibitors")
        return "('sleep', 'Quorvel', 'Lock the vault before sleep', 'delay'" in listed

    def close(self):
        for proc in reversed(self.procs):
            _kill_group(proc)
            if proc.stdout:
                proc.stdout.close()


@pytest.fixture
def services(session):
    mocks = Services(session)
    try:
        mocks.start()
        yield mocks
    finally:
        mocks.close()


def told(session):
    return [(e["event"], e["vault"]) for e in session.ferrow.events("session")]


def wait_told(session, count):
    return wait_until(lambda: len(told(session)) >= count and told(session), what=f"{count} session event(s)")


def test_lock_unlock_sleep_and_resume_reach_the_page_once_each_in_order(session, services):
    services.session_by_pid()
    app = start(session)
    wait_until(services.holds_sleep, what="the sleep inhibitor while the page is shown")

    # The login manager and the screen saver both report the lock and the
    # unlock; each bus keeps its order, so every duplicate comes before the
    # next change.
    services.login("Lock")
    wait_told(session, 1)
    services.screen_saver(True)
    services.screen_saver(False)
    wait_told(session, 2)
    services.login("Unlock")
    services.sleep(True)
    wait_told(session, 3)
    # The page answered at once: the sleep is let go of.
    wait_until(lambda: not services.holds_sleep(), what="the inhibitor to be let go of")
    services.sleep(False)
    wait_told(session, 4)
    wait_until(services.holds_sleep, what="the inhibitor taken again after the resume")
    assert told(session) == [("lock", "locked"), ("unlock", "locked"), ("sleep", "locked"),
                             ("resume", "locked")]
    assert app.poll() is None


def test_a_page_that_answers_the_sleep_late_holds_it_only_for_the_bound(session, services):
    """Also: the session found through XDG_SESSION_ID, and KDE's screen saver."""
    # No GetSessionByPID: the session is the one XDG_SESSION_ID names.
    session.desktop.env["XDG_SESSION_ID"] = "c1"
    start(session)
    wait_until(services.holds_sleep, what="the sleep inhibitor")
    session.ferrow.page_do("window.__qvSleepAnswerDelay = 8000; qvReport('delay-set', true);")
    session.ferrow.wait_event("delay-set")
    services.login("Lock")
    wait_told(session, 1)
    # KDE signals on both of its paths: one change each.
    for active in (False, True):
        for path in KDE_PATHS:
            services.kde_screen_saver(active, path)
    services.screen_saver(True)
    assert wait_told(session, 3) == [("lock", "locked"), ("unlock", "locked"), ("lock", "locked")]

    services.sleep(True)
    asked = time.monotonic()
    wait_until(lambda: not services.holds_sleep(), timeout=6, what="the inhibitor to be let go of")
    waited = time.monotonic() - asked
    assert session.ferrow.events("session-answered") == [], "let go of before the page answered"
    assert waited > 1.5, f"the page was given its time to answer, not {waited:.1f} s"
    session.ferrow.wait_event("session-answered")
    assert not services.holds_sleep()
    services.sleep(False)
    wait_until(services.holds_sleep, what="the inhibitor taken again after the resume")


def test_without_any_session_service_the_program_runs_quietly(session, tmp_path):
    session.desktop.env["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={tmp_path}/no-bus"
    app = session.app.start("--verbose")
    session.ferrow.wait_for(r"^GET /_route")
    session.ferrow.page_do("qvReport('alive', true);")
    session.ferrow.wait_event("alive")
    assert app.poll() is None
    log = (session.app.logs / "quorvel-0.log").read_text(errors="replace")
    # The missing system bus is one debug record with its call; nothing warns.
    assert log.count("A session service") == 1 and "CALL=g_bus_get(system)" in log, log
    assert "A session service failed" not in log, log


@pytest.mark.skipif(not shutil.which("xclip"), reason="needs xclip")
def test_a_lock_takes_a_copied_password_off_the_clipboard(session, services):
    services.session_by_pid()
    start(session)
    clipboard = X11Clipboard(session.desktop)
    copy_secret(session, clipboard, 600)
    services.screen_saver(True)
    wait_told(session, 1)
    wait_until(lambda: clipboard.text() is None, what="the clipboard to be cleared at the lock")
