"""The stand-in's launch script: a server that already answers costs no
Python start, only plain configurations take that short path, runs that
overlap take turns, and a port that another user's program holds is no
server of ours, for the script and for the program."""

import contextlib
import json
import urllib.parse
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from harness import free_port, wait_until
from services import GRANT_USER, REFUSE_USER, as_user, ensure_user, polkit, user_session  # noqa: F401

REPO_STANDIN = os.path.join(os.path.dirname(__file__), "..", "..", "standin")


def run(script, config_dir, *args, path=None):
    env = dict(os.environ, FERROW_CONFIG_DIR=str(config_dir))
    if path is not None:
        env["PATH"] = path
    return subprocess.run(["/bin/sh", str(script), *args], env=env, capture_output=True, text=True,
                          timeout=30)


def no_python(tmp_path):
    """A copy of the script that finds no interpreter, and a PATH without one."""
    script = tmp_path / "standin" / "launch-nopy.sh"
    script.write_text((tmp_path / "standin" / "launch.sh").read_text()
                      .replace("/usr/bin/python3", "/nonexistent/python3"))
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("tr", "sed", "curl", "dirname", "mkdir", "cat", "ss"):
        os.symlink(shutil.which(tool), tools / tool)
    return script, str(tools)


def standin_copy(tmp_path):
    """A copy of the stand-in, and a configuration folder with a free port."""
    shutil.copytree(REPO_STANDIN, tmp_path / "standin")
    config = tmp_path / "config"
    config.mkdir()
    port = free_port()
    (config / "config.json").write_text(json.dumps({"port": port}))
    return tmp_path / "standin" / "launch.sh", config, port


def test_a_server_that_answers_needs_no_interpreter_and_odd_configs_take_the_full_path(tmp_path):
    launcher, config, port = standin_copy(tmp_path)
    try:
        assert run(launcher, config, "--no-open").returncode == 0
        script, path = no_python(tmp_path)
        for text in (f'{{"port": {port}}}', f'{{\n  "port" : {port}\n}}\n'):
            (config / "config.json").write_text(text)
            result = run(script, config, "--no-open", path=path)
            assert result.returncode == 0, (text, result.stderr)
        # Anything but the plain form is left to the JSON reader, which says
        # 7777 for these; without an interpreter the script must fail, never
        # claim a server on a port it did not read properly.
        for text in (f'{{"port": "{port}"}}', f'{{"port": {port}0}}', f'{{"port": {port}, "x": 1}}',
                     f'{{"port": 0{port}}}'):
            (config / "config.json").write_text(text)
            result = run(script, config, "--no-open", path=path)
            assert result.returncode == 1 and "python3 not found" in result.stderr, text
        (config / "config.json").write_text(json.dumps({"port": port}))
        # Restart and stop always take the full path.
        assert run(script, config, "--restart", "--no-open", path=path).returncode == 1
    finally:
        run(launcher, config, "--stop")
    assert run(launcher, config, "--stop").returncode == 0


def answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def test_a_start_during_a_restart_waits_for_it_and_both_succeed(tmp_path):
    """An update restarts the server while the app may already be starting
    again: the start must not stop the server that the restart has just
    started, and both must end with the server answering."""
    config = tmp_path / "config"
    config.mkdir()
    port = free_port()
    (config / "config.json").write_text(json.dumps({"port": port}))
    launcher = os.path.join(REPO_STANDIN, "launch.sh")
    env = dict(os.environ, FERROW_CONFIG_DIR=str(config))
    try:
        assert run(launcher, config, "--no-open").returncode == 0
        for _ in range(3):
            restart = subprocess.Popen(["/bin/sh", launcher, "--restart", "--no-open"], env=env,
                                       stderr=subprocess.PIPE, text=True)
            deadline = time.monotonic() + 10
            while answers(port) and time.monotonic() < deadline:
                time.sleep(0.01)
            start = run(launcher, config, "--no-open")
            assert restart.wait(30) == 0, restart.stderr.read()
            assert start.returncode == 0, start.stderr
            assert answers(port)
            pid = int((config / "ferrow.pid").read_text())
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                assert b"server.py" in cmdline.read()
    finally:
        run(launcher, config, "--stop")


# An HTTP server that says which requests it got, on standard output.
OTHER_SERVER = """
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.command, self.path, flush=True)
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"<title>not the vault</title>")
    do_HEAD = do_GET
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
"""


