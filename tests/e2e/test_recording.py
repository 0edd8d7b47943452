"""Screen recording through the application's D-Bus action: the video file,
the audio at the stand-in server, the finish, the videos page; a server that
refuses the finish, hangs on uploads or names a hostile file or id; a
recording whose program is killed or whose sound server goes away."""

import json
import math
import os
import re
import signal
import stat
import struct
import subprocess
import time

import pytest

from harness import APP_ID, closed_after_test, wait_until
from pulse import SERVERS, PipeWire
from user_recording import session  # noqa: F401 (a fixture: the program as an ordinary user)

TONE_HZ = 1000


@pytest.fixture(params=sorted(SERVERS))
def pulse(request, session, tmp_path):
    """Each test runs on PulseAudio and on PipeWire's Pulse server."""
    if request.param == "pipewire" and PipeWire.missing():
        pytest.skip(f"PipeWire is not installed ({', '.join(PipeWire.missing())} missing)")
    with closed_after_test(request, SERVERS[request.param](session.desktop, tmp_path)) as p:
        yield p.start()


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
    proc = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    return proc


def start_recording(session):
    """Starts a recording and waits for its first audio upload, which comes
    one pump interval after capture started; answers the recording's record
    as it was when the recording opened."""
    before = {m["id"] for m in recordings(session)}
    mark = len(session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(r"^PUT /api/screen-recordings/[^ ]*/audio", after=mark, timeout=30)
    return next(m for m in recordings(session) if m["id"] not in before)


def audio_channels(session, rid):
    pcm = (session.ferrow.config / "recordings" / f"{rid}.pcm").read_bytes()
    frames = len(pcm) // 4
    samples = struct.unpack(f"<{frames * 2}h", pcm[:frames * 4])
    return samples[0::2], samples[1::2]


def rms(values):
    return math.sqrt(sum(v * v for v in values) / len(values)) if values else 0.0


def answers(session, n):
    """The page still answers: the main loop is not stuck."""
    session.ferrow.page_do(f'qvReport("alive", {{n: {n}}})')
    session.ferrow.wait_event("alive", count=n, timeout=10)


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
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,color_space,color_range:format=duration",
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
    video = [s for s in info["streams"] if s["codec_type"] == "video"]
    assert [s["codec_name"] for s in video] == ["h264"]
    # The stream says which colours it holds, so a player turns them back into the screen's.
    assert (video[0]["color_space"], video[0]["color_range"]) == ("smpte170m", "tv")
    # The encoder writes its settings into the stream: constant quality, with
    # no maximum rate to blur a busy screen.
    with open(meta["file"], "rb") as f:
        settings = f.read()
    assert b"rc=crf" in settings and b"crf=23.0" in settings and b"vbv_maxrate" not in settings
    # The video also holds what was captured while the start was being
    # reported, which takes longer on a busy machine.
    assert 6.0 < float(info["format"]["duration"]) < 9.5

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
    # The system channel carries what the sink played, whatever the sound
    # server (one that records the default source in its place gives silence).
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
    meta = start_recording(session)
    # The page keeps answering while an upload hangs.
    answers(session, 1)
    time.sleep(4)  # more chunks queue up behind the hung one
    toggle(session)
    stopped = time.monotonic()
    # Capture stops at once: the video is complete long before the uploads give up.
    wait_until(lambda: os.path.exists(meta["file"]) and probe(meta["file"])["streams"], timeout=15,
               what="a complete video")
    answers(session, 2)
    # The queued audio gets 20 s in all, not 20 s each; then the recording is finished.
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish", timeout=40)
    assert time.monotonic() - stopped < 27  # at most 5 s for the file, then 20 s for the audio
    log = (session.app.logs / "quorvel-0.log").read_text()
    dropped = re.search(r"dropped (\d+) audio chunk", log)
    assert dropped and int(dropped.group(1)) >= 3, log[-2000:]


def test_sigkill_during_a_recording_leaves_a_playable_video(session, pulse):
    proc = start_app(session)
    meta = start_recording(session)
    first = time.time()  # the first upload: about 2 s after capture started
    time.sleep(6)
    proc.send_signal(signal.SIGKILL)
    proc.wait(10)
    captured = time.time() - first + 2
    info = probe(meta["file"])
    assert [s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"] == ["h264"]
    # Written in one-second fragments: all but about the last two seconds
    # play (the video may begin a little before the start was reported).
    assert captured - 2.5 < float(info["format"]["duration"]) < captured + 3, (captured, info)


def test_the_sound_server_going_away_ends_the_recording_saved_and_explained(session, pulse, tmp_path):
    pulse.play_tone(tmp_path, TONE_HZ)
    start_app(session)
    meta = start_recording(session)
    time.sleep(3)
    pulse.kill()
    killed = time.monotonic()
    session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", timeout=30)
    session.desktop.find_window("^The recording stopped early$", timeout=15)
    assert time.monotonic() - killed < 15
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$", timeout=15)
    meta = recordings(session)[0]
    assert meta["finished"] and 4 < meta["duration"] < 12
    info = probe(meta["file"])
    assert [s["codec_name"] for s in info["streams"] if s["codec_type"] == "video"] == ["h264"]
    assert float(info["format"]["duration"]) > 4
    # The audio until then reached the server.
    _, system = audio_channels(session, meta["id"])
    assert rms(system[16000:16000 * 3]) > 0.3 * 32767 / math.sqrt(2)


def test_a_reply_naming_an_unfit_file_fails_the_start_and_leaves_it_as_it_was(session, pulse, tmp_path):
    proc = start_app(session)
    notes = tmp_path / "notes.txt"
    notes.write_text("my notes\n")
    link = tmp_path / "link.mp4"
    link.symlink_to(notes)
    fifo = tmp_path / "fifo.mp4"
    os.mkfifo(fifo)
    # The app starts in the suite's folder (its /proc/PID/cwd is closed to
    # anyone but root: the program is not dumpable).
    cwd = os.getcwd()
    cases = [(str(notes), "the file already exists and is not empty"),
             (str(link), "it is a symbolic link"),
             ("relative.mp4", "it is not an absolute path"),
             (str(fifo), "it is not a regular file")]
    for n, (file, why) in enumerate(cases, start=1):
        behave(session, replyFile=file)
        mark = len(session.ferrow.lines())
        toggle(session)
        alert = session.desktop.find_window("^Could not start recording$", timeout=20)
        # The recording the server opened is deleted, as for a capture that does not start.
        session.ferrow.wait_for(r"^DELETE /api/screen-recordings/rec-[0-9-]+ x-vault-write=1$", after=mark)
        assert not any("/audio" in line for line in session.ferrow.lines()[mark:])
        text = session.desktop.run(["xdotool", "getwindowname", alert]).stdout
        assert text.strip() == "Could not start recording"
        answers(session, n)
        session.desktop.keys(alert, "Return")
        wait_until(lambda: not session.desktop.run(["xdotool", "search", "--onlyvisible", "--name",
                                                    "^Could not start recording$"]).stdout.strip(),
                   what="the alert to close")
    assert notes.read_text() == "my notes\n"
    assert link.is_symlink() and os.readlink(link) == str(notes)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert not os.path.exists(os.path.join(cwd, "relative.mp4"))
    assert not [m for m in recordings(session) if m.get("finished")]


def test_a_hostile_id_stays_inside_the_recordings_path(session, pulse):
    start_app(session)
    behave(session, replyId="../../../escape")
    meta = start_recording(session)
    time.sleep(1)
    toggle(session)
    session.ferrow.wait_for(r"^POST /api/screen-recordings/\.\.%2F\.\.%2F\.\.%2Fescape/finish", timeout=30)
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$", timeout=15)
    assert recordings(session)[0]["finished"]
    api = [line for line in session.ferrow.lines() if re.match(r"^(PUT|POST|DELETE) ", line)]
    assert all(line.split(" ")[1].startswith("/api/screen-recordings") for line in api), api
    assert not any("escape" in line and "%2Fescape/" not in line for line in api), api
    assert meta["replyId"] == "../../../escape"

    # An id that could not be one level of a path starts nothing.
    behave(session, replyId="")
    toggle(session)
    session.desktop.find_window("^Could not start recording$", timeout=20)
    assert not any(re.match(r"^PUT /api/screen-recordings//", line) for line in session.ferrow.lines())


def test_the_microphone_is_a_real_input_never_a_monitor(session, pulse, tmp_path):
    """The default source may be the monitor of the output; the microphone
    channel still records the real input (the silent null source), and
    without a real input "mic" is false and the channel silent."""
    pulse.play_tone(tmp_path, TONE_HZ)
    pulse.pactl("set-default-source", "qvsink.monitor")
    start_app(session)
    for expected_mic in (True, False):
        meta = start_recording(session)
        time.sleep(2)
        toggle(session)
        session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish", timeout=30)
        meta = next(m for m in recordings(session) if m["id"] == meta["id"])
        assert meta["start"]["transcribe"]["mic"] is expected_mic
        mic, system = audio_channels(session, meta["id"])
        assert rms(system[8000:-8000]) > 0.3 * 32767 / math.sqrt(2)
        assert max(abs(v) for v in mic) < 100
        # No real input left: only the monitor remains as a source.
        pulse.remove_microphone()


def test_a_quit_while_the_recording_starts_waits_for_it_then_finishes_it(session, pulse):
    # The quit gives a start 5 s: the server's 2 s leave the capture 3 s to
    # begin, which a loaded machine needs (with 3 s it ran out under load).
    behave(session, startDelay=2)
    proc = start_app(session)
    mark = len(session.ferrow.lines())
    toggle(session)
    session.ferrow.wait_for(r"^POST /api/screen-recordings x-vault-write=1$", after=mark)
    proc.send_signal(signal.SIGTERM)  # while the server is still opening the recording
    session.ferrow.wait_for(r"^POST /api/screen-recordings/rec-[0-9-]+/finish x-vault-write=1$", after=mark,
                            timeout=40)
    assert proc.wait(30) == 0
    meta = recordings(session)[0]
    assert meta["finished"]
    assert [s["codec_name"] for s in probe(meta["file"])["streams"] if s["codec_type"] == "video"] == ["h264"]


def test_without_its_recording_module_the_app_starts_and_a_recording_says_what_is_missing(session, pulse):
    """The recorder comes from a module loaded at the first recording; a copy
    that lacks it still starts, and the recording's start says why it fails."""
    (session.app.bundle / "Contents" / "lib" / "libquorvel-recording.so").unlink()
    start_app(session)
    mark = len(session.ferrow.lines())
    toggle(session)
    alert = session.desktop.find_window("^Could not start recording$", timeout=20)
    assert not any("/api/screen-recordings" in line for line in session.ferrow.lines()[mark:])
    answers(session, 1)
    session.desktop.keys(alert, "Return")
    wait_until(lambda: "Recording module not loaded" in "".join(p.read_text() for p in session.app.logs.glob("*.log")),
               what="the missing module in the log")


def maps(pid):
    try:
        return open(f"/proc/{pid}/maps").read()
    except OSError:
        return ""


def test_the_capture_is_prepared_after_the_first_page_opening_no_device_and_the_first_recording_runs(
        session, pulse):
    """Once the first page has loaded, the recording module, GStreamer and
    the capture's plug-ins (the encoder's among them) are loaded off the main
    thread; nothing of that talks to the sound server. The first recording
    then runs, and a later one, each with its pictures evenly spaced from
    the first on."""
    proc = start_app(session)
    wait_until(lambda: "libquorvel-recording.so" in maps(proc.pid) and "libgstx264.so" in maps(proc.pid),
               timeout=20, what="the recording module and the encoder to be loaded ahead")
    time.sleep(1)  # whatever the preparation does, it has done by now
    clients = pulse.pactl("list", "clients")
    assert f'application.process.id = "{proc.pid}"' not in clients, clients
    assert not any("/api/screen-recordings" in line for line in session.ferrow.lines())

    for _ in range(2):
        mark = len(session.ferrow.lines())
        meta = start_recording(session)
        time.sleep(1)
        toggle(session)
        session.ferrow.wait_for(rf"^POST /api/screen-recordings/{meta['id']}/finish x-vault-write=1$", after=mark,
                                timeout=30)
        out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "packet=dts_time", "-of", "csv=p=0", meta["file"]],
                             capture_output=True, text=True, timeout=30)
        times = sorted(float(t) for t in out.stdout.split())
        assert len(times) > 30, out.stderr
        # The pipeline once waited for the file's first bytes before it
        # played, which held the screen back for 1.5 s after its first two
        # pictures.
        gaps = [b - a for a, b in zip(times, times[1:])]
        assert max(gaps) < 0.25, gaps[:10]
        time.sleep(1)  # the controls end the recording once the finish is answered


@pytest.mark.parametrize("delay", [0, 0.02, 0.06])
def test_a_quit_while_the_capture_is_prepared_ends_the_program_cleanly(session, delay):
    """SIGTERM a moment after the recording module began to load (the
    preparation takes about a tenth of a second: the module, GStreamer's
    registry, the plug-ins): the program ends with status 0, within the
    quit's usual time."""
    proc = start_app(session)
    wait_until(lambda: "libquorvel-recording.so" in maps(proc.pid), timeout=20, interval=0.001,
               what="the recording module to be loaded ahead")
    time.sleep(delay)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(15) == 0
    log = "".join(p.read_text(errors="replace") for p in session.app.logs.glob("*.log"))
    assert "CRITICAL" not in log and "Segmentation" not in log, log[-2000:]
