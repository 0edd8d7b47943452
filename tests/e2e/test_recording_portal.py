"""Screen recording through the desktop's screen-cast portal: the real
xdg-desktop-portal on the test's bus with the tests' own backend, which
shares a PipeWire test pattern as the monitor. The app runs under X11 with
the portal chosen (QUORVEL_SCREEN_CAPTURE=portal only picks the capture
path), and as a Wayland client of a headless sway, where the portal is its
only way. The program, the portal and the sound servers run as an ordinary
user, as on a user's desktop."""

import contextlib
import json
import math
import os
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import APP_ID, closed_after_test, real_uid, wait_until
from portal import FEED_SIZE, missing, portals
from pulse import Pulse, PipeWire
from test_menus import activate
from test_recording import TONE_HZ, answers, audio_channels, recordings, rms, start_recording, toggle
from test_screencast_portal import frame_rgb, near
from test_secrets_hygiene import CANARY, alive, call, readable_by_the_user, web_processes
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)
import wayland

pytestmark = pytest.mark.skipif(bool(missing()), reason=f"needs {', '.join(missing())}")

HIDDEN, EMBEDDED = 1, 2
TOKEN_KEY = "screenCastRestoreToken"
VIDEOS = r"^GET /_route\?hash=%23%2Fvideos$"


@contextlib.contextmanager
def sound_servers(request, desktop, root, kind):
    """PipeWire always runs (it carries the screen cast); the sound goes
    through PulseAudio or through PipeWire's own Pulse server. Yields the
    server that speaks Pulse."""
    with contextlib.ExitStack() as stack:
        if kind == "pipewire":
            pulse = stack.enter_context(closed_after_test(request, PipeWire(desktop, root))).start()
        else:
            stack.enter_context(closed_after_test(request, PipeWire(desktop, root, pulse=False))).start()
            pulse = stack.enter_context(closed_after_test(request, Pulse(desktop, root))).start()
        yield pulse


@pytest.fixture(params=["pulseaudio", "pipewire"])
def sound(request, session, tmp_path):
    with sound_servers(request, session.desktop, tmp_path, request.param) as pulse:
        yield pulse


@pytest.fixture
def pipewire(request, session, tmp_path):
    """For the cases where the sound does not matter."""
    with sound_servers(request, session.desktop, tmp_path, "pipewire") as pulse:
        yield pulse


@pytest.fixture
def portal(request, session, tmp_path):
    with portals(request, session.desktop, tmp_path) as start:
        yield start


def start_app(session, env=None):
    env = env or dict(session.desktop.env, QUORVEL_SCREEN_CAPTURE="portal")
    proc = session.app.start(env=env)
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    return proc


