"""Recording benchmark: CPU seconds per recorded second while recording a
1920x1080 screen at 30 frames a second with a window moving on it, Quorvel
(GStreamer: ximagesrc, libyuv's converter, x264enc, mp4mux, and its audio) against
`ffmpeg -f x11grab` with libx264 at the same settings (preset veryfast,
tune zerolatency, a key frame every 60 frames).

Quorvel's cost is the CPU time of its own process (not the web process)
between the start and the stop of a recording; ffmpeg's is the CPU time of
its process. Runs alternate. The last line is `recording ratio=R goal=0.8`.

    python3 bench/recording.py [runs] [seconds]
"""

import resource
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from _common import interleaved, report, timed_recording
import harness  # noqa: E402 (found through _common's path)
from harness import Session, wait_until  # noqa: E402
from pulse import Pulse  # noqa: E402

GOAL = 0.8
START_XVFB = harness.start_xvfb


def full_hd_xvfb():
    """Xvfb at 1920x1080 in place of the harness's default size."""
    original = subprocess.Popen

    def popen(argv, *args, **kwargs):
        if argv and argv[0] == "Xvfb":
            argv = [("1920x1080x24" if a == "1600x1000x24" else a) for a in argv]
        return original(argv, *args, **kwargs)

    harness.subprocess.Popen = popen
    try:
        return START_XVFB()
    finally:
        harness.subprocess.Popen = original


class Mover(threading.Thread):
    """Moves a window around the screen twenty times a second."""

    def __init__(self, desktop, window):
        super().__init__(daemon=True)
        self.desktop, self.window, self.stopped = desktop, window, threading.Event()

    def run(self):
        step = 0
        while not self.stopped.is_set():
            step += 1
            x, y = (step * 37) % 900, (step * 23) % 300
            self.desktop.run(["xdotool", "windowmove", self.window, str(x), str(y)])
            time.sleep(0.05)


def quorvel_run(session, app, seconds):
    used, _, duration = timed_recording(session, app, seconds)
    return used / (duration - 2)  # measured from the first chunk, 2 s after capture started


def ffmpeg_run(session, seconds, out):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-framerate", "30", "-video_size",
                    "1920x1080", "-draw_mouse", "1", "-i", session.desktop.env["DISPLAY"] + "+0,0", "-t",
                    str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "60",
                    "-pix_fmt", "yuv420p", str(out)], env=session.desktop.env, check=True, timeout=120,
                   capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / seconds


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    harness.start_xvfb = full_hd_xvfb
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        session = Session(root)
        harness.start_xvfb = START_XVFB
        pulse = Pulse(session.desktop, root).start()
        mover = None
        try:
            app = session.app.start()
            session.ferrow.wait_for(r"^GET /_route\?hash=$", timeout=60)
            window = wait_until(lambda: session.desktop.windows(), what="the main window")[0]
            mover = Mover(session.desktop, window)
            mover.start()
            outputs = iter(range(runs))
            quorvel, ffmpeg = interleaved(runs, lambda kind: quorvel_run(session, app, seconds) if kind == "quorvel"
                                          else ffmpeg_run(session, seconds, root / f"ffmpeg-{next(outputs)}.mp4"))
        finally:
            if mover:
                mover.stopped.set()
            pulse.stop()
            session.close()
    report("recording", quorvel, ffmpeg, GOAL, "CPU s per recorded s", reference="ffmpeg")


if __name__ == "__main__":
    main()
