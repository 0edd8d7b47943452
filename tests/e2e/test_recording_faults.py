"""A screen-cast stream that goes wrong, case by case: a stream that never
sends a frame, a session the desktop ends right after Start, a node that
does not exist, a producer that dies, a descriptor that is no connection to
PipeWire (/dev/null, a pipe, a dead socket), a Start that is never answered,
a launch script that hangs, and a sound server that hangs. In each the start
ends within its bound with "Could not start recording" and every recording
the server opened deleted, the program answers D-Bus within a second all
along, goes on recording afterwards, and a SIGTERM while the fault is under
way ends it within a few seconds. The toggle (the tray's "Starting…")
cancels a start that waits on any of them.

The desktop the program runs in is the `desktop` fixture: an ordinary
user's session (Xvfb, a private bus, as that user) with PipeWire, the real xdg-desktop-portal and
the tests' backend (fake_portal.py) in its hostile modes; the descriptor
cases need the backend to stand in for the portal itself, which alone hands
over the descriptor."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest

from harness import APP_ID, _kill_group, closed_after_test, wait_until
from portal import FEED_SIZE, missing, pipewire_node, portals
from pulse import PipeWire, Pulse
from test_recording import probe, recordings, start_recording, toggle
from test_recording import start_app as start_app_on_x11
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)

pytestmark = pytest.mark.skipif(bool(missing()), reason=f"needs {', '.join(missing())}")

FAILED = "^Could not start recording$"
# The capture's bound for its first picture, and what a start may take
# besides it (the portal's calls, the server, the DELETE) on a busy machine.
CAPTURE_WAIT = 10
SLACK = 10
# What a quit during a start may take: the start's five seconds, the
# DELETE, the page's answer and the program's end.
QUIT_WITHIN = 10


@pytest.fixture
def desktop(request, session, tmp_path):
    """The session the program runs in, with PipeWire for the screen cast and
    its Pulse server for the sound."""
    with closed_after_test(request, PipeWire(session.desktop, tmp_path)) as pw:
        pw.start()
        yield session


@pytest.fixture
def portal(request, desktop, tmp_path):
    with portals(request, desktop.desktop, tmp_path) as start:
        yield start


@pytest.fixture
def feeds():
    """Streams a test starts itself; ended at the end."""
    started = []
    yield started
    for proc in started:
        _kill_group(proc)


class Responsiveness:
    """Asks the program's org.gtk.Actions over D-Bus every 0.3 s from a thread
    and keeps the slowest answer: a main loop that blocks shows here. The
    question goes through `gdbus` as the desktop's user, since the user's
    session bus takes no one else; its own start is part of each answer's
    time, a few hundredths of a second."""

    def __init__(self, session):
        self.desktop = session.desktop
        self.worst = 0.0
        self.calls = 0
        self.failures = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        argv = ["gdbus", "call", "--session", "--timeout", "5", "--dest", APP_ID,
                "--object-path", "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.List"]
        while not self.done.is_set():
            began = time.monotonic()
            try:
                out = self.desktop.run(argv, timeout=10)
                if out.returncode == 0:
                    self.calls += 1
                else:  # the program is gone, or did not answer in 5 s
                    self.failures.append(out.stderr.strip())
            except subprocess.TimeoutExpired as error:
                self.failures.append(str(error))
            self.worst = max(self.worst, time.monotonic() - began)
            self.done.wait(0.3)

    def __enter__(self):
        self.thread.start()
        return self

    def stop(self):
        if self.done.is_set():
            return
        self.done.set()
        self.thread.join(15)

    def __exit__(self, *_):
        self.stop()

    def check(self):
        """Stops asking; fails unless every answer came within a second."""
        self.stop()
        assert not self.failures, self.failures[:3]
        assert self.calls > 0
        assert self.worst < 1.0, f"the program took {self.worst:.2f} s to answer D-Bus"


def opened(session):
    """Every recording the server opened, deleted ones included."""
    folder = session.ferrow.config / "recordings"
    return [json.loads(p.read_text()) for p in sorted(folder.glob("*.json"))] if folder.exists() else []


def silent_stream(p, feeds):
    """A stream that offers its format and never sends a frame."""
    name = f"qvsilent{len(feeds)}"
    w, h = FEED_SIZE
    feeds.append(p._spawn(
        ["gst-launch-1.0", "videotestsrc", "is-live=true", "!",
         f"video/x-raw,format=BGRx,width={w},height={h},framerate=30/1", "!", "identity", "drop-probability=1.0",
         "!", "pipewiresink", f"client-name={name}", "stream-properties=p,media.class=Video/Source", "mode=provide"],
        f"{name}.log"))
    node = wait_until(lambda: pipewire_node(p.desktop, name), what="the silent stream's node")
    p.configure(node=node)


# Each case: how the portal is started, and what makes its stream go wrong
# before each start (it may have to be made again for the second).
CASES = {
    "no-frame": ({}, lambda p, feeds: silent_stream(p, feeds)),
    "ended-after-0.05s": ({"close_after_start": 0.05}, None),
    "ended-after-0.1s": ({"close_after_start": 0.1}, None),
    "ended-after-0.3s": ({"close_after_start": 0.3}, None),
    "no-such-node": ({}, lambda p, feeds: p.configure(node=4000000)),
    "producer-dies": ({}, lambda p, feeds: p.configure(kill_on_start=p.feed.pid)),
    "dev-null": ({"stand_in_frontend": True, "remote": "devnull"}, None),
    "pipe": ({"stand_in_frontend": True, "remote": "pipe"}, None),
    "dead-socket": ({"stand_in_frontend": True, "remote": "dead-socket"}, None),
}


def start_app(session):
    proc = session.app.start(env=dict(session.desktop.env, QUORVEL_SCREEN_CAPTURE="portal"))
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    return proc


def alert_shown(session):
    out = session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", FAILED]).stdout.split()
    return out[0] if out else None


def finished(session):
    return any(r.get("finished") for r in opened(session))


def dismiss(session, window):
    session.desktop.keys(window, "Return")
    wait_until(lambda: not alert_shown(session), what="the alert to close")


def toggle_into_the_fault(session, p, feeds, spoil):
    """Spoils the stream, toggles, and waits for the portal's Start."""
    if spoil:
        spoil(p, feeds)
    starts = len(p.calls("Start"))
    toggle(session)
    wait_until(lambda: len(p.calls("Start")) > starts, what="the portal's Start", timeout=30)


