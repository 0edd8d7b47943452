"""The stand-in's launch script: a server that already answers costs no
Python start, only plain configurations take that short path, and runs that
overlap take turns."""

import json
import os
import shutil
import socket
import subprocess
import time

from harness import free_port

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
    for tool in ("tr", "sed", "curl", "dirname", "mkdir", "cat"):
        os.symlink(shutil.which(tool), tools / tool)
    return script, str(tools)


def test_a_server_that_answers_needs_no_interpreter_and_odd_configs_take_the_full_path(tmp_path):
    shutil.copytree(REPO_STANDIN, tmp_path / "standin")
    launcher = tmp_path / "standin" / "launch.sh"
    config = tmp_path / "config"
    config.mkdir()
    port = free_port()
    (config / "config.json").write_text(json.dumps({"port": port}))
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
