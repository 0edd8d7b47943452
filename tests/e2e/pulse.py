"""A private PulseAudio for tests and benchmarks that record sound."""

import math
import signal
import struct
import subprocess
from pathlib import Path

from harness import _kill_group, wait_until


class Pulse:
    """A private PulseAudio with a null sink (and its monitor) and a null
    source, both the defaults, on a socket of its own."""

    def __init__(self, desktop, root: Path):
        self.desktop = desktop
        self.socket = root / "pulse" / "native"
        self.socket.parent.mkdir()
        self.proc = None
        self.player = None

    def start(self):
        env = dict(self.desktop.env)
        env.pop("DISPLAY", None)  # no X11 bell or session modules
        self.proc = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--system=no",
             "--disable-shm=yes",
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
             "--load=module-null-sink sink_name=qvsink rate=48000",
             "--load=module-null-source source_name=qvmic rate=48000"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.desktop.env["PULSE_SERVER"] = f"unix:{self.socket}"
        wait_until(lambda: self.desktop.run(["pactl", "info"]).returncode == 0, what="PulseAudio")
        return self

    def play_tone(self, root: Path, hz, seconds=60):
        """Plays a 1 kHz tone into the sink in the background."""
        path = root / "tone.raw"
        frames = 48000 * seconds
        with open(path, "wb") as f:
            for i in range(frames):
                v = int(0.5 * 32767 * math.sin(2 * math.pi * hz * i / 48000))
                f.write(struct.pack("<hh", v, v))
        self.player = subprocess.Popen(
            ["pacat", "--playback", "--device=qvsink", "--format=s16le", "--rate=48000", "--channels=2", str(path)],
            env=self.desktop.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def pactl(self, *args):
        out = self.desktop.run(["pactl", *args])
        assert out.returncode == 0, out.stderr
        return out.stdout

    def kill(self):
        """Ends the sound server at once, as a crash would."""
        _kill_group(self.player, signal.SIGKILL)
        _kill_group(self.proc, signal.SIGKILL)

    def stop(self):
        _kill_group(self.player)
        _kill_group(self.proc)
