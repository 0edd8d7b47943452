"""What the program writes to its log (standard error outside the journal):
failures with their context, and debug records only when asked for."""

import os
import plistlib
import re
import signal
import subprocess
import time

import pytest

from harness import APP_ID, free_port, wait_until


def log_text(session, index=0):
    return (session.app.logs / f"quorvel-{index}.log").read_text(errors="replace")


def wait_log(session, pattern, index=0, timeout=30.0):
    wait_until(lambda: re.search(pattern, log_text(session, index), re.M), timeout=timeout,
               what=f"a log line matching {pattern!r}")


def test_verbose_logs_a_failing_launch_script_and_a_failed_update_check(session):
    launcher = session.app.launcher
    launcher.write_text('echo "no vault configured here"\necho "second line" >&2\nexit 3\n')
    plist = session.app.bundle / "Contents" / "Info.plist"
    info = plistlib.loads(plist.read_bytes())
    # Nothing listens there: the check fails at its first stage.
    info.update(QVUpdateURL=f"https://127.0.0.1:{free_port()}/feed.json",
                QVUpdatePublicKey="AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
    plist.write_bytes(plistlib.dumps(info))

    session.app.start("--verbose")
    wait_until(lambda: session.desktop.windows(), what="the placeholder window")
    # The web engine it runs on, as the installed library is (not as it was built against).
    engine = re.split(r"[-+~]", subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libwebkit2gtk-4.1-0"],
                                               capture_output=True, text=True, check=True).stdout)[0]
    wait_log(session, rf"Running on WebKitGTK {re.escape(engine.split(':')[-1])} \(GTK_VERSION=3\.\d+\.\d+\)")
    wait_log(session, r"launch\.sh failed \(PROGRAM=launch\.sh, ARGUMENTS=.*EXIT_STATUS=3, OUTPUT_BYTES=37, "
                      r"OUTPUT=no vault configured here\nsecond line\n\)")
    # The output is in the record of the failure, not line by line besides.
    assert not re.search(r"^.*launch\.sh: no vault configured here$", log_text(session), re.M)

    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                               "/" + APP_ID.replace(".", "/"), "--method", "org.gtk.Actions.Activate",
                               "check-for-updates-menu", "[]", "{}"])
    assert out.returncode == 0, out.stderr
    wait_log(session, r"Update check failed \(STAGE=feed, ERROR=.+\)")


def test_debug_records_show_with_g_messages_debug_only(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    assert session.app.terminate(app) == 0
    assert "quorvel-DEBUG" not in log_text(session, 0)

    env = dict(session.desktop.env, G_MESSAGES_DEBUG="quorvel")
    session.app.start(env=env)
    wait_log(session, r"quorvel-DEBUG.*launch\.sh ended \(PROGRAM=launch\.sh, .*EXIT_STATUS=0\)", index=1)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


CHATTER = 'i=0; while :; do echo "server chatter $i"; echo "server complaint $i" >&2; i=$((i+1)); sleep 0.02; done'


@pytest.mark.parametrize("script", ["starts a server", "never ends"])
def test_a_server_left_on_the_scripts_output_outlives_the_program_and_stays_out_of_the_log(session, script):
    """A launch script that starts its server in the background without
    giving it an output of its own: the server keeps writing where the
    script's output went, after the script and after the program ended. The
    same for a script that itself still writes when the program quits."""
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    pid_file = session.app.bundle.parent / "chatter.pid"
    if script == "starts a server":
        launcher.write_text(f'( {CHATTER} ) &\necho $! >"{pid_file}"\nexec /bin/sh "{real}" "$@"\n')
    else:
        launcher.write_text(f'echo $$ >"{pid_file}"\n{CHATTER}\n')
    app = session.app.start()
    if script == "starts a server":
        session.ferrow.wait_for(r"^GET /_route\?hash=$")
    else:
        wait_until(lambda: session.desktop.windows(), what="the placeholder window")
    pid = int(wait_until(lambda: pid_file.exists() and pid_file.read_text().strip(), what="the writer's pid"))
    try:
        assert session.app.terminate(app) == 0
        # Writing into a pipe that nobody reads would end it with SIGPIPE at
        # its next line, 20 ms after the program: it is alive seconds later.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            assert _alive(pid), "the writer ended once the program had quit"
            time.sleep(0.2)
        log = log_text(session)
        assert "server chatter" not in log and "server complaint" not in log, log[-2000:]
    finally:
        os.kill(pid, signal.SIGKILL)
        real.replace(launcher)  # the session's end stops the server with it


def test_a_flood_of_launch_script_output_leaves_the_log_bounded_and_the_program_answering(session):
    """20 MB of output in lines, then one line of 60 MB, from a script that
    then starts the server: the main loop answers D-Bus throughout, the page
    loads, and the log holds none of it."""
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    launcher.write_text(f"""
yes "a line of launch-script output" | head -c 20000000
head -c 60000000 /dev/zero | tr '\\0' y
echo
exec /bin/sh "{real}" "$@"
""")
    app = session.app.start()
    call = ["gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
            "--method", "org.gtk.Actions.DescribeAll"]
    wait_until(lambda: session.desktop.run(call).returncode == 0, what="the program on the bus")
    slowest = 0.0
    while not session.ferrow.routes():
        started = time.monotonic()
        out = session.desktop.run(call)
        slowest = max(slowest, time.monotonic() - started)
        assert out.returncode == 0, out.stderr
        assert app.poll() is None
    assert slowest < 1.0, f"the main loop did not answer for {slowest:.1f} s"
    assert session.app.terminate(app) == 0
    size = (session.app.logs / "quorvel-0.log").stat().st_size
    assert size < 64 * 1024, f"{size} bytes of log"
    assert "a line of launch-script output" not in log_text(session)
