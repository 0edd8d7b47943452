"""A headless Wayland compositor for end-to-end tests: sway with wlroots'
headless backend and its software renderer, so that no GPU is needed.

    sway = Sway(desktop, root).start()   # desktop.env gets WAYLAND_DISPLAY
    sway.tree()                          # swaymsg -t get_tree, parsed
    sway.screenshot(path)                # grim

sway refuses to run as root, so it runs as the desktop's user (a
services.UserDesktop's, whose clients then reach it as a session's do) or as
a test user of its own, in a folder that user owns (its runtime folder, its
configuration). Clients that run as root (the tests, the app) reach it
through the absolute path of its socket in WAYLAND_DISPLAY; grim and swaymsg
work against it as root.
"""

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from harness import RUN_MARK, SESSION_MARK, _kill_group, wait_until
from services import as_user, ensure_user

USER = "qvwayland"
SIZE = (1280, 800)
CONFIG = f"""\
xwayland disable
output HEADLESS-1 resolution {SIZE[0]}x{SIZE[1]}
default_border none
"""


def missing():
    return [p for p in ("sway", "swaymsg", "grim", "convert") if not shutil.which(p)]


class Sway:
    def __init__(self, desktop, root: Path):
        self.desktop = desktop
        self.log = root / "sway.log"
        self.folder = None
        self.proc = None
        self.ipc = None

    def start(self):
        pw = getattr(self.desktop, "pw", None) or ensure_user(USER)
        self.folder = Path(tempfile.mkdtemp(prefix="quorvel-sway-"))
        runtime = self.folder / "runtime"
        runtime.mkdir(mode=0o700)
        (self.folder / "config").write_text(CONFIG)
        for path in (self.folder, runtime, self.folder / "config"):
            os.chown(path, pw.pw_uid, pw.pw_gid)
        env = {
            "PATH": self.desktop.env["PATH"],
            "HOME": str(self.folder),
            "XDG_RUNTIME_DIR": str(runtime),
            "WLR_BACKENDS": "headless",
            "WLR_RENDERER": "pixman",
            "WLR_LIBINPUT_NO_DEVICES": "1",
            "LANG": "C.UTF-8",
            # Found and ended with the test's other processes.
            RUN_MARK: self.desktop.env[RUN_MARK],
            SESSION_MARK: self.desktop.env[SESSION_MARK],
        }
        self.proc = subprocess.Popen(["sway", "-c", str(self.folder / "config")], env=env, cwd=self.folder,
                                     stdout=open(self.log, "w"), stderr=subprocess.STDOUT, start_new_session=True,
                                     **as_user(pw))

        def sockets():
            if self.proc.poll() is not None:
                raise AssertionError(f"sway ended: {self.log.read_text()[-2000:]}")
            display = sorted(p for p in runtime.glob("wayland-*") if not p.name.endswith(".lock"))
            ipc = list(runtime.glob("sway-ipc.*.sock"))
            return (display[0], ipc[0]) if display and ipc else None

        display, self.ipc = wait_until(sockets, what="sway's sockets")
        self.desktop.env["WAYLAND_DISPLAY"] = str(display)
        return self

    def swaymsg(self, *args):
        out = self.desktop.run(["swaymsg", "-s", str(self.ipc), "-r", *args])
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout)

    def tree(self):
        return self.swaymsg("-t", "get_tree")

    def views(self):
        """The application windows sway manages: dicts with app_id, name, rect."""
        found = []

        def walk(node):
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                found.append(node)
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child)

        walk(self.tree())
        return found

    def screenshot(self, path):
        out = self.desktop.run(["grim", str(path)])
        assert out.returncode == 0, out.stderr
        return path

    def share(self, path, colour, fuzz=3):
        """The share (0..1) of a screenshot's pixels that are `colour` (r, g, b)."""
        r, g, b = colour
        out = self.desktop.run(["convert", str(path), "-fuzz", f"{fuzz}%", "-fill", "white", "-opaque",
                                f"rgb({r},{g},{b})", "-fill", "black", "+opaque", "white", "-format",
                                "%[fx:mean]", "info:"])
        assert out.returncode == 0, out.stderr
        return float(out.stdout.strip())

    def diagnostics(self):
        try:
            return f"--- sway\n{self.log.read_text(errors='replace')[-2000:]}"
        except OSError:
            return ""

    def stop(self):
        _kill_group(self.proc)
        self.desktop.env.pop("WAYLAND_DISPLAY", None)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)

    close = stop
