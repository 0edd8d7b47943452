"""Desktop notifications for a user who is not looking at Quorvel: a
recording that ended saved, or stopped early with its reason, told through
the desktop's org.freedesktop.Notifications (fake_tray.py's) while the
window is hidden; activating the notification shows the videos.

The update installed behind a hidden window is told the same way; its test
lives with the other update tests (test_update_ui.py)."""

import pytest

from harness import closed_after_test, wait_until
from pulse import Pulse
from test_navigation import start
from test_recording import start_recording, toggle
from tray import fake_tray, notices
from wm_close import close_window

VIDEOS = r"^GET /_route\?hash=%23%2Fvideos$"
SAVED_UNTIL_THEN = " What was recorded until then has been saved."


@pytest.fixture
def sound(request, session, tmp_path):
    with closed_after_test(request, Pulse(session.desktop, tmp_path)) as p:
        yield p.start()


# How the recording ends, and the notification's title and body.
ENDINGS = {
    "the user stops it": ("Recording saved", lambda body: body == "It is with your videos in Quorvel."),
    "the sound server goes away": (
        "The recording stopped early",
        lambda body: body.startswith("The sound could not be recorded any more (") and body.endswith(SAVED_UNTIL_THEN)),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_recording_that_ends_behind_a_hidden_window_is_told_by_a_notification_that_shows_the_videos(
        request, session, sound, tmp_path, ending):
    title, body_fits = ENDINGS[ending]
    # With a tray, closing hides the window: the user is elsewhere.
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        start(session)
        meta = start_recording(session)
        close_window(session.desktop.env["DISPLAY"], session.main_window)
        wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
        mark = len(session.ferrow.lines())
        if ending == "the user stops it":
            toggle(session)
        else:
            sound.kill()
        session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish ", after=mark, timeout=30)
        note = wait_until(lambda: next((n for n in notices(tray) if n["summary"] == title), None), timeout=15,
                          what="the notification")
        assert body_fits(note["body"]), note
        assert "default" in note["actions"][0::2], note
        assert [n["summary"] for n in notices(tray)] == [title], "one notification, no other news"
        # The window shows the videos as ever; the user goes elsewhere in the
        # page, and the notification brings the videos back.
        session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
        session.ferrow.page_do("location.hash = '#/notes';")
        session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fnotes$", after=mark)
        mark = len(session.ferrow.lines())
        tray.call("InvokeAction", "", str(note["id"]), "default")
        session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
