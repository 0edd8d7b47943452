"""Private sound servers for tests and benchmarks that record sound.

Both speak the Pulse protocol on a socket of their own, with a null sink
"qvsink" (and its monitor) and a silent source "qvmic", both the defaults:
PulseAudio itself, and PipeWire with WirePlumber and PipeWire's Pulse server,
the stack that most desktops now run. They run as the desktop's user (a
services.UserDesktop's, or the tests' own), as a session's sound server does,
with their sockets in that user's runtime folder. A start that fails ends
whatever it had started.
"""

import math
import os
import shutil
import signal
import struct
import subprocess
from pathlib import Path

from harness import _kill_group, wait_until

SINK = "qvsink"
MIC = "qvmic"


def tone_file(root: Path, hz, seconds=60):
    """Raw 48 kHz stereo S16LE of a sine at half scale."""
    path = root / f"tone-{hz}.raw"
    if not path.exists():
        frames = 48000 * seconds
        one = [int(0.5 * 32767 * math.sin(2 * math.pi * hz * i / 48000)) for i in range(48000)]
        second = b"".join(struct.pack("<hh", v, v) for v in one)
        with open(path, "wb") as f:
            for _ in range(frames // 48000):
                f.write(second)  # a whole number of periods per second: it repeats seamlessly
    return path


def spawn(desktop, argv, **kwargs):
    """Starts `argv` as the desktop's user, in a process group of its own,
    with the desktop's environment unless told otherwise."""
    if hasattr(desktop, "popen"):  # services.UserDesktop
        return desktop.popen(argv, **kwargs)
    kwargs.setdefault("env", desktop.env)
    return subprocess.Popen(argv, start_new_session=True, **kwargs)


def user_folder(desktop, path: Path):
    """Makes `path` (with any missing parents) and hands it to the desktop's
    user, who then may write there."""
    path.mkdir(parents=True, exist_ok=True)
    pw = getattr(desktop, "pw", None)
    if pw is not None:
        os.chown(path, pw.pw_uid, pw.pw_gid)
    return path


class _Server:
    name = ""

    def __init__(self, desktop, root: Path):
        self.desktop = desktop
        self.root = root
        self.procs = []
        self.player = None

    def _spawn(self, argv, env=None, log=None):
        out = open(self.root / log, "w") if log else subprocess.DEVNULL
        proc = spawn(self.desktop, argv, env=env or self.desktop.env, stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc

    def start(self):
        """Starts the server; one that fails to start leaves nothing running."""
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def play_tone(self, root: Path, hz, seconds=60):
        """Plays a tone into the sink in the background. The tone comes
        through standard input: the user need not read our folder."""
        with open(tone_file(root, hz, seconds), "rb") as tone:
            self.player = spawn(
                self.desktop,
                ["pacat", "--playback", f"--device={SINK}", "--format=s16le", "--rate=48000", "--channels=2"],
                stdin=tone, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pactl(self, *args):
        out = self.desktop.run(["pactl", *args])
        assert out.returncode == 0, out.stderr
        return out.stdout

    def defaults(self):
        info = self.pactl("info")
        pick = lambda key: next((l.split(":", 1)[1].strip() for l in info.splitlines() if l.startswith(key)), None)
        return pick("Default Sink"), pick("Default Source")

    def _wait_ready(self):
        wait_until(lambda: self.desktop.run(["pactl", "info"]).returncode == 0, what=f"{self.name} to answer")

    def kill(self):
        """Ends the sound server at once, as a crash would."""
        _kill_group(self.player, signal.SIGKILL)
        for proc in reversed(self.procs):
            _kill_group(proc, signal.SIGKILL)

    def stop(self):
        _kill_group(self.player)
        for proc in reversed(self.procs):
            _kill_group(proc)

    close = stop

    def diagnostics(self):
        return "\n".join(f"--- {p.name}\n{p.read_text(errors='replace')[-2000:]}"
                         for p in sorted(self.root.glob("sound-*.log")))


class Pulse(_Server):
    """PulseAudio with module-null-sink and module-null-source."""

    name = "PulseAudio"

    def __init__(self, desktop, root: Path):
        super().__init__(desktop, root)
        runtime = Path(desktop.env["XDG_RUNTIME_DIR"])
        self.socket = user_folder(desktop, runtime / "qvpulse") / "native"

    def _start(self):
        env = dict(self.desktop.env)
        env.pop("DISPLAY", None)  # no X11 bell or session modules
        self._spawn(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--system=no",
             "--disable-shm=yes",
             f"--load=module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
             f"--load=module-null-sink sink_name={SINK} rate=48000",
             f"--load=module-null-source source_name={MIC} rate=48000"], env=env)
        self.desktop.env["PULSE_SERVER"] = f"unix:{self.socket}"
        self._wait_ready()

    def remove_microphone(self):
        self.pactl("unload-module", "module-null-source")


class PipeWire(_Server):
    """PipeWire and WirePlumber in the desktop's runtime folder; with
    `pulse`, also PipeWire's Pulse server and the two null devices. The
    Pulse server has no null source: a null sink whose media class is a
    source stands in for the microphone."""

    name = "PipeWire"
    PROGRAMS = ("pipewire", "wireplumber", "pipewire-pulse")

    def __init__(self, desktop, root: Path, pulse=True):
        super().__init__(desktop, root)
        self.pulse = pulse
        self.mic_module = None

    @classmethod
    def missing(cls):
        return [p for p in cls.PROGRAMS if not shutil.which(p)]

    def _start(self):
        runtime = Path(self.desktop.env["XDG_RUNTIME_DIR"])
        env = dict(self.desktop.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self._spawn(["pipewire"], env=env, log="sound-pipewire.log")
        wait_until(lambda: (runtime / "pipewire-0").exists(), what="PipeWire's socket")
        self._spawn(["wireplumber"], env=env, log="sound-wireplumber.log")
        if not self.pulse:
            # The session manager is up once it is a client of the graph.
            wait_until(lambda: "WirePlumber" in self.desktop.run(["pw-cli", "ls", "Client"]).stdout,
                       what="WirePlumber")
            return
        self._spawn(["pipewire-pulse"], env=env, log="sound-pipewire-pulse.log")
        self.desktop.env["PULSE_SERVER"] = f"unix:{runtime / 'pulse' / 'native'}"
        self._wait_ready()
        self.pactl("load-module", "module-null-sink", f"sink_name={SINK}", "rate=48000")
        self.mic_module = self.pactl("load-module", "module-null-sink", f"sink_name={MIC}", "rate=48000",
                                     "sink_properties=media.class=Audio/Source/Virtual").strip()
        # Made the defaults as a user's choice is, through the Pulse server:
        # WirePlumber 0.4 (Debian 12) picks both by itself, but 0.5 (Debian
        # 13) leaves the virtual source unchosen, and the Pulse server then
        # names the sink's monitor as the default source. pipewire-pulse hands
        # the choice to WirePlumber (its default.configured.* metadata), which
        # applies it a moment later. Needed from 0.5 on, so it stays after
        # Debian 12.
        self.pactl("set-default-sink", SINK)
        self.pactl("set-default-source", MIC)
        wait_until(lambda: self.defaults() == (SINK, MIC), what="the null devices to be the defaults")

    def remove_microphone(self):
        if self.mic_module is not None:
            self.pactl("unload-module", self.mic_module)
            self.mic_module = None


SERVERS = {"pulseaudio": Pulse, "pipewire": PipeWire}
