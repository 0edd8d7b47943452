"""Screen recording through the application's D-Bus action: the video file,
the audio at the stand-in server, the finish, the videos page, and a server
that refuses the finish or hangs on uploads."""

import json
import math
import os
import struct
import subprocess
import time

import pytest

from harness import APP_ID, wait_until
from pulse import Pulse

TONE_HZ = 1000


@pytest.fixture
def pulse(session, tmp_path):
    p = Pulse(session.desktop, tmp_path).start()
    try:
        yield p
    finally:
        p.stop()


def toggle(session):
    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                               "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                               "toggle-recording", "[]", "{}"])
    assert out.returncode == 0, out.stderr


def recordings(session):
    folder = session.ferrow.config / "recordings"
    metas = [json.loads(p.read_text()) for p in sorted(folder.glob("*.json"))] if folder.exists() else []
    return metas


def behave(session, **behaviour):
    (session.ferrow.config / "ferrow-recording-behaviour.json").write_text(json.dumps(behaviour))


def start_app(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")


def record(session, seconds):
    mark = len(session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(r"^POST /api/screen-recordings x-vault-write=1$", after=mark)
    meta = wait_until(lambda: recordings(session), what="the recording to open")[0]
    # Capture starts a moment after the server opened the recording (longer on
    # a busy machine), and the recording's clock with it; the first audio
    # upload comes one pump interval after that.
    session.ferrow.wait_for(rf"^PUT /api/screen-recordings/{meta['id']}/audio", after=mark, timeout=30)
    time.sleep(max(seconds - 2, 0))
    toggle(session)
    return meta["id"]


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name:format=duration",
                          "-of", "json", str(path)], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


def test_recording_writes_the_video_streams_the_audio_and_shows_the_videos(session, pulse, tmp_path):
    pulse.play_tone(tmp_path, TONE_HZ)
    start_app(session)
    rid = record(session, 7)
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{rid}/finish x-vault-write=1$", timeout=30)
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$", timeout=15)

    meta = recordings(session)[0]
    assert meta["start"] == {"action": "start", "native": True, "mimeType": "video/mp4",
                             "transcribe": {"mic": True, "system": True}}
    assert meta["finished"] and 6.0 < meta["duration"] < 9.5

    info = probe(meta["file"])
    assert [s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"] == ["h264"]
    assert 6.0 < float(info["format"]["duration"]) < 9.0

    # Chunks about every 2 s while recording, then the last one at stop, all before the finish.
    times = [c["t"] for c in meta["chunks"]]
    assert len(times) >= 4 and times == sorted(times) and times[-1] <= meta["finishedAt"]
    gaps = [b - a for a, b in zip(times, times[1:-1])]
    assert all(1.5 < g < 2.5 for g in gaps), gaps

    pcm = (session.ferrow.config / "recordings" / f"{rid}.pcm").read_bytes()
    assert len(pcm) % 4 == 0 and len(pcm) == meta["audioBytes"]
    frames = len(pcm) // 4
    assert 5.5 * 16000 < frames < 9.5 * 16000
    samples = struct.unpack(f"<{frames * 2}h", pcm)
    mic, system = samples[0::2], samples[1::2]
    # Away from the edges, where capture and stop trim the stream.
    middle = system[frames // 4: 3 * frames // 4]
    rms = math.sqrt(sum(v * v for v in middle) / len(middle))
    assert 0.3 * 32767 / math.sqrt(2) < rms < 0.7 * 32767 / math.sqrt(2)
    crossings = sum(1 for a, b in zip(middle, middle[1:]) if a < 0 <= b)
    assert abs(crossings / (len(middle) / 16000) - TONE_HZ) < 20
    assert max(abs(v) for v in mic) < 100  # the null source is silent


def test_a_refused_finish_shows_why_the_recording_was_not_saved(session, pulse):
    behave(session, finish=500)
    start_app(session)
    record(session, 2)
    session.desktop.find_window("^The recording was not saved$", timeout=30)
    assert not any(r.endswith("%23%2Fvideos") for r in session.ferrow.routes())


def test_hung_audio_uploads_delay_neither_the_window_nor_the_stop(session, pulse):
    behave(session, audioHang=300)
    start_app(session)
    mark = len(session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(r"^PUT /api/screen-recordings/.*/audio", after=mark, timeout=15)
    # The page keeps answering while an upload hangs.
    session.ferrow.page_do('qvReport("alive", {n: 1})')
    session.ferrow.wait_event("alive", timeout=5)
    toggle(session)
    meta = recordings(session)[0]
    # Capture stops at once: the video is complete long before the uploads give up.
    wait_until(lambda: os.path.exists(meta["file"]) and probe(meta["file"])["streams"], timeout=15,
               what="a complete video")
    session.ferrow.page_do('qvReport("alive", {n: 2})')
    session.ferrow.wait_event("alive", count=2, timeout=5)
    # Each hung upload is given up after 20 s; then the recording is finished.
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish", timeout=90)
