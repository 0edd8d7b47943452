"""The updater end to end: a real check over HTTPS stages a real bundle made
by quorvel-publish, then the two installers swap it in.

The feed and archive come from a local HTTPS server whose certificate comes
from a throw-away authority. That authority is trusted only inside the
test's own mount namespace, where a copy of the system's certificate bundle
with the authority appended is mounted over the original: the program
itself trusts nothing but the system store.
"""

import json
import os
import plistlib
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import BUNDLE, Desktop, Ferrow, _kill_group, wait_until

BUILD = Path(os.environ.get("QUORVEL_BUILD_DIR", BUNDLE.parent))
PUBLISH = BUILD / "quorvel-publish"
PROBE = BUILD / "tests" / "update_probe"
SYSTEM_CAS = Path("/etc/ssl/certs/ca-certificates.crt")
HERE = Path(__file__).resolve().parent


def run(argv, **kwargs):
    return subprocess.run([str(a) for a in argv], check=True, capture_output=True, text=True, timeout=60, **kwargs)


def make_authority(folder: Path):
    """A CA and a certificate for 127.0.0.1 signed by it; returns (ca, cert, key)."""
    ca_key, ca = folder / "ca.key", folder / "ca.pem"
    key, csr, cert = folder / "server.key", folder / "server.csr", folder / "server.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Quorvel test CA",
         "-keyout", ca_key, "-out", ca])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", csr])
    ext = folder / "ext.cnf"
    ext.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
         "-extfile", ext, "-out", cert])
    return ca, cert, key


def set_info(bundle: Path, **values):
    plist = bundle / "Contents" / "Info.plist"
    info = plistlib.loads(plist.read_bytes())
    info.update(values)
    plist.write_bytes(plistlib.dumps(info))


