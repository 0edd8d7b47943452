"""System services for end-to-end tests that need an ordinary user.

Quorvel keeps master passwords in the Secret Service and asks polkit whether
the person at the keyboard may unlock a vault. Polkit grants everything to
root without asking, so these tests run the app as a dedicated test user
(when the suite runs as an ordinary user, the keyring tests run as that user;
the polkit tests fail and say why, as they need root):

- Polkit: a private system bus (our own dbus-daemon configuration on a socket
  in a temporary folder) with polkitd on it, the project's action policy and a
  test rule. The rule grants our action to GRANT_USER and refuses it to
  REFUSE_USER, so a test picks the answer by picking the user.
- UserSession: the same shape as harness.Session (desktop, ferrow, app,
  close), but the session bus, a gnome-keyring-daemon with an unlocked "login"
  collection, the app and the stand-in server all run as the test user, in a
  home that user owns.

polkitd reads actions and rules only from fixed system folders, so Polkit
copies two files into /usr/share and /etc while any Polkit is running on this
machine. Several test processes may run at once (ctest -j), so the files are
shared through a holder list under /run and removed by the last one out; a
file that was there before the first install is put back instead.
"""

import fcntl
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

import pytest

from harness import Desktop, Ferrow, Quorvel, _kill_group, real_uid, start_xvfb, wait_until

REPO = Path(__file__).resolve().parents[2]
ACTION_ID = "local.quorvel.quorvel.auth_self"
POLICY = REPO / "data" / "polkit" / "local.quorvel.quorvel.policy"
GRANT_USER = "qvgrant"
REFUSE_USER = "qvrefuse"

SECRET_SERVICE = "Quorvel master password"
SECRET_LABEL = "Quorvel master password"
KEYRING_PASSWORD = "quorvel-e2e-keyring"

POLKITD_CANDIDATES = ("/usr/lib/polkit-1/polkitd", "/usr/libexec/polkitd", "/usr/libexec/polkit-1/polkitd")
INSTALLED_POLICY = Path("/usr/share/polkit-1/actions") / POLICY.name
INSTALLED_RULES = Path("/etc/polkit-1/rules.d/49-quorvel-test.rules")
STATE = Path("/run/quorvel-e2e")

RULES = f"""\
// Installed only while Quorvel's end-to-end tests run: the test user decides
// whether the device-owner check succeeds, without any agent or password.
polkit.addRule(function(action, subject) {{
    if (action.id != "{ACTION_ID}") return polkit.Result.NOT_HANDLED;
    if (subject.user == "{GRANT_USER}") return polkit.Result.YES;
    if (subject.user == "{REFUSE_USER}") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
}});
"""

# The system bus of a test: anyone may connect, own any name and talk to
# anyone. Nothing but the test's own processes ever knows the socket.
SYSTEM_BUS_CONFIG = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


