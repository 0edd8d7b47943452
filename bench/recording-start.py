"""Recording start: from the toggle (the app's toggle-recording action over
D-Bus, as the recording tests run it) to the first encoded frame, for the
first recording of a run and for the later ones of the same run.

Seen from outside, the first frame shows late: the file is fragmented MP4
written unbuffered, and the muxer writes the first fragment ("moof") once
FRAGMENT seconds of video have reached it, the next one FRAGMENT later; the
header may come with it (measured on Debian 12: 893 bytes, then the first
fragment within 10 ms). So the first frame is taken as the first
fragment's time less FRAGMENT (the fragment length of
src/platform/linux/capture/gst_capture.cpp, kFragmentMs): an estimate that
errs late by the last frame's encoding, alike for every recording. The
times to the file's first bytes and to its first fragment are printed too.

The reference for the later recordings is `ffmpeg -f x11grab` with libx264
at Quorvel's settings, from its start to its first encoded frame on its
output (raw H.264 flushed per packet). The last line is
`recording-start ratio=R goal=1.2` with R the first recording's time over
the later ones' median.

    python3 bench/recording-start.py [RECORDINGS]
"""

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _common import describe, now, toggle_recording
from harness import Session, wait_until  # noqa: E402 (found through _common's path)
from pulse import Pulse  # noqa: E402

GOAL = 1.2
FRAGMENT = 1.0


def first_frame_seconds(session):
    """One recording: the toggle to its file's first bytes and to its first
    fragment, then the stop."""
    folder = session.ferrow.config / "recordings"
    before = set(folder.glob("*.json")) if folder.exists() else set()
    mark = len(session.ferrow.lines())
    began = now()
    toggle_recording(session)
    meta = wait_until(lambda: sorted(set(folder.glob("*.json")) - before), timeout=30, interval=0.002,
                      what="the recording's record")[0]
    video = meta.with_suffix(".mp4")
    wait_until(lambda: video.exists() and video.stat().st_size > 0, timeout=30, interval=0.002,
               what="the recording's first bytes")
    header = now() - began
    wait_until(lambda: b"moof" in video.read_bytes(), timeout=30, interval=0.002,
               what="the recording's first fragment")
    fragment = now() - began
    # Stopped once it uploads, as a user's recording is.
    session.ferrow.wait_for(r"^PUT /api/screen-recordings/[^ ]*/audio", after=mark, timeout=30)
    toggle_recording(session)
    session.ferrow.wait_for(r"/finish", after=mark, timeout=60)
    return header, fragment


def ffmpeg_first_frame_seconds(session):
    began = now()
    proc = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-i",
                             session.desktop.env["DISPLAY"] + "+0,0", "-c:v", "libx264", "-preset", "veryfast",
                             "-tune", "zerolatency", "-g", "60", "-pix_fmt", "yuv420p", "-flush_packets", "1",
                             "-f", "h264", "-"], env=session.desktop.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        first = proc.stdout.read(1)
        elapsed = now() - began
        if not first:
            raise RuntimeError("ffmpeg ended before its first frame")
        return elapsed
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        session = Session(root)
        pulse = Pulse(session.desktop, root).start()
        try:
            session.app.start()
            session.ferrow.wait_for(r"^GET /_route\?hash=$", timeout=60)
            quorvel, ffmpeg = [], []
            for i in range(count):
                quorvel.append(first_frame_seconds(session))
                # Between Quorvel's recordings, so that both sides see the same machine.
                if i:
                    ffmpeg.append(ffmpeg_first_frame_seconds(session))
                time.sleep(0.5)
        finally:
            pulse.stop()
            session.close()
    print(describe("file's first bytes", [h for h, _ in quorvel], "ms", 1000))
    print(describe("first fragment", [f for _, f in quorvel], "ms", 1000))
    estimates = [f - FRAGMENT for _, f in quorvel]
    first, later = estimates[0], estimates[1:]
    print(f"first frame (the first fragment less {FRAGMENT:g} s):")
    print(f"   first: {first * 1000:.1f} ms")
    print(describe("later", later, "ms", 1000))
    print(describe("ffmpeg", ffmpeg, "ms", 1000))
    print(f"later over ffmpeg: ratio={statistics.median(later) / statistics.median(ffmpeg):.3f} (no goal)")
    print(f"recording-start ratio={first / statistics.median(later):.3f} goal={GOAL}")


if __name__ == "__main__":
    main()
