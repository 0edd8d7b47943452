"""What the program writes to its log (standard error outside the journal):
failures with their context, and debug records only when asked for."""

import plistlib
import re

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
    wait_log(session, r"launch\.sh failed \(PROGRAM=launch\.sh, ARGUMENTS=.*EXIT_STATUS=3, "
                      r"OUTPUT=no vault configured here\nsecond line\n\)")
    # Each line of the script's output is in the log as it comes.
    assert re.search(r"^.*launch\.sh: no vault configured here$", log_text(session), re.M)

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