def quits_in_time(app):
    """A SIGTERM ends the program, cleanly, within QUIT_WITHIN."""
    sent = time.monotonic()
    app.send_signal(signal.SIGTERM)
    assert app.wait(QUIT_WITHIN + SLACK) == 0
    assert time.monotonic() - sent < QUIT_WITHIN, time.monotonic() - sent


def nothing_left_open(session):
    return all(r.get("deleted") or r.get("finished") for r in opened(session))


@pytest.mark.parametrize("case", list(CASES))
def test_a_stream_that_goes_wrong_fails_the_start_in_time_and_never_stalls_the_program(
        desktop, portal, feeds, case):
    behaviour, spoil = CASES[case]
    p = portal(**behaviour)
    session = desktop
    app = start_app(session)
    with Responsiveness(session) as answers:
        # The start ends by itself, said in an alert, and leaves no recording
        # open at the server. A session that the desktop ends may also end a
        # recording that had just started: that is a stop, and it is kept.
        began = time.monotonic()
        toggle_into_the_fault(session, p, feeds, spoil)
        ends_as_a_stop = "close_after_start" in behaviour
        ended = wait_until(lambda: alert_shown(session) or (ends_as_a_stop and finished(session)),
                           timeout=CAPTURE_WAIT + SLACK, what="the start to end")
        assert time.monotonic() - began < CAPTURE_WAIT + SLACK
        wait_until(lambda: nothing_left_open(session), timeout=5,
                   what="every recording opened to be deleted or finished")
        if ended is not True:
            dismiss(session, ended)

        # The program goes on: the next start meets the fault again, and a
        # SIGTERM while it is under way ends the program in time.
        if case == "producer-dies":
            p.new_stream()
        toggle_into_the_fault(session, p, feeds, spoil)
        time.sleep(0.5)
        answers.check()
    quits_in_time(app)
    assert nothing_left_open(session), opened(session)


def test_the_toggle_cancels_a_capture_that_waits_for_its_first_picture(desktop, portal, feeds):
    p = portal()
    session = desktop
    start_app(session)
    with Responsiveness(session) as answers:
        toggle_into_the_fault(session, p, feeds, silent_stream)
        rid = wait_until(lambda: opened(session), what="the recording to open")[0]["id"]
        time.sleep(1)  # the pipeline waits for the stream's first frame
        began = time.monotonic()
        toggle(session)  # the tray's "Starting…"
        wait_until(lambda: opened(session)[0].get("deleted"), timeout=5, what="the DELETE")
        assert time.monotonic() - began < 3
        # A cancel of the user's own says nothing, and the next toggle starts
        # afresh.
        time.sleep(1)
        assert not alert_shown(session)
        p.new_stream()
        toggle(session)
        session.ferrow.wait_for(r"^PUT /api/screen-recordings/(?!%s)[^/ ]+/audio" % rid, timeout=30)
        answers.check()


