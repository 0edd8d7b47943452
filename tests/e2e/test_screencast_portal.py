"""The real desktop portal with the tests' own ScreenCast backend, driven by a
stand-in application: what later tests of recording on Wayland stand on.
The stream is a PipeWire test pattern; the backend records what it was asked.
The client, the portal and PipeWire run as an ordinary user, as on a user's
desktop: the portal identifies its caller through the caller's /proc entries."""

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from harness import closed_after_test, wait_until
from portal import FEED_SIZE, missing, portals
from pulse import Pulse, PipeWire
from services import GRANT_USER, UserDesktop, ensure_user

pytestmark = pytest.mark.skipif(bool(missing()), reason=f"needs {', '.join(missing())}")

MONITOR, EMBEDDED = 1, 2


@pytest.fixture
def desktop():
    """A session of the test user, in a folder that user may enter."""
    root = Path(tempfile.mkdtemp(prefix="quorvel-e2e-cast-"))
    root.chmod(0o755)
    d = UserDesktop(root, ensure_user(GRANT_USER))
    try:
        yield d.start()
    finally:
        d.stop()
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def pipewire(request, desktop, tmp_path):
    with closed_after_test(request, PipeWire(desktop, tmp_path, pulse=False)) as pw:
        yield pw.start()


@pytest.fixture
def portal(request, desktop, pipewire, tmp_path):
    """Starts the portal with the backend behaving as told (the version and
    the cursor modes are read once, at start)."""
    with portals(request, desktop, tmp_path) as start:
        yield start


def frame_rgb(path, x, y):
    """The colour at (x, y) of the first frame of a video."""
    w, _ = FEED_SIZE
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True, timeout=30).stdout
    i = (y * w + x) * 3
    return tuple(raw[i:i + 3])


def near(colour, expected, tolerance=40):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, expected))


def test_a_cast_records_the_stream_and_its_restore_token_comes_back(desktop, portal):
    p = portal()
    # What the running portal offers: 4 from the portal 1.16 (Debian 12), 5
    # from 1.20 (Debian 13); restore tokens came with 4.
    assert p.property("version") >= 4
    video = desktop.home / "cast.mp4"
    first = p.client("--cursor-mode", str(EMBEDDED), "--persist-mode", "2", "--record", str(video),
                     "--frames", "30")
    assert [first[s]["response"] for s in ("create", "select", "start")] == [0, 0, 0], first
    assert first["start"]["results"]["streams"][0][0] == p.node
    assert first["remote"]["fd"] and first["record"]["exit"] == 0, first
    token = first["start"]["results"]["restore_token"]
    assert token

    select = p.calls("SelectSources")[0]
    assert select["app_id"] == ""  # an application started from a shell
    assert select["options"]["types"] == MONITOR
    assert select["options"]["cursor_mode"] == EMBEDDED and select["options"]["persist_mode"] == 2
    assert "restore_data" not in select["options"]

    info = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries", "stream=codec_name,width,height,nb_read_frames",
         "-of", "json", str(video)], capture_output=True, text=True, timeout=30).stdout)["streams"][0]
    assert (info["codec_name"], info["width"], info["height"]) == ("h264", *FEED_SIZE)
    assert int(info["nb_read_frames"]) >= 25
    # The colour bars: white, then yellow, then cyan.
    bar = FEED_SIZE[0] // 7
    for n, colour in enumerate([(255, 255, 255), (255, 255, 0), (0, 255, 255)]):
        assert near(frame_rgb(video, bar * n + bar // 2, 40), colour), (n, frame_rgb(video, bar * n + bar // 2, 40))

    # The next cast with that token: the backend gets back what it handed out.
    second = p.client("--cursor-mode", str(EMBEDDED), "--persist-mode", "2", "--restore-token", token)
    assert second["start"]["response"] == 0, second
    restored = p.calls("SelectSources")[1]["options"]
    assert restored["restore_data"][:2] == ["qvfake", 1]
    assert second["start"]["results"]["restore_token"]


@pytest.mark.parametrize("behaviour, args, failing_step, answer", [
    ({"cancel": "select"}, [], "select", {"response": 1, "results": {}}),
    ({"cancel": "start"}, [], "start", {"response": 1, "results": {}}),
    # Only the hidden cursor is offered: the portal refuses the embedded one
    # as a call error, before the backend sees it.
    ({"cursor_modes": 1}, ["--cursor-mode", str(EMBEDDED)], "error", "Unavailable cursor mode 2"),
], ids=["cancelled-chooser", "cancelled-start", "cursor-mode-not-offered"])
def test_a_refused_step_stops_the_cast(portal, behaviour, args, failing_step, answer):
    p = portal(**behaviour)
    out = p.client(*args)
    if failing_step == "error":
        assert answer in out.get("error", ""), out
        assert p.property("AvailableCursorModes") == 1
    else:
        assert out[failing_step] == answer, out
    assert "remote" not in out
    if failing_step != "start":
        assert not p.calls("Start")


def test_the_backend_closing_the_session_reaches_the_application(portal):
    p = portal()
    client = p.spawn_client("--wait-closed", "30")  # ended with the portal if it hangs
    wait_until(lambda: p.calls("Start"), what="the cast to start")
    assert p.close_sessions() == 1
    out = json.loads(client.communicate(timeout=40)[0])
    assert out["start"]["response"] == 0 and out["closed"] is True, out


def test_a_portal_older_than_version_4_keeps_nothing_and_still_casts(desktop, portal):
    """The real portal says 4 or later: the fake stands in for an older one."""
    p = portal(stand_in_frontend=True, version=3)
    assert p.property("version") == 3
    video = desktop.home / "cast.mp4"
    out = p.client("--cursor-mode", str(EMBEDDED), "--record", str(video), "--frames", "10")
    assert [out[s]["response"] for s in ("create", "select", "start")] == [0, 0, 0], out
    assert "restore_token" not in out["start"]["results"]
    assert out["remote"]["fd"] and out["record"]["exit"] == 0, out
    assert video.stat().st_size > 0


def test_the_portal_refuses_a_caller_that_is_not_dumpable(portal):
    """Why Quorvel talks to the portal from a helper process: the portal opens
    the caller's /proc/PID/root, which belongs to root while the caller is
    not dumpable; the same client, dumpable, is served."""
    p = portal()
    refused = p.client("--not-dumpable")
    assert "Unable to open /proc/" in refused.get("error", ""), refused
    assert not p.calls("CreateSession")
    assert p.client()["create"]["response"] == 0


@pytest.mark.parametrize("server", [Pulse, PipeWire])
def test_a_sound_server_whose_start_fails_leaves_nothing_running(desktop, server):
    """What the recording tests stand on: a sound server that does not
    answer in time fails its start, and what it had started ends with it."""
    sound = server(desktop, desktop.root)

    def never_ready():
        raise AssertionError("timed out waiting for the sound server to answer")
    sound._wait_ready = never_ready
    with pytest.raises(AssertionError, match="timed out"):
        sound.start()
    assert sound.procs and all(p.poll() is not None for p in sound.procs)
