"""Start-up, single instance, links and the remembered route, in the real bundle."""

import subprocess
import time

from harness import APP_ID, wait_until


def test_first_start_loads_the_server_root(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    assert session.ferrow.page_loads() == ["GET /"]
    wait_until(lambda: session.desktop.windows(), what="the main window")
    assert session.app.terminate(app) == 0


def test_link_from_a_second_copy_reaches_the_first_and_the_route_survives_a_restart(session):
    first = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")

    second = session.app.start("quorvel://new-login")
    assert second.wait(10) == 0
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fc%2Flogin%3Fnew%3D1$")
    assert len(session.ferrow.page_loads()) == 1, "the link re-routes the page, it does not reload it"
    assert len(session.desktop.windows()) == 1, "the second copy shows no window of its own"

    # A session ending sends SIGTERM: the normal quit path remembers the route.
    assert session.app.terminate(first) == 0
    assert session.app.defaults().get("lastRoute") == "#/c/login?new=1"

    mark = len(session.ferrow.lines())
    session.app.start()
    session.ferrow.wait_for(r"^GET /$", after=mark)
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fc%2Flogin%3Fnew%3D1$", after=mark)


def test_a_second_copy_without_a_link_shows_the_running_window(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    window = wait_until(lambda: session.desktop.windows(), what="the main window")[0]
    session.desktop.run(["xdotool", "windowunmap", "--sync", window])
    assert session.desktop.windows() == []

    assert session.app.start().wait(10) == 0
    wait_until(lambda: session.desktop.windows(), what="the window to come back")
    assert len(session.ferrow.page_loads()) == 1


def test_a_failing_launch_script_keeps_the_placeholder_until_a_later_show(session):
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    gate = session.app.bundle.parent / "server-may-start"
    # Exits 3 until the test opens the gate, then runs the real script.
    launcher.write_text(f'[ -e "{gate}" ] || exit 3\nexec /bin/sh "{real}" "$@"\n')

    session.app.start()
    wait_until(lambda: session.desktop.windows(), what="the placeholder window")
    time.sleep(1.5)  # give a wrong load every chance to happen
    assert session.ferrow.lines() == []

    gate.touch()
    assert session.app.start().wait(10) == 0  # the hand-over shows the window again
    session.ferrow.wait_for(r"^GET /_route\?hash=$")


def test_without_a_session_bus_the_program_runs_as_a_first_instance(session):
    env = dict(session.desktop.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
    app = session.app.start(env=env)
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    assert app.poll() is None
    assert session.app.terminate(app) == 0


def test_the_window_carries_the_application_id_and_title(session):
    session.app.start()
    window = wait_until(lambda: session.desktop.windows(), what="the main window")[0]
    props = session.desktop.run(["xprop", "-id", window, "WM_CLASS", "_NET_WM_NAME"]).stdout
    assert f'WM_CLASS(STRING) = "{APP_ID}", "{APP_ID}"' in props
    assert '"Quorvel"' in props


def test_damaged_user_defaults_are_ignored_not_fatal(session):
    defaults = session.desktop.home / ".config" / "quorvel" / "defaults.json"
    defaults.parent.mkdir(parents=True)
    for content in ('{"QuorvelMain": {"width": "wide", "height": 1e300, "maximized": "yes"}, "lastRoute": 5}',
                    "{not json"):
        defaults.write_text(content)
        mark = len(session.ferrow.lines())
        app = session.app.start()
        session.ferrow.wait_for(r"^GET /_route\?hash=$", after=mark)
        assert session.app.terminate(app) == 0


def test_the_launch_script_gets_no_descriptor_signal_or_setting_of_the_program(session):
    """What the script passes on to the server it starts: standard input from
    /dev/null, its output into the program's log, nothing else of the
    program's open (its bus and display connections, the engine's sockets),
    every signal at its default, the session's own configuration folders
    (the program takes its GTK start-up settings from a folder of its own),
    and not the desktop's start-up token, which is the window's. The
    executable starts it before it loads the rest of the program, once: the
    application takes that run over."""
    launcher = session.app.launcher
    real = launcher.with_name("real-launch.sh")
    launcher.rename(real)
    report = session.app.bundle.parent / "launch-report"
    launcher.write_text(f'''
ls -l /proc/$$/fd/ | cat >"{report}.tmp"
# Read by the shell itself: a child reading the shell's status may catch it
# with every signal blocked, as the shell has them while it starts a child.
while IFS= read -r line; do
  case $line in SigIgn:*|SigBlk:*) printf '%s\\n' "$line" ;; esac
done </proc/$$/status >>"{report}.tmp"
echo "XDG_CONFIG_DIRS=${{XDG_CONFIG_DIRS-unset}}" >>"{report}.tmp"
echo "DESKTOP_STARTUP_ID=${{DESKTOP_STARTUP_ID-unset}} XDG_ACTIVATION_TOKEN=${{XDG_ACTIVATION_TOKEN-unset}}" >>"{report}.tmp"
mv "{report}.tmp" "{report}"
echo run >>"{report}.runs"
exec /bin/sh "{real}" "$@"
''')
    session.app.start(env=dict(session.desktop.env, XDG_CONFIG_DIRS="/etc/xdg/a:/etc/xdg",
                               DESKTOP_STARTUP_ID="quorvel-test-token", XDG_ACTIVATION_TOKEN="quorvel-test-token"))
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    lines = report.read_text().splitlines()
    assert "XDG_CONFIG_DIRS=/etc/xdg/a:/etc/xdg" in lines, lines
    assert "DESKTOP_STARTUP_ID=unset XDG_ACTIVATION_TOKEN=unset" in lines, lines
    assert report.with_suffix(".runs").read_text() == "run\n", "one run at the start"
    fds = dict(line.split(" -> ")[0].rsplit(" ", 1)[1:] + line.split(" -> ")[1:] for line in lines if " -> " in line)
    assert fds["0"] == "/dev/null"
    assert fds["1"] == fds["2"] and fds["1"].startswith("pipe:")
    # The shell keeps the script itself open; nothing else is there.
    assert all(target == str(launcher) for fd, target in fds.items() if fd not in ("0", "1", "2")), fds
    masks = dict(line.split(":\t") for line in lines if line.startswith("Sig"))
    # Signals 1 to 31; above them are the C library's own, which it ignores.
    assert int(masks["SigIgn"], 16) & 0x7FFFFFFF == 0 and int(masks["SigBlk"], 16) == 0, masks
