"""The session of the recording tests: the program, its stand-in server and
every service it talks to (the session bus, the keyring, the sound server,
the desktop portal and its backend) run as an ordinary test user, as on a
user's desktop, not as root: the portal and the sound server look at their
caller. A test module takes it in place of conftest's root session with

    from user_recording import session  # noqa: F401 (a fixture)
"""

import pytest

from harness import Session, closed_after_test
from services import UserSession


class RecordingSession(UserSession):
    """services.UserSession with harness.Session's diagnostics."""

    diagnostics = Session.diagnostics


@pytest.fixture
def session(request, tmp_path):
    with closed_after_test(request, RecordingSession(keep=tmp_path)) as s:
        yield s
