"""Desktop notifications for a user who is not looking at Quorvel: a
recording that ended saved, or stopped early with its reason, told while the
window is hidden; activating the notification shows the videos. The desktop
here is as GNOME Shell is to a copy run from its folder (fake_tray.py's
--gtk-notifications): GApplication's own notifications of an application
without a desktop entry are refused, so they come through
org.freedesktop.Notifications; a copy with an installed desktop entry sends
GApplication's.

The update installed behind a hidden window is told the same way; its test
lives with the other update tests (test_update_ui.py)."""

import pytest

import time

from harness import APP_ID, closed_after_test, wait_until
from pulse import Pulse
from test_navigation import start
from test_recording import recordings, start_recording, toggle
from tray import button_key, fake_tray, notices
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


def end_behind_a_hidden_window(session, end):
    """Records, hides the window (a tray is there) and ends the recording
    with `end`; answers the page log's mark from before the end."""
    start(session)
    meta = start_recording(session)
    close_window(session.desktop.env["DISPLAY"], session.main_window)
    wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
    mark = len(session.ferrow.lines())
    end()
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish ", after=mark, timeout=30)
    return mark


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_recording_that_ends_behind_a_hidden_window_is_told_by_a_notification_that_shows_the_videos(
        request, session, sound, tmp_path, ending):
    title, body_fits = ENDINGS[ending]
    # With a tray, closing hides the window: the user is elsewhere.
    with fake_tray(request, session.desktop, tmp_path, "--watcher", "--gtk-notifications") as tray:
        end = (lambda: toggle(session)) if ending == "the user stops it" else sound.kill
        mark = end_behind_a_hidden_window(session, end)
        note = wait_until(lambda: next((n for n in notices(tray) if n["summary"] == title), None), timeout=15,
                          what="the notification")
        assert body_fits(note["body"]), note
        assert "default" in note["actions"][0::2], note
        assert [n["summary"] for n in notices(tray)] == [title], "one notification, no other news"
        assert tray.calls("AddNotification") == [], "GApplication's own would have been dropped"
        # The page moves to the videos behind the hidden window, which stays
        # where the user left it: brought forward without the user's token it
        # would be a second piece of news ("Quorvel is ready"). The user goes
        # elsewhere in the page, and the notification brings the videos back.
        session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)
        assert session.desktop.windows() == []
        session.ferrow.page_do("location.hash = '#/notes';")
        session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fnotes$", after=mark)
        mark = len(session.ferrow.lines())
        tray.call("InvokeAction", "", str(note["id"]), "default")
        session.ferrow.wait_for(VIDEOS, after=mark, timeout=15)


def test_with_a_desktop_entry_installed_the_shell_takes_the_applications_own_notifications(
        request, session, sound, tmp_path):
    entry = session.desktop.home / ".local" / "share" / "applications" / f"{APP_ID}.desktop"
    entry.parent.mkdir(parents=True, exist_ok=True)
    entry.write_text(f"[Desktop Entry]\nType=Application\nName=Quorvel\nExec={session.app.executable}\n")
    with fake_tray(request, session.desktop, tmp_path, "--watcher", "--gtk-notifications") as tray:
        end_behind_a_hidden_window(session, lambda: toggle(session))
        added = wait_until(lambda: tray.calls("AddNotification"), timeout=15, what="the notification")
        app_id, _, note = added[0]["args"]
        assert app_id == APP_ID and note["title"] == "Recording saved", added
        assert note["default-action"] == "app.show-videos", note
        assert notices(tray) == []


def stop_recording_action(session, target):
    """The recording notice's button as the desktop runs it over D-Bus."""
    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                               "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                               "stop-recording", f"[<'{target}'>]", "{}"])
    assert out.returncode == 0, out.stderr


def test_a_late_notification_server_gets_the_recording_notice_withdrawn_and_its_button_does_nothing_after(
        request, session, sound, tmp_path):
    """Without a tray the recording's notice stands in, with a Stop button.
    A server that answers each notice 8 s late: a recording stopped before
    that answer still has its notice withdrawn once the answer comes, and a
    click on its button afterwards starts no recording."""
    with fake_tray(request, session.desktop, tmp_path, "", "--gtk-notifications", "--notify-delay", "8") as tray:
        start(session)
        meta = start_recording(session)
        note = wait_until(lambda: notices(tray), timeout=15, what="the recording notice")[0]
        assert note["summary"] == "Quorvel is recording the screen"
        # The button carries the recording it stops: a name of another one stops nothing.
        stop_recording_action(session, "another-recording")
        time.sleep(1)
        assert not next(m for m in recordings(session) if m["id"] == meta["id"]).get("finished")
        mark = len(session.ferrow.lines())
        toggle(session)
        session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish ", after=mark, timeout=30)
        assert tray.calls("CloseNotification") == [], "the server has not said which notice is which yet"
        wait_until(lambda: [note["id"]] in [c["args"] for c in tray.calls("CloseNotification")], timeout=20,
                   what="the notice to be withdrawn after the late answer")
        # The server still shows the notice a moment (or a slow one, for good):
        # its button does nothing now.
        mark = len(session.ferrow.lines())
        count = len(recordings(session))
        tray.call("InvokeAction", "", str(note["id"]), button_key(note, "Stop Recording"))
        time.sleep(3)
        assert len(recordings(session)) == count
        assert not any(line.startswith("POST /api/screen-recordings") for line in session.ferrow.lines()[mark:])