def test_a_start_the_portal_never_answers_is_cancelled_by_the_toggle_or_a_sigterm(desktop, portal):
    p = portal(hold="start")
    session = desktop
    app = start_app(session)
    with Responsiveness(session) as answers:
        toggle(session)
        wait_until(lambda: p.calls("Start"), what="the chooser to open", timeout=30)
        time.sleep(1)
        # The "Starting…" item (the same action) cancels: the chooser closes
        # and the next toggle asks again.
        toggle(session)
        wait_until(lambda: p.calls("Request.Close"), what="the chooser to be closed", timeout=5)
        toggle(session)
        wait_until(lambda: len(p.calls("Start")) == 2, what="the second chooser", timeout=30)
        time.sleep(0.5)
        answers.check()
        sent = time.monotonic()
        app.send_signal(signal.SIGTERM)
        assert app.wait(QUIT_WITHIN + SLACK) == 0
        assert time.monotonic() - sent < 5
    assert not opened(session)
    assert not alert_shown(session)


def test_a_launch_script_that_hangs_fails_the_start_and_never_holds_a_quit(desktop, portal):
    p = portal()
    session = desktop
    app = start_app(session)
    runs = session.ferrow.config / "launch-runs"  # where the script, run as the user, may write
    # From now on the script hangs, as one whose server never comes up.
    original = session.app.launcher.read_text()
    session.app.launcher.write_text(f'#!/bin/sh\necho run >> "{runs}"\nexec sleep 600\n')
    try:
        with Responsiveness(session) as answers:
            began = time.monotonic()
            toggle(session)
            alert = session.desktop.find_window(FAILED, timeout=30 + SLACK)
            assert 29 < time.monotonic() - began < 30 + SLACK
            dismiss(session, alert)
            # The toggle while it starts cancels at once: the next one runs
            # the script again.
            toggle(session)
            wait_until(lambda: runs.read_text().count("run") == 2, what="the second run", timeout=10)
            toggle(session)
            toggle(session)
            wait_until(lambda: runs.read_text().count("run") == 3, what="the third run", timeout=10)
            answers.check()
            sent = time.monotonic()
            app.send_signal(signal.SIGTERM)
            assert app.wait(QUIT_WITHIN + SLACK) == 0
            assert time.monotonic() - sent < 5
    finally:
        session.app.launcher.write_text(original)
    assert not opened(session)
    assert not p.calls("Start")


@pytest.fixture
def sound(request, session, tmp_path):
    """PulseAudio, one process that a test can stop (SIGSTOP) as a sound
    server that hangs: it keeps its socket and takes connections, and
    answers nothing. It runs again at the end."""
    server = Pulse(session.desktop, tmp_path)
    with closed_after_test(request, server):
        server.start()
        try:
            yield server
        finally:
            hang(server, False)


def hang(server, stopped=True):
    os.killpg(server.procs[0].pid, signal.SIGSTOP if stopped else signal.SIGCONT)


# The capture's bound for each question to the sound server (the microphone,
# then the system audio's monitor).
SOUND_WAIT = 3


def test_a_sound_server_that_hangs_never_stalls_the_program(session, sound):
    app = start_app_on_x11(session)
    try:
        with Responsiveness(session) as answers:
            # Hung before the start: the recording opens without a
            # microphone, cannot name the system audio, fails within the
            # bounds with an alert and is deleted.
            hang(sound)
            began = time.monotonic()
            toggle(session)
            alert = session.desktop.find_window(FAILED, timeout=2 * SOUND_WAIT + SLACK)
            assert time.monotonic() - began < 2 * SOUND_WAIT + SLACK
            wait_until(lambda: opened(session) and nothing_left_open(session), timeout=5,
                       what="the recording opened to be deleted")
            assert opened(session)[0]["start"]["transcribe"]["mic"] is False
            dismiss(session, alert)

            # Hung while recording: no sound comes any more; the stop still
            # finishes the recording, whose video ends at the stop (the
            # sound's end of stream waits for the server meanwhile).
            hang(sound, False)
            meta = start_recording(session)
            assert meta["start"]["transcribe"]["mic"] is True
            hang(sound)
            time.sleep(3)
            toggle(session)
            session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$",
                                    timeout=30)
            # The server logs the request before it writes what the finish
            # said into the recording's record.
            recording = meta["id"]
            meta = wait_until(lambda: next((m for m in opened(session) if m["id"] == recording and "duration" in m),
                                           None), timeout=10, what="the finished recording's record")
            info = probe(meta["file"])
            assert [s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"] == ["h264"]
            assert abs(float(info["format"]["duration"]) - meta["duration"]) < 1.5, (info, meta["duration"])

            # A start while it still hangs, and a SIGTERM during it.
            toggle(session)
            time.sleep(1)
            answers.check()
        quits_in_time(app)
    finally:
        hang(sound, False)
    assert nothing_left_open(session), opened(session)
