"""The services that vault tests rely on, checked from outside with the stock clients."""

import os
import pwd
import subprocess
from pathlib import Path

import pytest

from services import (ACTION_ID, GRANT_USER, INSTALLED_POLICY, INSTALLED_RULES, REFUSE_USER, SECRET_LABEL,
                      Polkit, UserSession, keyring_session, polkit, session_processes,  # noqa: F401 (fixtures)
                      user_session)


def test_polkitd_reads_the_projects_policy(polkit):
    out = polkit.pkaction()
    assert out.returncode == 0, out.stderr
    fields = dict(line.strip().split(":", 1) for line in out.stdout.splitlines()[1:] if ":" in line)
    fields = {key: value.strip() for key, value in fields.items()}
    assert fields["description"] == "Unlock a Quorvel vault"
    assert fields["message"] == "Authentication is required to unlock Quorvel"
    assert [fields[f"implicit {kind}"] for kind in ("any", "inactive", "active")] == ["auth_self"] * 3


# pkcheck exits 0 when authorized and 1 when refused; an agent challenge (2)
# or an error (127) would mean the rule did not decide.
@pytest.mark.parametrize("user, status", [(GRANT_USER, 0), (REFUSE_USER, 1)])
def test_the_test_user_decides_the_device_owner_check(user_session, user, status):
    session = user_session(user)
    # The app asks about its own process; any process of the user stands in.
    sleeper = session.desktop.popen(["sleep", "60"])
    out = session.desktop.run(["pkcheck", "--action-id", ACTION_ID, "--process", str(sleeper.pid)])
    assert out.returncode == status, out.stdout + out.stderr


def test_a_second_polkit_stopping_leaves_the_files_of_a_running_one(polkit):
    other = Polkit().start()
    other.stop()
    assert INSTALLED_POLICY.exists() and INSTALLED_RULES.exists()
    assert polkit.pkaction().returncode == 0


def _keyrings(home):
    folder = Path(home) / ".local" / "share" / "keyrings"
    return sorted((p.name, p.stat().st_mtime_ns) for p in folder.iterdir()) if folder.is_dir() else None


def test_secrets_go_to_the_unlocked_login_keyring_of_that_session_only(keyring_session):
    real_home = pwd.getpwuid(os.getuid()).pw_dir
    before = _keyrings(real_home)

    session = keyring_session()
    keyring = session.desktop.keyring
    assert keyring.lookup("v1") is None
    keyring.store("v1", "correct horse")
    assert keyring.lookup("v1") == "correct horse"
    [item] = keyring.item_paths("v1")
    assert item.startswith("/org/freedesktop/secrets/collection/login/")
    assert f"label = {SECRET_LABEL}" in keyring.search("v1")
    assert "login.keyring" in dict(_keyrings(session.desktop.home))

    # A later test of the same user starts from an empty keyring.
    assert keyring_session().desktop.keyring.lookup("v1") is None
    assert _keyrings(real_home) == before


def test_closing_a_session_ends_its_detached_processes_and_removes_its_folders():
    session = UserSession(GRANT_USER)
    # Like the stand-in server: a session of its own, out of every group we kill.
    escaped = session.desktop.popen(["setsid", "--fork", "sleep", "60"], stdout=subprocess.DEVNULL)
    escaped.wait(5)
    uid, home = session.pw.pw_uid, session.desktop.home

    assert session_processes(uid, home)
    session.close()
    assert session_processes(uid, home) == []
    assert not session.root.exists()