@contextmanager
def _machine_lock():
    """Serialises useradd and the shared system files across test processes."""
    STATE.mkdir(mode=0o755, exist_ok=True)
    with open(STATE / "lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def ensure_user(name):
    """The passwd entry of an ordinary, password-less test user; created once.
    Without root, the user running the tests stands in for every test user."""
    if os.geteuid() != 0:
        return pwd.getpwuid(os.getuid())
    with _machine_lock():
        try:
            return pwd.getpwnam(name)
        except KeyError:
            subprocess.run(["useradd", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
                            "--shell", "/usr/sbin/nologin", "--comment", "Quorvel end-to-end tests", name],
                           check=True, capture_output=True, text=True)
            return pwd.getpwnam(name)


def as_user(pw):
    """Popen arguments that run a child as `pw`, without root's extra groups."""
    if pw.pw_uid == os.getuid():
        return {}  # already that user (and only root may set groups)
    return {"user": pw.pw_uid, "group": pw.pw_gid, "extra_groups": []}


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


class _SystemFiles:
    """The policy and rule files, shared by every live Polkit on the machine."""

    def __init__(self):
        self.files = {INSTALLED_POLICY: POLICY.read_bytes(), INSTALLED_RULES: RULES.encode()}
        self.holder = None

    def _live_holders(self, holders):
        for entry in list(holders.iterdir()):
            if not _pid_alive(int(entry.name.split("-")[0])):
                entry.unlink()
        return list(holders.iterdir())

    def acquire(self):
        with _machine_lock():
            holders = STATE / "holders"
            backups = STATE / "backups"
            holders.mkdir(exist_ok=True)
            backups.mkdir(exist_ok=True)
            if not self._live_holders(holders):
                # A "manifest" left behind means an earlier run died with our
                # files in place: what sits there now is ours, and the backups
                # it took are still the originals.
                crashed = (STATE / "manifest").exists()
                for path, content in self.files.items():
                    if path.exists() and not crashed:
                        shutil.copy2(path, backups / path.name)
                    path.parent.mkdir(parents=True, exist_ok=True)
                    tmp = path.with_name("." + path.name + ".tmp")
                    tmp.write_bytes(content)
                    tmp.chmod(0o644)
                    tmp.replace(path)
                (STATE / "manifest").write_text("\n".join(str(p) for p in self.files) + "\n")
            self.holder = holders / f"{os.getpid()}-{id(self)}"
            self.holder.touch()

    def release(self):
        if self.holder is None:
            return
        with _machine_lock():
            self.holder.unlink(missing_ok=True)
            self.holder = None
            if self._live_holders(STATE / "holders"):
                return
            for path in self.files:
                backup = STATE / "backups" / path.name
                if backup.exists():
                    shutil.move(backup, path)
                else:
                    path.unlink(missing_ok=True)
            (STATE / "manifest").unlink(missing_ok=True)


class Polkit:
    """A private system bus with polkitd on it, knowing Quorvel's action.

    `env` holds DBUS_SYSTEM_BUS_ADDRESS for the processes that should reach
    it; UserSession puts it into the desktop's environment.
    """

    def __init__(self):
        self.root = Path(tempfile.mkdtemp(prefix="quorvel-system-bus-"))
        # The test users connect to the socket inside.
        self.root.chmod(0o755)
        self.files = _SystemFiles()
        self.bus = None
        self.daemon = None
        self.log = self.root / "polkitd.log"
        self.env = {}

    def start(self):
        try:
            return self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self):
        polkitd = next((p for p in POLKITD_CANDIDATES if os.access(p, os.X_OK)), None)
        assert polkitd, "polkitd is not installed (apt-get install polkitd)"
        self.files.acquire()
        config = self.root / "system.conf"
        config.write_text(SYSTEM_BUS_CONFIG.format(socket=self.root / "system_bus_socket"))
        clean = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        self.bus = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=clean, text=True, start_new_session=True)
        address = self.bus.stdout.readline().strip()
        assert address, "the system dbus-daemon did not start"
        self.env = {"DBUS_SYSTEM_BUS_ADDRESS": address}
        # polkitd starts as root, then drops to its own "polkitd" user; it
        # finds the bus only through the environment.
        with open(self.log, "w") as log:
            self.daemon = subprocess.Popen([polkitd], env={**clean, **self.env}, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        # Ready once it owns its name and has read our action.
        wait_until(lambda: self.daemon.poll() is not None or self.pkaction().returncode == 0,
                   timeout=15, what="polkitd to know " + ACTION_ID)
        assert self.daemon.poll() is None, "polkitd exited:\n" + self.log.read_text()
        return self

    def pkaction(self):
        return subprocess.run(["pkaction", "--action-id", ACTION_ID, "--verbose"],
                              env={"PATH": "/usr/bin:/bin", **self.env}, capture_output=True, text=True, timeout=10)

    def stop(self):
        _kill_group(self.daemon)
        _kill_group(self.bus)
        self.files.release()
        shutil.rmtree(self.root, ignore_errors=True)


class _Keyring:
    """secret-tool in the session, for what Quorvel stores under a vault name."""

    def __init__(self, desktop):
        self.desktop = desktop

    def store(self, vault, password, label=SECRET_LABEL):
        out = self.desktop.run(["secret-tool", "store", "--label", label,
                                "service", SECRET_SERVICE, "account", vault], input=password)
        assert out.returncode == 0, out.stderr
        return out

    def lookup(self, vault):
        """The stored password, or None when there is none."""
        out = self.desktop.run(["secret-tool", "lookup", "service", SECRET_SERVICE, "account", vault])
        return out.stdout if out.returncode == 0 else None

    def search(self, vault):
        """secret-tool's report on the items for `vault`: label, secret, dates."""
        return self.desktop.run(["secret-tool", "search", "--all", "--unlock",
                                 "service", SECRET_SERVICE, "account", vault]).stdout

    def item_paths(self, vault):
        """D-Bus paths of the unlocked items for `vault`; they name the collection."""
        reply = self.desktop._dbus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                                        f"dict:string:string:service,{SECRET_SERVICE},account,{vault}")
        unlocked = reply.split("array [", 2)[1] if reply.count("array [") >= 2 else ""
        return re.findall(r'object path "([^"]+)"', unlocked.split("]", 1)[0])


