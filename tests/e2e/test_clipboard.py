"""The page's "copy" call on the real clipboard, on X11 (Xvfb) and on a
Wayland compositor (headless sway): the text is offered with the clipboard
managers' secret mark, leaves the clipboard after its time and at the quit,
and a copy made meanwhile by another program is left alone. The clipboard is
read from outside, as another program reads it (xclip, wl-paste)."""

import shutil
import subprocess
import time

import pytest

from harness import closed_after_test, wait_until
from wayland import Sway, missing as wayland_missing

SECRET = "hunter2-\u00e9t\u00e9"  # a password with more than ASCII in it
MARK = "x-kde-passwordManagerHint"


class X11Clipboard:
    """The CLIPBOARD selection of the tests' X server, through xclip."""

    tools = ("xclip",)

    def __init__(self, desktop):
        self.desktop = desktop
        self.env = desktop.env

    def app_env(self):
        return self.env

    def targets(self):
        out = self._read("-t", "TARGETS")
        return out.stdout.split() if out.returncode == 0 else []

    def text(self, target=None):
        """The clipboard's text, or None when nothing offers it."""
        out = self._read(*(["-t", target] if target else []))
        return out.stdout if out.returncode == 0 and out.stdout else None

    def copy(self, text):
        """Another program's copy; it serves the text until it ends."""
        proc = subprocess.Popen(["xclip", "-quiet", "-i", "-selection", "clipboard"], env=self.env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        return proc

    def _read(self, *args):
        return subprocess.run(["xclip", "-o", "-selection", "clipboard", *args], env=self.env,
                              capture_output=True, text=True, timeout=10)


class WaylandClipboard(X11Clipboard):
    """The selection of the compositor's seat, through wl-clipboard (which
    reads it without a window of its own, over the compositor's data-control
    protocol)."""

    tools = ("wl-paste", "wl-copy", "wtype")

    def app_env(self):
        env = dict(self.env, GDK_BACKEND="wayland")
        env.pop("DISPLAY", None)  # nothing may fall back to X11
        return env

    def targets(self):
        out = self._run(["wl-paste", "--list-types"])
        return out.stdout.split("\n") if out.returncode == 0 else []

    def text(self, target=None):
        out = self._run(["wl-paste", "--no-newline", *(["--type", target] if target else [])])
        return out.stdout if out.returncode == 0 and out.stdout else None

    def copy(self, text):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        proc = subprocess.Popen(["wl-copy", "--foreground", text], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        return proc

    def keyboard(self):
        """A keyboard for the compositor's seat, which has no input device:
        without one no window gets the focus, and a Wayland client without
        the focus may not set the clipboard. wtype's virtual keyboard lives
        while its standard input is open."""
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        return subprocess.Popen(["wtype", "-"], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)

    def _run(self, argv):
        env = {k: v for k, v in self.env.items() if k != "DISPLAY"}
        return subprocess.run(argv, env=env, capture_output=True, text=True, timeout=10)


@pytest.fixture(params=["x11", "wayland"])
def clipboard(request, session, tmp_path):
    kind = X11Clipboard if request.param == "x11" else WaylandClipboard
    lacking = [tool for tool in kind.tools if not shutil.which(tool)]
    if request.param == "wayland":
        lacking += wayland_missing()
    if lacking:
        pytest.skip(f"needs {', '.join(lacking)}")
    if request.param == "wayland":
        with closed_after_test(request, Sway(session.desktop, tmp_path)) as sway:
            sway.start()
            board = kind(session.desktop)
            board.sway = sway
            keyboard = board.keyboard()
            try:
                yield board
            finally:
                keyboard.kill()
                keyboard.wait(5)
                keyboard.stdin.close()
    else:
        yield kind(session.desktop)


@pytest.fixture
def others(request):
    """Other programs' copies, ended after the test."""
    procs = []
    yield procs
    for proc in procs:
        if proc.poll() is None:
            proc.kill()
        proc.wait(5)


def start(session, clipboard):
    proc = session.app.start(env=clipboard.app_env())
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    return proc


def copy(session, args, tag="copy"):
    session.ferrow.page_do(f"quorvelDesktop.call('copy', {args}).then(v => qvReport({tag!r}, {{v}}), "
                           f"e => qvReport({tag!r}, {{error: e.message}}));")
    return session.ferrow.wait_event(tag)[-1]


def copy_secret(session, clipboard, seconds, tag="copy"):
    answer = copy(session, "{text: %r, seconds: %d}" % (SECRET, seconds), tag)
    if getattr(clipboard, "sway", None) and answer["v"] == {"copied": False}:
        # Measured: a headless sway without a keyboard gives no window the
        # keyboard's focus (its tree still says "focused"), and it takes no
        # selection from a client that had none; the program then refuses
        # the copy, as it should. The fixture's virtual keyboard gives it one.
        pytest.skip("the compositor gave no window the focus, "
                    "and a Wayland client without it may not set the clipboard")
    assert answer["v"]["copied"] is True, answer
    assert answer["v"]["seconds"] == seconds
    wait_until(lambda: clipboard.text() == SECRET, what="the password on the clipboard")
    return answer["v"]


def test_a_copied_password_is_marked_secret_and_leaves_the_clipboard_after_its_time(session, clipboard):
    proc = start(session, clipboard)
    answer = copy_secret(session, clipboard, 3)
    # Only a Wayland compositor holds a change back until the focus.
    assert answer["clearWaitsForFocus"] is isinstance(clipboard, WaylandClipboard)
    targets = clipboard.targets()
    assert MARK in targets and ("UTF8_STRING" in targets or "text/plain;charset=utf-8" in targets), targets
    assert clipboard.text(MARK) == "secret"
    copied = time.monotonic()
    wait_until(lambda: clipboard.text() is None, timeout=15, what="the clipboard to be cleared")
    assert time.monotonic() - copied > 2  # not before its time
    assert MARK not in clipboard.targets()
    # Bad arguments are answered, never taken: no text is an error, a time
    # out of bounds is held within them.
    assert copy(session, "{seconds: 5}", "no-text") == {"error": "copy needs a text"}
    assert copy(session, "{text: 'x', seconds: 1e9}", "long")["v"]["seconds"] == 600
    assert copy(session, "{text: 'y', seconds: 'soon'}", "default")["v"]["seconds"] == 30
    assert proc.poll() is None


def test_another_programs_copy_made_meanwhile_is_left_alone(session, clipboard, others):
    proc = start(session, clipboard)
    copy_secret(session, clipboard, 2)
    others.append(clipboard.copy("the user's own text"))
    wait_until(lambda: clipboard.text() == "the user's own text", what="the other program's copy")
    time.sleep(4)  # past the password's time: nothing may clear the user's text
    assert clipboard.text() == "the user's own text"
    # The page's own "clear" finds nothing of its own to clear.
    session.ferrow.page_do("quorvelDesktop.call('clearClipboard').then(v => qvReport('clear', {v}));")
    assert session.ferrow.wait_event("clear") == [{"v": {"cleared": "none"}}]
    assert clipboard.text() == "the user's own text"
    assert proc.poll() is None


def test_the_quit_and_the_pages_clear_take_the_password_off_the_clipboard(session, clipboard, others):
    proc = start(session, clipboard)
    copy_secret(session, clipboard, 600)
    session.ferrow.page_do("quorvelDesktop.call('clearClipboard').then(v => qvReport('clear', {v}));")
    assert session.ferrow.wait_event("clear") == [{"v": {"cleared": "now"}}]
    wait_until(lambda: clipboard.text() is None, what="the clipboard to be cleared")
    copy_secret(session, clipboard, 600, tag="again")
    assert session.app.terminate(proc) == 0
    assert clipboard.text() is None
