"""Runs the real Quorvel bundle in a private desktop for end-to-end tests.

A Desktop is a temporary HOME with its own XDG folders, an Xvfb display and a
private D-Bus session bus. A Ferrow is the stand-in server on a free port with
its own configuration folder and request log. A Quorvel is a copy of the built
bundle in a temporary place, started from there. Tests look at results from
outside: the server's log, files, xprop and xdotool.
"""

import contextlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse
import uuid
from pathlib import Path

BUNDLE = Path(os.environ.get("QUORVEL_BUNDLE", Path(__file__).resolve().parents[2] / "build" / "Quorvel.app"))
APP_ID = "local.quorvel.Quorvel"

# Every process a test starts carries these in its environment (children
# inherit them), so that whatever outlives its test can be found and ended:
# one value per test run, and one per session. The run's value comes from
# QUORVEL_E2E_RUN, which scripts/test.sh sets; the mark has a name of its own
# so that the test runner, which carries QUORVEL_E2E_RUN, is never taken for
# a leftover.
RUN_MARK = "QUORVEL_E2E_STARTED_IN"
SESSION_MARK = "QUORVEL_E2E_SESSION"


def run_token():
    return os.environ.get("QUORVEL_E2E_RUN") or os.environ.get("QUORVEL_BUILD_DIR") or str(BUNDLE)


def marked_processes(name, value):
    """Pids of the processes whose environment holds name=value.

    The app and its web processes make themselves non-dumpable, which closes
    their environment to anyone without CAP_SYS_PTRACE, even their own user:
    in a suite run as an ordinary user, such a process of ours counts as
    marked when it descends from a marked process or from this one."""
    needle = f"{name}={value}".encode()
    found = []
    closed = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except PermissionError:
            closed.append(int(entry))
        except OSError:
            continue  # gone
    if os.geteuid() != 0:
        roots = {*found, os.getpid()}
        found += [pid for pid in closed if _owned(pid) and _descends_from(pid, roots)]
    return found


def _owned(pid):
    try:
        return real_uid(pid) == os.geteuid()
    except OSError:
        return False


def real_uid(pid):
    """The real uid of a process. (/proc/PID itself belongs to root while
    the process is not dumpable, so its owner does not tell.)"""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[1])
    return None


