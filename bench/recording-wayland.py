"""Recording benchmark through the screen-cast portal: CPU seconds per
recorded second while recording a 1920x1080 stream at 30 frames a second
whose whole picture moves, Quorvel (the portal's PipeWire stream into
pipewiresrc, libyuv's converter, x264enc, mp4mux, and its audio) against
`gst-launch-1.0 pipewiresrc ! queue ! videoconvert ! x264enc ! mp4mux ! filesink` (a
short leaky queue, as Quorvel's) on
the same node with the same source and encoder settings (pipewiresrc's
keepalive and resend-last as Quorvel sets them; preset veryfast, tune
zerolatency, constant quantizer 23 with no maximum rate, a key frame every
60 frames).

A recorded second is 30 encoded frames, counted in each file: on a busy
machine both leaky queues drop frames, and not as many in one process as in
the other, so a pipeline that happened to encode fewer frames would look
cheaper per second of wall time while doing less of the same work.

The stream is a PipeWire test pattern handed over by the real desktop portal
with the tests' own backend (tests/e2e/portal.py), as a Wayland compositor's
screen cast is; the app runs with the portal chosen. Quorvel's cost is the
CPU time of its own process between the start and the stop of a recording;
the reference's is its process's. Runs alternate. The last line is
`recording-wayland ratio=R goal=1.0`.

    python3 bench/run.py recording-wayland [runs] [seconds]
"""

import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _common import interleaved, report, timed_recording
from harness import Session  # noqa: E402 (found through _common's path)
from portal import ScreenCastPortal  # noqa: E402
from pulse import PipeWire  # noqa: E402

# The reference is Quorvel's video pipeline with GStreamer's general
# converter (videoconvert) where Quorvel converts with libyuv; the source,
# the queue, x264enc and mp4mux are the same elements at the same settings.
# Besides the video, Quorvel mixes and resamples two sound branches and sends
# the sound and the chunks to the server (about 0.01 CPU s/s for the sound
# and 0.03 for the rest; the reference pays its process's start in turn).
GOAL = 1.0
SIZE = (1920, 1080)
# Scrolling colour bars: every frame differs from the last everywhere, as a
# screen with a moving window does where it moves.
PATTERN = ("pattern=smpte", "horizontal-speed=8")
FPS = 30
# pipewiresrc as Quorvel sets it: the last frame sent again after 100 ms
# without one (a still screen), with times from the clock.
SOURCE = ["pipewiresrc", "do-timestamp=true", "keepalive-time=100", "resend-last=true"]
ENCODER = ["x264enc", "speed-preset=veryfast", "tune=zerolatency", "pass=qual", "quantizer=23", "key-int-max=60",
           "vbv-buf-capacity=0"]


def frames(path):
    """The number of video frames in an MP4 file."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_packets", "-of", "csv=p=0", str(path)],
                         capture_output=True, text=True, timeout=60).stdout.strip()
    return int(out or 0)


def quorvel_run(session, app, seconds):
    used, video, duration = timed_recording(session, app, seconds, start_timeout=60)
    # Measured from the first chunk, 2 s after capture started: the frames
    # of that part of the file, at the file's own mean rate.
    rate = frames(video) / duration
    assert rate > 0, "Quorvel's recording holds no video frames"
    return used / ((duration - 2) * rate / FPS)


def reference_run(session, node, seconds, out):
    # Connected as the portal connects an application, through a descriptor
    # of its own (a plain connection to the session's PipeWire).
    remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    remote.connect(str(Path(session.desktop.env["XDG_RUNTIME_DIR"]) / "pipewire-0"))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    # The queue as Quorvel's: without one, or with one that blocks when the
    # encoder falls behind (a busy machine), pipewiresrc stops getting frames.
    proc = subprocess.Popen(["gst-launch-1.0", "-e", *SOURCE, f"fd={remote.fileno()}", f"path={node}", "!",
                             "queue", "max-size-buffers=3", "max-size-bytes=0", "max-size-time=0",
                             "leaky=downstream", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
                             *ENCODER, "!", "mp4mux", "!", "filesink", f"location={out}"],
                            env=session.desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            pass_fds=(remote.fileno(),))
    remote.close()
    time.sleep(seconds)
    proc.send_signal(signal.SIGINT)  # with -e: an end of stream, then the file's index
    proc.wait(60)
    length = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                             str(out)], capture_output=True, text=True, timeout=60).stdout.strip()
    # A reference whose stream stalled would cost little and flatter nobody.
    assert float(length or 0) > 0.8 * seconds, f"the reference recorded {length or 0} s of {seconds} s"
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    encoded = frames(out)
    assert encoded > 0, "the reference's recording holds no video frames"
    return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / (encoded / FPS)


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        session = Session(root)
        sound = portal = None
        try:
            sound = PipeWire(session.desktop, root).start()
            portal = ScreenCastPortal(session.desktop, root).start(size=SIZE, pattern=PATTERN)
            app = session.app.start(env=dict(session.desktop.env, QUORVEL_SCREEN_CAPTURE="portal"))
            session.ferrow.wait_for(r"^GET /_route\?hash=$", timeout=60)
            outputs = iter(range(runs))

            def one(kind):
                # Every run reads a stream of its own, as every cast is one:
                # a PipeWire test stream whose consumer also recorded sound
                # serves its next consumer a few frames and then none.
                node = portal.new_stream()
                if kind == "quorvel":
                    return quorvel_run(session, app, seconds)
                return reference_run(session, node, seconds, root / f"reference-{next(outputs)}.mp4")

            quorvel, reference = interleaved(runs, one)
        finally:
            if portal:
                portal.stop()
            if sound:
                sound.stop()
            session.close()
    report("recording-wayland", quorvel, reference, GOAL, "CPU s per recorded s", reference="gst-launch")


if __name__ == "__main__":
    main()
