"""Quitting while a screen recording runs: the recording is finished at the
server before the program ends, however the quit came and whatever the
server answers. A page that cannot answer and a log-out that ends every
process of the session at once take the same path, and the route survives
them and a kill.

A quit with an update ready is test_update_ui.py's after-quit test.
"""

import os
import signal
import time

import pytest

from harness import wait_until
from test_menus import activate, go_to_videos, start
from test_recording import behave, probe, pulse, recordings, start_app, toggle  # noqa: F401 (pulse is a fixture)
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)

FINISH_DELAY = 4


@pytest.mark.parametrize("how, behaviour", [
    # The server takes its time with the finish: the program waits for the answer.
    ("quit action", {"finishDelay": FINISH_DELAY}),
    # The server refuses it: the program still ends, normally.
    ("SIGTERM", {"finish": 500}),
    # A log-out: the web and network processes get the signal too.
    ("SIGTERM to the process group", {}),
])
def test_a_quit_during_a_recording_finishes_it_first(session, pulse, how, behaviour):
    behave(session, **behaviour)
    start_app(session)
    app = session.app.procs[0]
    mark = len(session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(r"^POST /api/screen-recordings x-vault-write=1$", after=mark)
    meta = wait_until(lambda: recordings(session), what="the recording to open")[0]
    # The first audio upload comes from the running recording's pump.
    session.ferrow.wait_for(rf"^PUT /api/screen-recordings/{meta['id']}/audio", after=mark, timeout=15)
    time.sleep(2)

    if how == "quit action":
        activate(session, "quit")
    elif how == "SIGTERM":
        app.send_signal(signal.SIGTERM)
    else:
        os.killpg(app.pid, signal.SIGTERM)
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", after=mark)
    if "finishDelay" in behaviour:
        time.sleep(FINISH_DELAY - 1)
        assert app.poll() is None, "the program ended before the server answered the finish"
    assert app.wait(30) == 0
    ended = time.time()

    # The capture was ended properly: the file is a complete video.
    info = probe(meta["file"])
    assert [s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"] == ["h264"]
    assert float(info["format"]["duration"]) > 2
    finished = recordings(session)[0]
    if "finishDelay" in behaviour:
        assert finished["finished"] and finished["finishedAt"] < ended
        assert 3 < finished["duration"] < 15


def hang_the_page(session):
    """Leaves the page in a script that never returns."""
    session.ferrow.page_do("qvReport('hanging'); setTimeout(() => { for (;;) {} }, 100);")
    session.ferrow.wait_event("hanging")
    time.sleep(0.5)


def test_a_page_stuck_in_a_script_does_not_hold_a_quit_back(session):
    app, _ = start(session)
    go_to_videos(session)
    hang_the_page(session)
    app.send_signal(signal.SIGTERM)
    # The page is not busy once it has not answered for 3 seconds.
    assert app.wait(10) == 0
    assert session.app.defaults().get("lastRoute") == "#/videos"


@pytest.mark.parametrize("how", ["SIGTERM to the process group", "SIGKILL"])
def test_the_route_survives_a_log_out_and_a_kill(session, how):
    app, _ = start(session)
    go_to_videos(session)
    if how == "SIGKILL":
        # Kept as it changes: a second after the change it is stored.
        time.sleep(2)
        app.kill()
        app.wait(10)
    else:
        # A log-out ends the web and network processes with the program, and
        # WebKit forgets the page's address with its process: the quit path
        # stores the route (before the second that the change waits for).
        os.killpg(app.pid, signal.SIGTERM)
        assert app.wait(10) == 0
    assert session.app.defaults().get("lastRoute") == "#/videos"
