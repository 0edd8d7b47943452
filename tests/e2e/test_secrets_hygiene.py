"""A master password stays out of logs, the environment, other processes'
reach and core files.

The app and its readers run as an ordinary test user: root could read any
process's memory whatever the program does.
"""

import os
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import wait_until
from services import GRANT_USER, keyring_session, polkit, user_session  # noqa: F401

CANARY = "canary-7Qx9-master-password"

# Opens /proc/PID/mem and reads a few bytes of its first readable mapping:
# exit 0 when it could, 1 when it was refused.
READER = r"""
import sys
pid = sys.argv[1]
try:
    with open(f"/proc/{pid}/maps") as f:
        start = next(int(l.split("-")[0], 16) for l in f if l.split()[1].startswith("r"))
    with open(f"/proc/{pid}/mem", "rb") as mem:
        mem.seek(start)
        mem.read(16)
except OSError as e:
    print(e)
    sys.exit(1)
"""


def call(name, args, tag):
    return (f"quorvelDesktop.call({name!r}, {args}).then("
            f"v => qvReport({tag!r}, {{v}}), e => qvReport({tag!r}, {{error: e.message}}));")


def core_files_possible():
    """Core files of crashing processes land as "core" in their working
    folder, whatever the host set; the host's setting comes back after."""
    path = Path("/proc/sys/kernel/core_pattern")
    before = path.read_text().strip()
    if before != "core":
        try:
            path.write_text("core")
        except OSError as e:  # a read-only /proc/sys, as in some containers
            pytest.skip(f"core files cannot be sent to the test's folder here: {e}")
    return before


def crash_as_in_a_plain_build(env):
    """The environment `env` with AddressSanitizer, in a sanitizer build, left
    out of the crash: it takes every SIGSEGV for a fault of the program, ends
    it with SIGABRT (abort_on_error, as scripts/test.sh sets) and sets its own
    core size limit to 0, which would make the no-core check pass whatever the
    program does. Other builds ignore the variable."""
    options = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o]
    return dict(env, ASAN_OPTIONS=":".join(options + ["handle_segv=0", "disable_coredump=0"]))


def start_in(s, folder, env):
    """Starts the app as the test user in `folder`, allowed any core size."""
    def unlimited_cores():
        hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
    log = open(s.app.logs / f"quorvel-{len(s.app.procs)}.log", "w")
    proc = s.desktop.popen([str(s.app.executable)], env=env, cwd=folder, stdout=log,
                           stderr=subprocess.STDOUT, preexec_fn=unlimited_cores)
    s.app.procs.append(proc)
    return proc


def children(pid, comm):
    """The child processes of `pid` whose command name is `comm`."""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)],
                         capture_output=True, text=True).stdout.splitlines()
    return [int(line.split()[0]) for line in out if line.split()[1:] == [comm]]


def web_processes(pid):
    """The app's web processes that loaded the program's extension."""
    found = []
    for child in children(pid, "WebKitWebProces"):
        try:
            if "libquorvel-webext" in open(f"/proc/{child}/maps").read():
                found.append(child)
        except OSError:
            continue
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def crash_with_segv(pid):
    """Sends `pid` SIGSEGV until it ends (at most twice); whether it did.
    The JavaScript engine, in the app and in the web process alike, handles
    SIGSEGV for its own faults: a signal that is not one it passes on by
    putting the previous action back, so the second one takes the default
    action, a core dump."""
    for _ in range(2):
        try:
            os.kill(pid, signal.SIGSEGV)
        except ProcessLookupError:
            return True
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if not alive(pid):
                return True
            time.sleep(0.05)
    return False


def readable_by_the_user(s, pid):
    out = s.desktop.run(["python3", "-c", READER, str(pid)])
    return out.returncode == 0


def test_a_master_password_leaves_no_copy_outside_the_program(user_session, tmp_path):
    s = user_session(GRANT_USER)
    folder = s.root / "cwd"
    folder.mkdir()
    os.chown(folder, s.pw.pw_uid, s.pw.pw_gid)
    pattern = core_files_possible()
    try:
        # The setting works: a dumpable process of the user leaves a core here.
        shell = s.desktop.run(["sh", "-c", "ulimit -c unlimited; kill -SEGV $$"], cwd=folder)
        assert shell.returncode == -signal.SIGSEGV
        assert list(folder.glob("core*")), "a crashing shell leaves a core file in this folder"
        for core in folder.glob("core*"):
            core.unlink()

        app = start_in(s, folder, crash_as_in_a_plain_build(dict(s.desktop.env, G_MESSAGES_DEBUG="all")))
        s.ferrow.wait_for(r"^GET /_route\?hash=$")
        s.ferrow.page_do(call("savePassword", f"{{vault: 'v1', password: {CANARY!r}}}", "save"))
        assert s.ferrow.wait_event("save") == [{"v": True}]
        s.ferrow.page_do(call("unlock", "{vault: 'v1'}", "unlock"))
        assert s.ferrow.wait_event("unlock") == [{"v": {"status": 200, "password": CANARY}}]
        webs = wait_until(lambda: web_processes(app.pid), timeout=10, what="the app's web process")

        for pid in (app.pid, *webs):
            for part in ("environ", "cmdline"):
                assert CANARY.encode() not in Path(f"/proc/{pid}/{part}").read_bytes(), (pid, part)
            # Another process of the same user can neither read its memory
            # nor attach to it.
            assert not readable_by_the_user(s, pid), f"{pid}'s memory is readable by its user"
        # WebKit's network process loads nothing of the program's and stays
        # dumpable: what the page sends its server (here the unlock reply,
        # which the page reports back) can be read there by any process of the
        # user (docs/architecture.md, "Where Linux differs").
        networks = children(app.pid, "WebKitNetworkPr")
        assert networks, "the app has a network process"
        assert all(readable_by_the_user(s, pid) for pid in networks)
        helper = s.desktop.popen(["sleep", "30"])
        try:
            assert readable_by_the_user(s, helper.pid), "the reader works on an ordinary process"
        finally:
            helper.kill()
            helper.wait()

        # A crash of the web process, then of the app itself, writes no core.
        for pid in (*webs, app.pid):
            assert crash_with_segv(pid), f"{pid} survived SIGSEGV"
        assert app.wait(timeout=15) == -signal.SIGSEGV
        assert not list(folder.glob("core*")), "a crash left a core file"

        logs = list(s.app.logs.glob("*.log"))
        assert any("DEBUG" in log.read_text(errors="replace") for log in logs), "debug messages were on"
        for log in logs:
            assert CANARY not in log.read_text(errors="replace"), log.name
    finally:
        Path("/proc/sys/kernel/core_pattern").write_text(pattern)


def test_a_developer_can_keep_the_program_open_to_a_debugger(keyring_session):
    s = keyring_session(GRANT_USER)
    app = s.app.start(env=dict(s.desktop.env, QUORVEL_ALLOW_DEBUGGER="1"))
    s.ferrow.wait_for(r"^GET /_route\?hash=$")
    webs = wait_until(lambda: web_processes(app.pid), timeout=10, what="the app's web process")
    for pid in (app.pid, *webs):
        assert readable_by_the_user(s, pid), pid
    log = (s.app.logs / "quorvel-0.log").read_text(errors="replace")
    assert "QUORVEL_ALLOW_DEBUGGER=1" in log