class UpdateWorld:
    """A running bundle at build 1, a release at build 2 on an HTTPS feed."""

    def __init__(self, root: Path):
        self.root = root
        self.procs = []
        self.desktop = Desktop(root)  # environment only: no display is needed
        self.ferrow = Ferrow(self.desktop, root)
        self.cache = Path(self.desktop.env["XDG_CACHE_HOME"])

        ca, cert, key = make_authority(root)
        self.trusted = root / "ca-certificates.crt"
        self.trusted.write_bytes(SYSTEM_CAS.read_bytes() + b"\n" + ca.read_bytes())

        self.site = root / "site"
        self.site.mkdir()
        self.log = root / "https.log"
        server = subprocess.Popen([sys.executable, str(HERE / "https_static.py"), str(self.site), str(cert),
                                   str(key), str(self.log)], stdout=subprocess.PIPE, text=True,
                                  start_new_session=True)
        self.procs.append(server)
        self.port = int(server.stdout.readline())

        self.secret = root / "publisher.key"
        self.public_key = run([PUBLISH, "keygen", self.secret]).stdout.strip()

        # The release: the built bundle at build 2, with a launch script that
        # says it ran, sealed and archived by the publisher's tool.
        feed = self.publish("2", "9.9", "q.zip", notes="Faster unlock")
        (self.site / "feed.json").write_text(feed)

        # The running program: the built bundle at build 1, pointed at the feed.
        self.app = root / "apps" / "Quorvel.app"
        shutil.copytree(BUNDLE, self.app, symlinks=True)
        set_info(self.app, CFBundleVersion="1", CFBundleShortVersionString="0.1.0",
                 QVUpdateURL=f"https://127.0.0.1:{self.port}/feed.json?channel=test",
                 QVUpdatePublicKey=self.public_key)
        self.launcher = self.app / "Contents" / "Resources" / "launch.sh"

    def publish(self, build, version, name, notes="", offered=None):
        """Seals and archives the built bundle at `build` into the site as
        `name`; returns a feed that offers it as build `offered` (default: its own)."""
        release = self.root / f"release-{build}" / "Quorvel.app"
        shutil.rmtree(release.parent, ignore_errors=True)
        shutil.copytree(BUNDLE, release, symlinks=True)
        set_info(release, CFBundleVersion=build, CFBundleShortVersionString=version)
        launcher = release / "Contents" / "Resources" / "launch.sh"
        text = launcher.read_text().replace("set -u\n", 'set -u\necho "$*" >> "$FERROW_CONFIG_DIR/new-launches"\n', 1)
        launcher.write_text(text)
        run([PUBLISH, "seal", release, self.secret])
        run([PUBLISH, "verify", release, self.public_key])
        run([PUBLISH, "archive", release, self.site / name])
        return run([PUBLISH, "feed", self.site / name, self.secret, "--build", offered or build, "--version", version,
                    "--notes", notes, "--url", name]).stdout

    def staging_folders(self):
        folder = self.cache / "Quorvel" / "update"
        return sorted(p.name for p in folder.iterdir()) if folder.exists() else []

    def start_plain_server(self, root: Path):
        """A plain-HTTP server on another port; returns (port, log)."""
        log = self.root / "http.log"
        server = subprocess.Popen([sys.executable, str(HERE / "https_static.py"), str(root), "-", "-", str(log)],
                                  stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append(server)
        return int(server.stdout.readline()), log

    def sandboxed(self, argv, mounts=""):
        """argv inside a mount namespace whose system store trusts the test CA;
        `mounts`, shell commands, run there before it."""
        mount = 'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && ' + mounts + ' exec "$@"'
        prefix = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--mount", "--map-root-user"]
        return prefix + ["/bin/sh", "-c", mount, str(self.trusted)] + [str(a) for a in argv]

    def probe(self, *args, sandbox=True, timeout=120, mounts=""):
        argv = [PROBE, self.app, *args]
        out = subprocess.run(self.sandboxed(argv, mounts) if sandbox else [str(a) for a in argv], env=self.desktop.env,
                             capture_output=True, text=True, timeout=timeout)
        return out.returncode, [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]

    def staged(self):
        """The staged bundle: in the one check folder that is marked verified."""
        folder = self.cache / "Quorvel" / "update"
        marked = [p for p in folder.glob("check-*") if (p / "verified").exists()] if folder.exists() else []
        assert len(marked) <= 1, marked
        return (marked[0] if marked else folder / "none") / "x" / "Quorvel" / "Quorvel.app"

    def version_at(self, bundle):
        return plistlib.loads((bundle / "Contents" / "Info.plist").read_bytes())["CFBundleVersion"]

    def server_pid(self):
        try:
            return int((self.ferrow.config / "ferrow.pid").read_text())
        except (FileNotFoundError, ValueError):
            return None

    def close(self):
        self.ferrow.stop(self.launcher)
        for proc in self.procs:
            _kill_group(proc)


@pytest.fixture
def world(tmp_path):
    w = UpdateWorld(tmp_path)
    try:
        yield w
    finally:
        w.close()


def test_check_stages_the_published_bundle(world):
    code, lines = world.probe("check")
    assert code == 0, lines
    phases = [l["report"]["phase"] for l in lines if "report" in l]
    assert phases[0] == "download" and phases[-2:] == ["verify", "ready"], phases
    assert {"ready": {"build": 2, "version": "9.9", "notes": "Faster unlock"}} in lines
    assert (lines[-1]["result"], lines[-1]["message"]) == ("ready", "")
    assert world.version_at(world.staged()) == "2"
    run([PUBLISH, "verify", world.staged(), world.public_key])
    assert not list((world.cache / "Quorvel" / "update").glob("*/update.zip"))
    requests = world.log.read_text().splitlines()
    assert requests[0] == "GET /feed.json?channel=test&from=1 Quorvel/0.1.0 (1)"
    assert requests[1].startswith("GET /q.zip ")


def test_only_the_system_store_is_trusted(world):
    # Outside the sandbox the test authority is unknown: the check fails on
    # the certificate before anything is announced.
    code, lines = world.probe("check", sandbox=False)
    assert code == 1
    assert lines[-1]["result"] == "failed"
    assert "certificate" in lines[-1]["message"].lower(), lines
    assert not any("report" in l for l in lines)
    assert not world.staged().exists()


def test_install_in_place_swaps_and_restarts_the_server(world):
    run(["/bin/sh", world.launcher, "--no-open"], env=world.desktop.env)
    before = world.server_pid()
    assert before
    code, lines = world.probe("install-in-place")
    assert code == 0, lines
    assert lines[-1] == {"installed": True, "build": 2, "version": "9.9"}
    assert world.version_at(world.app) == "2"
    run([PUBLISH, "verify", world.app, world.public_key])
    assert [p.name for p in world.app.parent.iterdir()] == ["Quorvel.app"]
    # The server was restarted by the new bundle's launch script.
    assert (world.ferrow.config / "new-launches").read_text() == "--restart --no-open\n"
    after = world.server_pid()
    assert after and after != before
    wait_until(lambda: not Path(f"/proc/{before}").exists(), timeout=10, what="the old server to end")
    run(["curl", "-sf", f"{world.ferrow.base}/"])


def test_after_quit_script_swaps_once_the_program_has_ended(world):
    proc = subprocess.Popen(world.sandboxed([PROBE, world.app, "install-after-quit", "3"]), env=world.desktop.env,
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    world.procs.append(proc)
    lines = []
    for line in proc.stdout:
        lines.append(json.loads(line))
        if "afterQuit" in lines[-1]:
            break
    assert lines[-1]["afterQuit"] is True, lines
    # The program still runs: the script waits and nothing has moved.
    time.sleep(1)
    assert proc.poll() is None
    assert world.version_at(world.app) == "1"
    defaults = json.loads((Path(world.desktop.env["XDG_CONFIG_HOME"]) / "quorvel" / "defaults.json").read_text())
    assert defaults["updatedFrom"] == "0.1.0"

    assert proc.wait(15) == 0
    wait_until(lambda: (world.ferrow.config / "new-launches").exists(), timeout=30, what="the server restart")
    assert world.version_at(world.app) == "2"
    run([PUBLISH, "verify", world.app, world.public_key])
    wait_until(lambda: [p.name for p in world.app.parent.iterdir()] == ["Quorvel.app"], timeout=10,
               what="the old copy to be removed")
    assert (world.ferrow.config / "new-launches").read_text() == "--restart --no-open\n"


@pytest.mark.parametrize("installer", ["install-in-place", "install-after-quit"])
def test_a_downgrade_offered_after_a_good_update_was_staged_is_never_installed(world, installer):
    # Whoever controls the feed but not the key offers "build 3" whose archive
    # is a genuine, signed, older release (build 0, below the running 1).
    downgrade = world.publish("0", "0.0.1", "old.zip", offered="3")
    steps = ["check", "wait", "check", installer] + (["0"] if installer == "install-after-quit" else [])
    proc = subprocess.Popen(world.sandboxed([PROBE, world.app, *steps]),
                            env=world.desktop.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            start_new_session=True)
    world.procs.append(proc)

    def next_result(key):
        for line in proc.stdout:
            parsed = json.loads(line)
            if key in parsed:
                return parsed
        raise AssertionError(f"the probe ended before {key!r}")

    assert next_result("result")["result"] == "ready"
    good = world.staged()
    assert world.version_at(good) == "2"
    (world.site / "feed.json").write_text(downgrade)
    proc.stdin.write("\n")
    proc.stdin.flush()
    refused = next_result("result")
    assert refused == {"result": "failed", "message": "The update isn't the app it should be",
                       "peakKiB": refused["peakKiB"]}
    # The good update is still the staged one, and nothing else is there.
    assert world.staged() == good and world.version_at(good) == "2"
    assert world.staging_folders() == [good.parent.parent.parent.name]

    if installer == "install-in-place":
        assert next_result("installed") == {"installed": True, "build": 2, "version": "9.9"}
    else:
        assert next_result("afterQuit")["afterQuit"] is True
    proc.wait(30)
    wait_until(lambda: world.version_at(world.app) == "2", timeout=30, what="the good update in place")
    run([PUBLISH, "verify", world.app, world.public_key])
    # The installer has run to its end: the server restarted from the new
    # bundle (and is stopped with the world), the old copy removed.
    wait_until(lambda: (world.ferrow.config / "new-launches").exists(), timeout=30, what="the server restart")
    wait_until(lambda: [p.name for p in world.app.parent.iterdir()] == ["Quorvel.app"], timeout=10,
               what="the old copy to be removed")
    assert any("GET /old.zip " in l for l in world.log.read_text().splitlines()), "the downgrade was fetched"


def test_a_feed_that_never_ends_is_cut_off_without_growing(world):
    set_info(world.app, QVUpdateURL=f"https://127.0.0.1:{world.port}/endless.json")
    started = time.monotonic()
    code, lines = world.probe("check", timeout=60)
    assert code == 1
    assert lines[-1]["result"] == "failed"
    assert lines[-1]["message"] == "The update server's answer is larger than 1 MiB: not read"
    assert time.monotonic() - started < 30
    # Read whole, the feed would have taken hundreds of MB by now.
    assert lines[-1]["peakKiB"] < 64 * 1024, lines[-1]
    assert not world.staging_folders()


@pytest.mark.parametrize("limit", ["bytes", "inodes"])
def test_a_staging_disk_that_fills_says_there_is_not_enough_space(world, limit):
    staging = world.cache / "Quorvel" / "update"
    staging.mkdir(parents=True)
    archive = (world.site / "q.zip").stat().st_size
    if limit == "bytes":
        # Room for the archive twice over and the margin, not for the
        # bundle it unpacks to: refused before unpacking.
        options = f"size={2 * archive + (20 << 20)}"
        why = ": it needs about "
    else:
        # Room enough, but too few inodes for the bundle's files: the disk
        # fills while unpacking.
        options = "size=512m,nr_inodes=12"
        why = ": it filled up while the update was unpacked"
    code, lines = world.probe("check", mounts=f"mount -t tmpfs -o {options} tmpfs '{staging}' &&")
    assert code == 1, lines
    message = lines[-1]["message"]
    assert message.startswith(f"Not enough free space for the update in {staging}{why}"), message


def test_a_staging_folder_that_is_a_link_leaves_what_it_points_to_alone(world):
    documents = world.desktop.home / "Documents"
    (documents / "notes").mkdir(parents=True)
    (documents / "notes" / "letter.txt").write_text("Dear")
    (documents / "report.odt").write_text("draft")
    staging = world.cache / "Quorvel" / "update"
    staging.parent.mkdir(parents=True)
    staging.symlink_to(documents)
    code, lines = world.probe("check")
    assert code == 1
    assert lines[-1]["message"] == f"Cannot use {staging} for updates: it is a link, not a folder"
    assert sorted(str(p.relative_to(documents)) for p in documents.rglob("*")) == [
        "notes", "notes/letter.txt", "report.odt"]
    assert (documents / "notes" / "letter.txt").read_text() == "Dear"


def test_a_feed_that_trickles_fails_within_its_bound(world):
    # A byte every 20 seconds never trips the time-out without data; the
    # whole request has its own of 60 seconds.
    set_info(world.app, QVUpdateURL=f"https://127.0.0.1:{world.port}/trickle.json")
    started = time.monotonic()
    code, lines = world.probe("check", timeout=120)
    took = time.monotonic() - started
    assert code == 1
    assert lines[-1]["result"] == "failed"
    assert lines[-1]["message"] == "The update server took too long to answer"
    assert 55 < took < 75, took
    assert not world.staging_folders()


def test_a_feed_redirected_to_plain_http_is_refused(world):
    # The same offer over plain HTTP, and the HTTPS feed redirected to it.
    plain = world.root / "plain"
    plain.mkdir()
    feed = json.loads((world.site / "feed.json").read_text())
    feed["url"] = f"https://127.0.0.1:{world.port}/q.zip"
    (plain / "feed.json").write_text(json.dumps(feed))
    port, plain_log = world.start_plain_server(plain)
    (world.site / "feed.json.redirect").write_text(f"http://127.0.0.1:{port}/feed.json")

    code, lines = world.probe("check")
    assert code == 1
    assert lines[-1]["result"] == "failed", lines
    assert not any("report" in l for l in lines)
    assert not world.staging_folders()
    assert not plain_log.exists() or not plain_log.read_text(), "nothing was asked over plain HTTP"
    assert world.log.read_text().startswith("GET /feed.json?channel=test&from=1 ")