class UserDesktop(Desktop):
    """harness.Desktop whose session bus, keyring and clients run as `pw`.

    Xvfb stays as in harness.Desktop: with no authority file it lets every
    local user connect, so root's xdotool and the user's app share it.
    """

    def __init__(self, root: Path, pw, system_env=None):
        super().__init__(root)
        self.pw = pw
        self.env.update({
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "USER": pw.pw_name,
            "LOGNAME": pw.pw_name,
            "SHELL": "/bin/sh",
        })
        # Sanitizer settings are meant for the app under test as well.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        # Without a Polkit the app must not find any system bus at all, so
        # that a host's real polkitd never answers for a test.
        self.env.update(system_env or {"DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={root}/no-system-bus"})
        for folder in (self.home, self.runtime):
            os.chown(folder, pw.pw_uid, pw.pw_gid)
        self.keyring_daemon = None
        self.keyring = _Keyring(self)

    @property
    def user(self):
        return as_user(self.pw)

    def start(self):
        self.xvfb, self.env["DISPLAY"] = start_xvfb()
        # The session bus belongs to the user: dbus-daemon admits only its own
        # uid to a session bus.
        self.bus = self.popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        address = self.bus.stdout.readline().strip()
        assert address, "dbus-daemon did not start"
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        self._start_keyring()
        return self

    def _start_keyring(self):
        # Started before anything can ask for org.freedesktop.secrets: bus
        # activation would otherwise start a second, locked daemon. --unlock
        # with no keyrings yet creates "login" with this password; the
        # "default" alias falls back to it, so libsecret stores there with no
        # prompt. gnome-keyring-daemon 42 now and then aborts on the readiness
        # questions of a caller that opened no session first (an assertion
        # in its property getter, "gkd_secret_service_get_pkcs11_session:
        # assertion 'client' failed"); a daemon that died so is started
        # afresh, a few times at most.
        for attempt in range(3):
            with open(self.root / "gnome-keyring.log", "w") as log:
                self.keyring_daemon = self.popen(
                    ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                    stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)
            self.keyring_daemon.stdin.write(KEYRING_PASSWORD.encode())
            self.keyring_daemon.stdin.close()
            try:
                wait_until(self._default_collection_unlocked, timeout=15, what="an unlocked default keyring")
                return
            except AssertionError:
                died = self.keyring_daemon.poll() is not None
                _kill_group(self.keyring_daemon)
                if not died or attempt == 2:
                    raise

    def _default_collection_unlocked(self):
        assert self.keyring_daemon.poll() is None, \
            "gnome-keyring-daemon exited:\n" + (self.root / "gnome-keyring.log").read_text()
        # Asking the daemon before it owns its name would have the bus
        # activate another one.
        owned = self.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"]).stdout
        if "boolean true" not in owned:
            return False
        alias = self._dbus_call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias",
                                "string:default")
        path = alias.split('"')[1] if alias.count('"') >= 2 else "/"
        if path == "/":
            return False
        locked = self._dbus_call(path, "org.freedesktop.DBus.Properties.Get",
                                 "string:org.freedesktop.Secret.Collection", "string:Locked")
        return "boolean false" in locked

    def _dbus_call(self, path, method, *args):
        out = self.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                        "--dest=org.freedesktop.secrets", path, method, *args])
        return out.stdout if out.returncode == 0 else ""

    def popen(self, argv, **kwargs):
        """Starts `argv` as the user, in a process group of its own."""
        kwargs.setdefault("env", self.env)
        return subprocess.Popen(argv, start_new_session=True, **self.user, **kwargs)

    def run(self, argv, **kwargs):
        kwargs.setdefault("timeout", 30)
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, **self.user, **kwargs)

    def stop(self):
        _kill_group(self.keyring_daemon)
        super().stop()
        _end_leftovers(self.pw.pw_uid, self.home)


def session_processes(uid, home):
    """Pids of `uid` whose environment names `home` as HOME."""
    marker = f"HOME={home}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            # The owner of /proc/PID is root while the process is not
            # dumpable, as the app and its web processes are: the status
            # tells the real uid.
            if real_uid(entry.name) == uid and marker in (entry / "environ").read_bytes().split(b"\0"):
                found.append(int(entry.name))
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return found


def _end_leftovers(uid, home):
    """Ends processes of `uid` that still live in this session's home.

    Detached helpers (the stand-in server, buses that GTK or WebKit start)
    leave our process groups; their environment gives them away. Other
    sessions of the same user, in parallel tests, have other homes.
    """
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in session_processes(uid, home):
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 3
        while session_processes(uid, home) and time.monotonic() < deadline:
            time.sleep(0.05)