def record(session, seconds):
    """A whole recording of about `seconds`; answers its finished record."""
    meta = start_recording(session)
    time.sleep(max(seconds - 2, 0))
    mark = len(session.ferrow.lines())
    shown = any(re.match(VIDEOS, line) for line in session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", timeout=30)
    if not shown:  # a page already at "#/videos" asks for no route again
        session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
    return next(m for m in recordings(session) if m["id"] == meta["id"])


def video(meta):
    """(codec, width, height, duration, frames) of the recording's video."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                          "stream=codec_name,width,height,nb_read_packets:format=duration", "-of", "json",
                          meta["file"]], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    info = json.loads(out.stdout)
    s = info["streams"][0]
    return s["codec_name"], s["width"], s["height"], float(info["format"]["duration"]), int(s["nb_read_packets"])


def assert_the_test_pattern(meta):
    codec, width, height, duration, frames = video(meta)
    assert (codec, width, height) == ("h264", *FEED_SIZE)
    # The stream's own 30 frames a second, not the last frame sent again
    # (10 a second) after the stream stalled.
    assert frames > 20 * meta["duration"], (frames, meta["duration"])
    # The file holds the whole recording the finish counts, and also what was
    # captured while the start was being reported (longer on a busy machine).
    assert meta["duration"] - 0.5 < duration < meta["duration"] + 2.5, (duration, meta["duration"])
    # The colour bars: white, then yellow, then cyan.
    bar = FEED_SIZE[0] // 7
    for n, colour in enumerate([(255, 255, 255), (255, 255, 0), (0, 255, 255)]):
        x = bar * n + bar // 2
        assert near(frame_rgb(meta["file"], x, 40), colour), (n, frame_rgb(meta["file"], x, 40))


def no_window(session, title):
    return not session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", title]).stdout.strip()


# Reads every readable mapping of /proc/PID/mem and says whether the text
# in argv[2] is in any: exit 0 when found, 1 when not, 2 when refused.
SCANNER = r"""
import sys
pid, needle = sys.argv[1], sys.argv[2].encode()
try:
    maps = open(f"/proc/{pid}/maps").read().splitlines()
    mem = open(f"/proc/{pid}/mem", "rb")
except OSError as e:
    print(e)
    sys.exit(2)
for line in maps:
    span, perms = line.split()[:2]
    if not perms.startswith("r"):
        continue
    start, end = (int(x, 16) for x in span.split("-"))
    try:
        mem.seek(start)
        if needle in mem.read(end - start):
            sys.exit(0)
    except (OSError, ValueError, OverflowError):
        continue
sys.exit(1)
"""


def app_log(session):
    return (session.app.logs / "quorvel-0.log").read_text(errors="replace")


def portal_helper(app_pid):
    """The pid of the program's portal helper, or None."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(app_pid)], capture_output=True, text=True)
    return next((int(line.split()[0]) for line in out.stdout.splitlines() if "quorvel-portal" in line), None)


def test_as_an_ordinary_user_a_portal_recording_runs_while_the_program_stays_closed(session, pipewire, portal):
    # The portal refuses a caller that is not dumpable, as the program is: its
    # helper talks to the portal, holds no secret and is the only part open.
    p = portal()
    app = start_app(session)
    assert real_uid(app.pid) == session.pw.pw_uid
    if os.geteuid() == 0:
        assert session.pw.pw_uid != 0, "the program runs as an ordinary user"
    session.ferrow.page_do(call("savePassword", f"{{vault: 'v1', password: {CANARY!r}}}", "save"))
    assert session.ferrow.wait_event("save") == [{"v": True}]

    meta = start_recording(session)
    helper = portal_helper(app.pid)
    assert helper, "the portal conversation runs in the portal helper"
    assert real_uid(helper) == session.pw.pw_uid
    for pid in (app.pid, *web_processes(app.pid)):
        assert not readable_by_the_user(session, pid), f"{pid}'s memory is readable by its user"
    assert readable_by_the_user(session, helper), "the helper is dumpable, as the portal needs"
    for part in ("environ", "cmdline"):
        assert CANARY.encode() not in Path(f"/proc/{helper}/{part}").read_bytes(), part
    scan = session.desktop.run(["python3", "-c", SCANNER, str(helper), CANARY], timeout=60)
    assert scan.returncode == 1, f"the helper's memory: {scan.returncode} {scan.stdout}"
    # The backend saw the caller as a host application, whose /proc it opened.
    assert p.calls("Start")[0]["app_id"] == ""

    time.sleep(2)
    toggle(session)
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", timeout=30)
    meta = next(m for m in recordings(session) if m["id"] == meta["id"])
    assert meta["finished"] and 2.5 < meta["duration"] < 8
    assert_the_test_pattern(meta)
    # The helper ends with the cast.
    wait_until(lambda: not alive(helper), timeout=10, what="the portal helper to end")
    assert app.poll() is None


def test_a_recording_is_the_shared_monitor_and_the_next_one_is_not_asked_again(session, sound, portal, tmp_path):
    sound.play_tone(tmp_path, TONE_HZ)
    p = portal()
    start_app(session)
    meta = record(session, 6)
    assert meta["finished"] and 5.0 < meta["duration"] < 9.5
    assert_the_test_pattern(meta)
    # The system channel carries what the sink played, whatever the sound server.
    _, system = audio_channels(session, meta["id"])
    middle = system[len(system) // 4: 3 * len(system) // 4]
    assert 0.3 * 32767 / math.sqrt(2) < rms(middle) < 0.7 * 32767 / math.sqrt(2)

    first = p.calls("SelectSources")[0]["options"]
    assert (first["types"], first["multiple"], first["cursor_mode"], first["persist_mode"]) == (1, False, EMBEDDED, 2)
    assert "restore_token" not in first and "restore_data" not in first
    token = session.app.defaults()[TOKEN_KEY]
    assert token

    # The next recording hands the token back, and the portal restores the
    # choice it made of it; the next Start's token is kept in its place.
    p.new_stream()
    second = record(session, 3)
    assert second["finished"]
    assert video(second)[:3] == ("h264", *FEED_SIZE)
    again = p.calls("SelectSources")[1]["options"]
    assert again["restore_data"][:2] == ["qvfake", 1]  # what the portal kept behind the token
    assert session.app.defaults()[TOKEN_KEY]
    assert len(p.calls("CreateSession")) == 2


def test_a_start_that_shares_nothing_keeps_the_restore_token(session, pipewire, portal):
    p = portal()
    start_app(session)
    assert record(session, 2)["finished"]
    token = session.app.defaults()[TOKEN_KEY]
    p.configure(share_nothing=True)
    toggle(session)
    alert = session.desktop.find_window("^Could not start recording$", timeout=30)
    assert "CALL=ScreenCast.Start, ERROR=The screen-cast portal shared no screen" in app_log(session)
    assert session.app.defaults()[TOKEN_KEY] == token
    assert not [m for m in recordings(session) if not m["finished"]]
    session.desktop.keys(alert, "Return")
    # The token still restores the choice.
    p.configure(share_nothing=False)
    p.new_stream()
    assert record(session, 2)["finished"]
    assert p.calls("SelectSources")[-1]["options"]["restore_data"][:2] == ["qvfake", 1]


def test_a_remote_index_outside_the_reply_is_a_clear_failure(session, pipewire, portal):
    portal(stand_in_frontend=True, version=4, remote_index=5)
    start_app(session)
    toggle(session)
    session.desktop.find_window("^Could not start recording$", timeout=30)
    log = app_log(session)
    assert "CALL=ScreenCast.OpenPipeWireRemote" in log and "is not among the 1 it carried" in log, log[-2000:]
    assert "CRITICAL" not in log
    assert not [line for line in session.ferrow.lines() if "/api/screen-recordings" in line]
    answers(session, 1)


@pytest.mark.parametrize("delay", [0.05, 0.1, 0.3])
def test_a_session_the_desktop_ends_right_after_start_ends_the_recording(session, pipewire, portal, delay):
    # Whatever the step it reaches (the remote, the server's open, the
    # pipeline's start): a failed start with the recording deleted, or a
    # recording that stops and is kept. Never one left open.
    p = portal(close_after_start=delay)
    app = start_app(session)
    toggle(session)
    wait_until(lambda: p.calls("Start"), what="the Start", timeout=30)

    def settled():
        lines = session.ferrow.lines()
        opened = [l for l in lines if l.startswith("POST /api/screen-recordings x-vault-write")]
        ended = [l for l in lines if re.match(r"^(DELETE /api/screen-recordings/|POST /api/screen-recordings/.*/finish)", l)]
        return not opened or ended

    time.sleep(delay + 1)
    wait_until(settled, timeout=20, what="the recording to end at the server")
    answers(session, 1)
    # The next recording starts afresh.
    p.configure(close_after_start=None)
    p.new_stream()
    assert record(session, 2)["finished"]
    assert app.poll() is None


@pytest.mark.parametrize("when", ["while the chooser is open", "while recording"])
def test_the_portal_helper_ending_ends_the_cast(session, pipewire, portal, when):
    # The helper holds the portal session: its end (a crash, a kill) ends the
    # cast as the desktop ending it does.
    p = portal(hold="start") if when == "while the chooser is open" else portal()
    app = start_app(session)
    if when == "while the chooser is open":
        toggle(session)
        wait_until(lambda: p.calls("Start"), what="the chooser to open", timeout=30)
        helper = portal_helper(app.pid)
        os.kill(helper, signal.SIGKILL)
        session.desktop.find_window("^Could not start recording$", timeout=20)
        assert "REASON=the portal helper ended" in app_log(session)
        assert not [line for line in session.ferrow.lines() if "/api/screen-recordings" in line]
        answers(session, 1)
        return
    meta = start_recording(session)
    time.sleep(2)
    mark = len(session.ferrow.lines())
    os.kill(portal_helper(app.pid), signal.SIGKILL)
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", timeout=20)
    session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
    meta = next(m for m in recordings(session) if m["id"] == meta["id"])
    assert meta["finished"] and meta["duration"] > 2
    time.sleep(1)
    assert no_window(session, "^The recording stopped early$")
    assert app.poll() is None


@pytest.mark.parametrize("step", ["select", "start"])
def test_a_cancelled_chooser_leaves_nothing_at_the_server_and_says_so(session, pipewire, portal, step):
    p = portal(cancel=step)
    start_app(session)
    mark = len(session.ferrow.lines())
    toggle(session)
    alert = session.desktop.find_window("^Recording was cancelled$", timeout=30)
    assert not [line for line in session.ferrow.lines()[mark:] if "/api/screen-recordings" in line]
    assert recordings(session) == []
    answers(session, 1)
    session.desktop.keys(alert, "Return")
    wait_until(lambda: no_window(session, "^Recording was cancelled$"), what="the alert to close")
    # The app goes on: the next toggle asks again and records.
    p.configure(cancel=None)
    meta = record(session, 2)
    assert meta["finished"]
    assert TOKEN_KEY in session.app.defaults()


@pytest.mark.parametrize("how", ["quit action", "SIGTERM"])
def test_a_quit_with_the_chooser_open_closes_it_and_does_not_wait(session, pipewire, portal, how):
    # The user leaves the desktop's chooser open, or the portal hangs: a quit
    # must not wait for an answer that may never come.
    p = portal(hold="start")
    app = start_app(session)
    toggle(session)
    wait_until(lambda: p.calls("Start"), what="the chooser to open", timeout=30)
    if how == "quit action":
        activate(session, "quit")
    else:
        app.send_signal(signal.SIGTERM)
    assert app.wait(20) == 0
    assert p.calls("Request.Close"), "the chooser was left open"
    assert not [line for line in session.ferrow.lines() if "/api/screen-recordings" in line]


def test_the_desktop_closing_the_session_finishes_the_recording_as_a_stop(session, pipewire, portal):
    p = portal()
    start_app(session)
    meta = start_recording(session)
    time.sleep(3)
    mark = len(session.ferrow.lines())
    assert p.close_sessions() == 1
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", timeout=20)
    session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
    meta = next(m for m in recordings(session) if m["id"] == meta["id"])
    assert meta["finished"] and 3.5 < meta["duration"] < 9
    assert_the_test_pattern(meta)
    # Ended as a stop: no "stopped early".
    time.sleep(1)
    assert no_window(session, "^The recording stopped early$")


def test_a_portal_older_than_version_4_is_asked_every_time_and_keeps_nothing(session, pipewire, portal):
    p = portal(stand_in_frontend=True, version=3)
    start_app(session)
    for n in (1, 2):
        if n == 2:
            p.new_stream()
        meta = record(session, 3)
        assert meta["finished"]
        assert video(meta)[:3] == ("h264", *FEED_SIZE)
    selects = [c["options"] for c in p.calls("SelectSources")]
    assert len(selects) == 2
    assert all("persist_mode" not in o and "restore_token" not in o for o in selects), selects
    assert all(o["cursor_mode"] == EMBEDDED for o in selects)
    assert TOKEN_KEY not in session.app.defaults()


@pytest.mark.parametrize("offered, asked", [(HIDDEN, HIDDEN), (HIDDEN | 4, HIDDEN)])
def test_a_cursor_mode_that_is_not_offered_is_not_asked_for(session, pipewire, portal, offered, asked):
    p = portal(cursor_modes=offered)
    assert p.property("AvailableCursorModes") == offered
    start_app(session)
    meta = record(session, 3)
    assert meta["finished"]
    assert video(meta)[0] == "h264"
    assert [c["options"]["cursor_mode"] for c in p.calls("SelectSources")] == [asked]


@pytest.mark.skipif(bool(wayland.missing()), reason=f"needs {', '.join(wayland.missing())}")
def test_a_wayland_client_records_through_the_portal(request, session, pipewire, portal, tmp_path):
    with closed_after_test(request, wayland.Sway(session.desktop, tmp_path)) as sway:
        sway.start()
        p = portal()
        env = dict(session.desktop.env, GDK_BACKEND="wayland")
        env.pop("DISPLAY")  # the portal is the only way to the screen
        env.pop("QUORVEL_SCREEN_CAPTURE", None)
        start_app(session, env=env)
        wait_until(lambda: any(v.get("app_id") == APP_ID for v in sway.views()), what="the window at the compositor")
        meta = record(session, 4)
        assert meta["finished"]
        assert_the_test_pattern(meta)
        assert p.calls("SelectSources")[0]["options"]["cursor_mode"] == EMBEDDED
