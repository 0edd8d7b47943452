"""Recording start: from the toggle (the app's toggle-recording action over
D-Bus, as the recording tests run it) to the first encoded frame, for the
first recording of a run and for the later ones of the same run.

Seen from outside, the first frame shows late: the file is fragmented MP4,
and the muxer writes a fragment once the picture after its last one has
reached it; when the header comes depends on the pipeline and GStreamer's
version (with the first fragment, 1.5 s after the toggle, while the
program's sinks waited for a first buffer on Debian 12; with the first
picture now). So each recording's first frame is taken from
its fragments' own times: the first FRAGMENTS fragments are timed as they
appear in the file, and a fragment that appears at T, ending D seconds of
media after the file's first picture (its decode time plus its samples'
durations, less the first fragment's decode time), says that the first
picture was taken at T - D at the latest. The smallest of those is the
estimate: it errs late by the encoding of one picture and the poll, alike
for every recording, and depends neither on the header nor on how long a
fragment is. The times to the file's first bytes and to its first
fragment are printed too.

The reference for the later recordings is `ffmpeg -f x11grab` with libx264
at Quorvel's settings, from its start to its first encoded frame on its
output (raw H.264 flushed per packet). The line before the last is
`against ffmpeg: ratio=R goal=1.0`, the later recordings' median over
ffmpeg's; the last line is `recording-start ratio=R goal=1.2` with R the
first recording's time over the later ones' median.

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
from mp4_fragments import fragments  # noqa: E402
from pulse import Pulse  # noqa: E402

GOAL = 1.2
FFMPEG_GOAL = 1.0
# How many fragments time the first frame; the later ones only say later.
FRAGMENTS = 2
# Seconds from the page's route request to the first toggle.
FIRST_TOGGLE_AFTER = 2.0


def first_frame_seconds(session):
    """One recording: the toggle to its file's first bytes, to its first
    fragment and to its first frame (estimated from the fragments), then the
    stop."""
    folder = session.ferrow.config / "recordings"
    before = set(folder.glob("*.json")) if folder.exists() else set()
    mark = len(session.ferrow.lines())
    began = now()
    toggle_recording(session)
    meta = wait_until(lambda: sorted(set(folder.glob("*.json")) - before), timeout=30, interval=0.002,
                      what="the recording's record")[0]
    video = meta.with_suffix(".mp4")
    header, seen = None, []
    deadline = began + 30
    while len(seen) < FRAGMENTS:
        data = video.read_bytes() if video.exists() else b""
        at = now() - began
        if data and header is None:
            header = at
        seen += [at] * (min(len(fragments(data)), FRAGMENTS) - len(seen))
        if now() > deadline:
            raise RuntimeError(f"the recording's file has {len(seen)} of {FRAGMENTS} fragments after 30 s")
        time.sleep(0.002)
    timed = fragments(video.read_bytes())[:FRAGMENTS]
    origin = timed[0][0]
    frame = min(at - (start + length - origin) for at, (start, length) in zip(seen, timed))
    # Stopped once it uploads, as a user's recording is.
    session.ferrow.wait_for(r"^PUT /api/screen-recordings/[^ ]*/audio", after=mark, timeout=30)
    toggle_recording(session)
    session.ferrow.wait_for(r"/finish", after=mark, timeout=60)
    return header, seen[0], frame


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
            # As a user's first toggle, after the page has loaded and been
            # seen: the page asks its route before its load has ended, and
            # what the program prepares for the first recording waits for
            # that end.
            time.sleep(FIRST_TOGGLE_AFTER)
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
    print(describe("file's first bytes", [h for h, _, _ in quorvel], "ms", 1000))
    print(describe("first fragment", [f for _, f, _ in quorvel], "ms", 1000))
    estimates = [e for _, _, e in quorvel]
    first, later = estimates[0], estimates[1:]
    print(f"first frame (from the first {FRAGMENTS} fragments' times):")
    print(f"   first: {first * 1000:.1f} ms")
    print(describe("later", later, "ms", 1000))
    print(describe("ffmpeg", ffmpeg, "ms", 1000))
    print(f"against ffmpeg: ratio={statistics.median(later) / statistics.median(ffmpeg):.3f} goal={FFMPEG_GOAL}")
    print(f"recording-start ratio={first / statistics.median(later):.3f} goal={GOAL}")


if __name__ == "__main__":
    main()