def _ppid(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def _descends_from(pid, roots):
    seen = set()
    while pid > 1 and pid not in seen:
        seen.add(pid)
        pid = _ppid(pid)
        if pid in roots:
            return True
    return False


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f"{pid}: " + f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"{pid}: (gone)"


def end_marked(name, value, timeout=5.0):
    """Ends every process marked name=value: SIGTERM, then SIGKILL."""
    pids = marked_processes(name, value)
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pids = [p for p in marked_processes(name, value) if _alive(p)]
            if not pids:
                return
            time.sleep(0.05)


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def unmount_document_portal(runtime: Path):
    """Unmounts the FUSE folder that the document portal mounts in a
    desktop's runtime folder. The portal starts it on any session bus where
    something asks for a portal; once killed, it leaves a dead mount that
    nothing can remove the folder under."""
    folder = str(runtime / "doc")
    try:
        with open("/proc/self/mounts") as f:
            mounted = any(line.split()[1] == folder for line in f if len(line.split()) > 1)
    except OSError:
        return
    if not mounted:
        return
    for argv in (["fusermount3", "-u", "-z", folder], ["fusermount", "-u", "-z", folder], ["umount", "-l", folder]):
        try:
            if subprocess.run(argv, capture_output=True, timeout=10).returncode == 0:
                return
        except (OSError, subprocess.TimeoutExpired):
            continue


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout=20.0, interval=0.05, what="condition"):
    """Polls until predicate() is truthy; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def start_xvfb():
    """Starts Xvfb on a display of its own; returns the process and ":N".

    Display numbers are drawn at random from a wide range rather than taken
    as the lowest free one: tests run side by side, and an Xvfb that is
    shutting down can remove the socket of a new one that took its freed
    number.
    """
    for _ in range(20):
        number = random.randrange(100, 30000)
        if os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
            continue
        read, write = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", f":{number}", "-displayfd", str(write), "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write)
        with os.fdopen(read) as pipe:
            ready = pipe.readline().strip()
        if ready:
            return proc, ":" + ready
        proc.wait()  # the number was taken after all: draw again
    raise AssertionError("Xvfb did not start")


def _kill_group(proc, sig=signal.SIGTERM, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, sig)
        proc.wait(timeout)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


class Desktop:
    def __init__(self, root: Path):
        self.root = root
        self.home = root / "home"
        self.runtime = root / "runtime"
        for folder in (self.home, self.runtime):
            folder.mkdir(parents=True)
        self.runtime.chmod(0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.runtime),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            RUN_MARK: run_token(),
            SESSION_MARK: uuid.uuid4().hex,
        }
        # A sanitizer build reads its settings from the environment.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.xvfb = None
        self.bus = None

    def start(self):
        self.xvfb, self.env["DISPLAY"] = start_xvfb()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True, start_new_session=True)
        address = self.bus.stdout.readline().strip()
        assert address, "dbus-daemon did not start"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        return self

    def stop(self):
        _kill_group(self.bus)
        _kill_group(self.xvfb)
        # Whatever a test started and did not stop: a server whose launch
        # script a test replaced, a child that left its process group, the
        # portals that the bus started on demand.
        end_marked(SESSION_MARK, self.env[SESSION_MARK])
        unmount_document_portal(self.runtime)

    def run(self, argv, **kwargs):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=30, **kwargs)

    def windows(self, cls=APP_ID):
        """Visible top-level windows whose WM_CLASS matches."""
        out = self.run(["xdotool", "search", "--onlyvisible", "--class", cls]).stdout
        return [w for w in out.split() if w]

    def find_window(self, name, timeout=20.0):
        """The first visible window whose title matches the pattern `name`."""
        def found():
            out = self.run(["xdotool", "search", "--onlyvisible", "--name", name]).stdout.split()
            return out[0] if out else None
        return wait_until(found, timeout=timeout, what=f"a window named {name!r}")

    def keys(self, window, *keys):
        """Focuses the window (there is no window manager) and presses keys."""
        self.run(["xdotool", "windowfocus", "--sync", window])
        for key in keys:
            self.run(["xdotool", "key", "--clearmodifiers", key])

    def type_text(self, window, text):
        self.run(["xdotool", "windowfocus", "--sync", window])
        self.run(["xdotool", "type", "--delay", "20", text])

    def answer_save_dialog(self, path, replace=False):
        """Types a full path into the save dialog and confirms it."""
        dialog = self.find_window("^Save File$")
        self.keys(dialog, "ctrl+a")
        self.type_text(dialog, str(path))
        self.keys(dialog, "Return")
        if replace:
            confirm = wait_until(lambda: self._replace_prompt(dialog), what="the replace question")
            self.keys(confirm, "Return")

    def _replace_prompt(self, save_dialog):
        out = self.run(["xdotool", "search", "--onlyvisible", "--class", APP_ID]).stdout.split()
        titles = {w: self.run(["xdotool", "getwindowname", w]).stdout.strip() for w in out}
        return next((w for w, t in titles.items() if w != save_dialog and t == ""), None)

    def pixel(self, window, x, y):
        """The colour at (x, y) of a window, as (r, g, b) in 0..255."""
        out = self.run(["import", "-window", window, "-crop", f"1x1+{x}+{y}", "-depth", "8", "txt:-"]).stdout
        match = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in match.groups())

    def screenshot(self, path):
        self.run(["import", "-window", "root", str(path)])
        return path


class Ferrow:
    def __init__(self, desktop: Desktop, root: Path):
        self.desktop = desktop
        self.config = root / "ferrow"
        self.config.mkdir(parents=True)
        self.port = free_port()
        (self.config / "config.json").write_text(json.dumps({"port": self.port}))
        desktop.env["FERROW_CONFIG_DIR"] = str(self.config)
        self.log = self.config / "ferrow-requests.log"

    @property
    def base(self):
        return f"http://127.0.0.1:{self.port}"

    def lines(self):
        try:
            return self.log.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_for(self, pattern, timeout=30.0, after=0):
        """Waits for a request line matching `pattern` among lines[after:]."""
        regex = re.compile(pattern)
        return wait_until(lambda: next((l for l in self.lines()[after:] if regex.search(l)), None),
                          timeout=timeout, what=f"request matching {pattern!r}")

    def page_do(self, script):
        """Queues a script that the page runs once (it polls the server)."""
        folder = self.config / "ferrow-commands"
        folder.mkdir(exist_ok=True)
        self._commands = getattr(self, "_commands", 0) + 1
        temp = folder / f".{self._commands:06d}.tmp"
        temp.write_text(script)
        temp.rename(folder / f"{self._commands:06d}.js")

    def events(self, name):
        """The data of every qvReport(name, data) the page sent, in order."""
        found = []
        for line in self.lines():
            if not line.startswith("GET /_event?"):
                continue
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(line[4:].split(" ")[0]).query)
            if query.get("name") == [name] and "data" in query:
                found.append(json.loads(query["data"][0]))
        return found

    def wait_event(self, name, count=1, timeout=30.0):
        """Waits until the page has reported `name` at least `count` times."""
        return wait_until(lambda: (lambda e: e if len(e) >= count else None)(self.events(name)),
                          timeout=timeout, what=f"{count} page report(s) {name!r}")

    def page_loads(self):
        return [l for l in self.lines() if l == "GET /"]

    def routes(self):
        return [l for l in self.lines() if l.startswith("GET /_route?hash=")]

    def stop(self, launcher):
        try:
            subprocess.run(["/bin/sh", str(launcher), "--stop"], env=self.desktop.env,
                           capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            pass
        self.stop_by_pid_file()

    def stop_by_pid_file(self):
        """Stops the server of the pid file: a test may have replaced the
        launch script with one whose --stop does nothing."""
        try:
            pid = int((self.config / "ferrow.pid").read_text().strip())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if b"server.py" not in f.read():
                    return
            os.kill(pid, signal.SIGTERM)
        except (OSError, ValueError):
            return
        try:
            wait_until(lambda: not _alive(pid), timeout=5, what="the server to stop")
        except AssertionError:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Quorvel:
    def __init__(self, desktop: Desktop, root: Path):
        self.desktop = desktop
        self.bundle = root / "apps" / "Quorvel.app"
        shutil.copytree(BUNDLE, self.bundle, symlinks=True)
        self.executable = self.bundle / "Contents" / "bin" / "quorvel"
        self.launcher = self.bundle / "Contents" / "Resources" / "launch.sh"
        self.procs = []
        self.logs = root / "logs"
        self.logs.mkdir()

    def start(self, *args, env=None):
        log = open(self.logs / f"quorvel-{len(self.procs)}.log", "w")
        proc = subprocess.Popen([str(self.executable), *args], env=env or self.desktop.env,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        return proc

    def defaults(self):
        path = Path(self.desktop.env["XDG_CONFIG_HOME"]) / "quorvel" / "defaults.json"
        try:
            return json.loads(path.read_text())
        except (FileNotFoundError, ValueError):
            return {}

    def terminate(self, proc, timeout=15):
        proc.send_signal(signal.SIGTERM)
        return proc.wait(timeout)

    def stop(self):
        for proc in self.procs:
            _kill_group(proc)


class Session:
    """One private desktop with the stand-in server and a copy of the bundle."""

    def __init__(self, root: Path):
        self.desktop = Desktop(root).start()
        self.ferrow = Ferrow(self.desktop, root)
        self.app = Quorvel(self.desktop, root)

    def diagnostics(self):
        parts = [f"--- {log.name}\n{log.read_text(errors='replace')[-3000:]}" for log in sorted(self.app.logs.glob("*.log"))]
        parts.append("--- processes\n" + "\n".join(f"pid {p.pid}: exit {p.poll()}" for p in self.app.procs))
        parts.append("--- windows\n" + self.desktop.run(["xwininfo", "-root", "-tree"]).stdout[-3000:])
        parts.append("--- requests\n" + "\n".join(self.ferrow.lines()[-30:]))
        return "\n".join(parts)

    def close(self):
        try:
            self.app.stop()
            self.ferrow.stop(self.app.launcher)
        finally:
            self.desktop.stop()


@contextlib.contextmanager
def closed_after_test(request, thing):
    """Yields `thing` (anything with diagnostics() and close()) and closes it
    after the test; when the test failed, prints its diagnostics first.
    Needs the report_call attribute that conftest.py sets."""
    try:
        yield thing
    finally:
        report = getattr(request.node, "report_call", None)
        if report is not None and report.failed:
            # What the program and the desktop looked like when the test failed.
            print(thing.diagnostics())
        thing.close()