class UserFerrow(Ferrow):
    def __init__(self, desktop: UserDesktop, root: Path):
        super().__init__(desktop, root)
        # The server writes its pid file and request log here, and deletes
        # the page commands that tests (as root) drop into ferrow-commands/.
        (self.config / "ferrow-commands").mkdir()
        for path in (self.config, self.config / "config.json", self.config / "ferrow-commands"):
            os.chown(path, desktop.pw.pw_uid, desktop.pw.pw_gid)

    def stop(self, launcher):
        self.desktop.run(["/bin/sh", str(launcher), "--stop"])
        self.stop_by_pid_file()


class UserQuorvel(Quorvel):
    """The bundle copy stays root's, as an installed app would be."""

    def start(self, *args, env=None):
        log = open(self.logs / f"quorvel-{len(self.procs)}.log", "w")
        proc = self.desktop.popen([str(self.executable), *args], env=env or self.desktop.env,
                                  stdout=log, stderr=subprocess.STDOUT)
        self.procs.append(proc)
        return proc


class UserSession:
    """harness.Session as the test user `user`, optionally with a Polkit.

    Its folders live under a fresh world-traversable folder in /tmp, as
    pytest's own tmp_path is closed to other users; `keep`, when given,
    receives the logs at close. The bundle is copied on first use of `app`,
    so tests of the services alone need no build.
    """

    def __init__(self, user=GRANT_USER, polkit: Polkit = None, keep: Path = None):
        self.pw = ensure_user(user)
        self.keep = keep
        self.root = Path(tempfile.mkdtemp(prefix=f"quorvel-e2e-{user}-"))
        self.root.chmod(0o755)
        self._app = None
        self.desktop = None
        try:
            # Made before it starts, so that a start that fails halfway
            # (the keyring) still has what it started ended by close().
            self.desktop = UserDesktop(self.root, self.pw, polkit.env if polkit else None)
            self.desktop.start()
            self.ferrow = UserFerrow(self.desktop, self.root)
        except BaseException:
            self.close()
            raise

    @property
    def app(self):
        if self._app is None:
            self._app = UserQuorvel(self.desktop, self.root)
        return self._app

    def close(self):
        try:
            if self._app is not None:
                self._app.stop()
                self.ferrow.stop(self._app.launcher)
        finally:
            if self.desktop is not None:
                self.desktop.stop()
            if self.keep is not None:
                self._keep_logs()
            shutil.rmtree(self.root, ignore_errors=True)

    def _keep_logs(self):
        target = self.keep / "logs"
        target.mkdir(parents=True, exist_ok=True)
        for log in [*self.root.glob("*.log"), *self.root.glob("logs/*.log"), *self.root.glob("ferrow/*.log")]:
            shutil.copy(log, target / log.name)


def require_root(what="this test"):
    """Fails (never skips) without root, saying why: a suite run as an
    ordinary user must not pass these tests without running them."""
    if os.geteuid() != 0:
        pytest.fail(f"{what} needs root: polkitd reads actions and rules only from /usr/share/polkit-1 and "
                    "/etc/polkit-1, and the test rule tells apart test users that only root can add and become "
                    "(run the suite as root: sudo bash scripts/test.sh)", pytrace=False)


@pytest.fixture(scope="module")
def polkit():
    require_root("the device-owner check through polkit")
    service = Polkit()
    try:
        yield service.start()
    finally:
        service.stop()


def _sessions(tmp_path, polkit):
    sessions = []

    def start(user=GRANT_USER):
        sessions.append(UserSession(user, polkit=polkit, keep=tmp_path / f"{user}-{len(sessions)}"))
        return sessions[-1]

    return sessions, start


def _closing_sessions(tmp_path, polkit):
    """Yields the session starter, then closes every session it started."""
    sessions, start = _sessions(tmp_path, polkit)
    try:
        yield start
    finally:
        for s in reversed(sessions):
            s.close()


@pytest.fixture
def user_session(tmp_path, polkit):
    """Starts UserSessions on demand: user_session() or user_session(REFUSE_USER)."""
    yield from _closing_sessions(tmp_path, polkit)


@pytest.fixture
def keyring_session(tmp_path):
    """UserSessions with a private keyring and no polkit (and no system bus):
    as the test user under root, as the user running the tests otherwise."""
    yield from _closing_sessions(tmp_path, None)