@contextlib.contextmanager
def another_users_server(port):
    """Runs an HTTP server of another user on 127.0.0.1:port; yields that
    user's id and a function that returns the requests it has had so far."""
    pw = ensure_user(REFUSE_USER)
    if pw.pw_uid == os.getuid():
        pytest.skip("running a listener as another user needs root")
    proc = subprocess.Popen([sys.executable, "-c", OTHER_SERVER, str(port)], cwd="/", stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True, **as_user(pw))
    seen = []

    def read():
        for line in proc.stdout:
            seen.append(line.strip())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def requests():
        time.sleep(0.2)  # a request that was answered has been printed by now
        return list(seen)

    try:
        wait_until(lambda: answers(port) or proc.poll() is not None, timeout=10, what="the other user's server")
        assert proc.poll() is None, "the other user's server did not start"
        yield pw.pw_uid, requests
    finally:
        proc.kill()
        proc.wait()
        reader.join(5)


def test_the_launch_script_takes_no_port_that_another_user_holds(tmp_path):
    launcher, config, port = standin_copy(tmp_path)
    script, path = no_python(tmp_path)
    with another_users_server(port) as (uid, requests):
        # The short path asks the server and then its owner: without an
        # interpreter the script cannot go on, and says so.
        result = run(script, config, "--no-open", path=path)
        assert result.returncode == 1 and "python3 not found" in result.stderr, result
        assert requests() == ["HEAD /"]
        # The full path, a start and a restart alike, refuses and says why.
        for args in (["--no-open"], ["--restart", "--no-open"]):
            result = run(launcher, config, *args)
            assert result.returncode == 1, (args, result)
            assert f"belongs to another user's program (user id {uid})" in result.stderr, (args, result.stderr)
        assert not answers_as_ours(config)
    run(launcher, config, "--stop")


def answers_as_ours(config):
    """Whether the pid file names a live server.py."""
    try:
        pid = int((config / "ferrow.pid").read_text())
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return b"server.py" in cmdline.read()
    except (OSError, ValueError):
        return False


NOT_OURS_TITLE = "^The vault's port belongs to another user$"


def test_a_port_held_by_another_user_is_never_loaded_and_the_user_is_told(session):
    launcher = session.app.launcher
    standin = launcher.read_text()
    with another_users_server(session.ferrow.port) as (uid, requests):
        # A launch script that takes any answering port for its server, as
        # the stand-in's short path did.
        launcher.write_text("exit 0\n")
        app = session.app.start()
        session.desktop.find_window(NOT_OURS_TITLE)
        assert session.app.terminate(app) == 0
        log = (session.app.logs / "quorvel-0.log").read_text()
        assert "The server's port is not ours: the page is not loaded" in log and f"HOLDER_UID={uid}" in log, log

        # The stand-in's own script refuses the port: the user is told all the same.
        launcher.write_text(standin)
        app = session.app.start()
        session.desktop.find_window(NOT_OURS_TITLE)
        assert session.app.terminate(app) == 0
        # The page was never asked for; only the script's probe reached the port.
        assert all(line == "HEAD /" for line in requests()), requests()
        assert "belongs to another user's program" in (session.app.logs / "quorvel-1.log").read_text()


def test_no_password_is_handed_to_a_page_whose_port_changed_hands(user_session):
    """The vault's page asks for a saved password once another user's
    program holds its port: the user authenticates, and the page is told no."""
    s = user_session(GRANT_USER)
    s.app.start()
    s.ferrow.wait_for(r"^GET /_route\?hash=$")
    s.desktop.keyring.store("v1", "hunter2")
    # Armed now, asked for once the port has changed hands.
    s.ferrow.page_do("qvReport('armed', {}); setTimeout(() => quorvelDesktop.call('unlock', {vault: 'v1'})"
                     ".then(v => qvReport('unlock', {v}), e => qvReport('unlock', {error: e.message})), 3000);")
    s.ferrow.wait_event("armed")
    s.ferrow.stop_by_pid_file()
    with another_users_server(s.ferrow.port) as (uid, requests):
        reports = wait_until(lambda: [r for r in requests() if r.startswith("GET /_event?name=unlock")],
                             timeout=20, what="the page's report of its unlock call")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(reports[0][4:]).query)
        assert json.loads(query["data"][0]) == {"v": {"status": 403}}
        s.desktop.find_window(NOT_OURS_TITLE)
        assert not any("hunter2" in r for r in requests())
    log = (s.app.logs / "quorvel-0.log").read_text()
    assert "no password is handed to its page" in log and f"HOLDER_UID={uid}" in log, log
    assert "hunter2" not in log
