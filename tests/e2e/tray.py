"""The desktop's tray and notification services as fake_tray.py serves them
on the test's private bus:

    with fake_tray(request, desktop, root, "--watcher") as tray:   # a tray
    with fake_tray(request, desktop, root, "") as tray:            # none
    with fake_tray(request, desktop, root, "", "--gtk-notifications", "--notify-delay", "8") as tray:

Where there is no tray, closing the main window iconifies it; tests of
closing to a hidden window run with a tray."""

import json
import subprocess
import tempfile
from pathlib import Path

from harness import _kill_group, closed_after_test, wait_until
from portal import SYSTEM_PYTHON
from pulse import spawn, user_folder

HERE = Path(__file__).parent


class FakeTray:
    def __init__(self, desktop, root, mode, *options):
        self.desktop = desktop
        # As the desktop's user, on its bus, writing where that user may.
        folder = user_folder(desktop, Path(tempfile.mkdtemp(prefix="tray-", dir=desktop.root)))
        self.log = folder / "tray-calls.jsonl"
        self.out = root / "tray.log"
        self.proc = spawn(desktop, [SYSTEM_PYTHON, str(HERE / "fake_tray.py"), *([mode] if mode else []),
                                    *options, str(self.log)], stdout=open(self.out, "w"), stderr=subprocess.STDOUT)
        wait_until(lambda: "ready" in self.out.read_text(), what="the fake tray")

    def calls(self, method):
        lines = self.log.read_text().splitlines() if self.log.exists() else []
        return [c for c in map(json.loads, lines) if c["method"] == method]

    def call(self, method, signature="", *args):
        out = self.desktop.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                "--object-path", "/local/quorvel/FakeTray", "--method",
                                f"local.quorvel.FakeTray.{method}", *args])
        assert out.returncode == 0, out.stderr
        return out.stdout

    def ask(self, obj, interface, method, signature="", *args):
        """Calls the registered item ("item") or its menu ("menu") as a host
        does; the reply as JSON has it (byte arrays as lists of numbers), or {"error": message}."""
        before = len(self.calls("answer"))
        request = json.dumps({"object": obj, "interface": interface, "method": method, "signature": signature,
                              "args": list(args)})
        # As a GVariant string literal, which gdbus reads.
        self.call("Ask", "", "'" + request.replace("\\", "\\\\").replace("'", "\\'") + "'")
        return self.calls("answer")[before]["args"][0]

    def diagnostics(self):
        return f"--- fake tray\n{self.out.read_text(errors='replace')[-2000:]}"

    def close(self):
        _kill_group(self.proc)


def fake_tray(request, desktop, root, mode, *options):
    """fake_tray.py's services on the desktop's bus; `options` as it takes them."""
    return closed_after_test(request, FakeTray(desktop, root, mode, *options))


def notices(tray):
    """The notifications sent so far, oldest first: dicts with the id the
    fake gave each (they are numbered in order), summary, body and actions
    (key, label, key, label...)."""
    return [{"id": n, "summary": c["args"][3], "body": c["args"][4], "actions": c["args"][5]}
            for n, c in enumerate(tray.calls("Notify"), start=1)]


def button_key(note, label):
    """The action key of the notification's button with that label."""
    actions = note["actions"]
    return next(key for key, text in zip(actions[0::2], actions[1::2]) if text == label)
