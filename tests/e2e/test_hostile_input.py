"""Bad local files, hostile page messages and crash loops: no hang, no lost
file, nothing saved outside the folder the user chose."""

import json
import os
import signal
import subprocess
import time

from harness import wait_until


def start(session):
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    return app


def post(message):
    return f"window.webkit.messageHandlers.qv.postMessage({json.dumps(message)});"


def user_dirs(session):
    """A Downloads folder that the save dialog opens in."""
    downloads = session.desktop.home / "Downloads"
    downloads.mkdir(exist_ok=True)
    config = session.desktop.home / ".config"
    config.mkdir(exist_ok=True)
    (config / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')
    return downloads


def save_dialogs(session):
    out = session.desktop.run(["xdotool", "search", "--onlyvisible", "--name", "^Save File$"]).stdout
    return out.split()


def test_a_fifo_as_defaults_or_config_file_does_not_hang_the_program(session):
    defaults = session.desktop.home / ".config" / "quorvel" / "defaults.json"
    defaults.parent.mkdir(parents=True)
    os.mkfifo(defaults)
    app = start(session)
    assert session.app.terminate(app) == 0
    assert defaults.is_file(), "the first change of the defaults replaced the FIFO"

    # The server runs, and the launch script says so at once; config.json,
    # which the program reads for the port, is a FIFO that nobody writes.
    assert subprocess.run(["/bin/sh", str(session.app.launcher), "--no-open"], env=session.desktop.env,
                          capture_output=True, timeout=30).returncode == 0
    config = session.ferrow.config / "config.json"
    config.unlink()
    os.mkfifo(config)
    session.app.launcher.write_text("exit 0\n")
    app = session.app.start()
    wait_until(lambda: session.desktop.windows(), what="the window")
    assert session.app.terminate(app) == 0, "the main loop answers"


def test_a_damaged_remembered_route_loads_the_root_and_is_forgotten(session):
    defaults = session.desktop.home / ".config" / "quorvel" / "defaults.json"
    defaults.parent.mkdir(parents=True)
    defaults.write_text(json.dumps({"lastRoute": "#/a b"}))
    app = session.app.start()
    session.ferrow.wait_for(r"^GET /_route\?hash=$")
    assert session.app.defaults().get("lastRoute") != "#/a b"
    assert session.app.terminate(app) == 0
    assert session.app.defaults().get("lastRoute") != "#/a b"


def test_page_file_names_stay_in_the_chosen_folder(session):
    downloads = user_dirs(session)
    start(session)
    outside = set(session.desktop.home.parent.iterdir())
    # What a save killed half-way left behind: a temporary of a process that
    # is gone (pid 2**22 + 1 is above any pid the kernel hands out).
    stale = downloads / f".quorvel-{2**22 + 1}-Ab12Cd"
    stale.write_text("partial")

    longest = "n" * 251 + ".txt"  # 255 bytes, the most a name may have
    for name, saved in (("~x.txt", "download~x.txt"), ("~.bashrc", "download~.bashrc"), (longest, longest)):
        session.ferrow.page_do(post({"type": "save", "name": name, "data": "aGk="}))
        dialog = session.desktop.find_window("^Save File$")
        session.desktop.keys(dialog, "Return")  # the proposed name, in Downloads
        wait_until(lambda: (downloads / saved).exists(), what=f"{saved[:20]} in Downloads")
        assert (downloads / saved).read_text() == "hi"
    assert set(session.desktop.home.parent.iterdir()) == outside
    assert not stale.exists()
    assert sorted(p.name for p in downloads.iterdir()) == sorted(["download~x.txt", "download~.bashrc", longest])


def test_a_failed_download_keeps_the_file_it_was_to_replace(session):
    start(session)
    folder = session.desktop.home / "chosen"
    folder.mkdir()
    target = folder / "broken.bin"
    target.write_text("the only copy")
    session.ferrow.page_do("location.href = '/download/broken.bin';")
    session.desktop.answer_save_dialog(target, replace=True)
    session.desktop.find_window("^Could not save the file$")
    assert target.read_text() == "the only copy"
    assert [p.name for p in folder.iterdir()] == ["broken.bin"], "no temporary is left"


def test_bursts_of_page_messages(session):
    app = start(session)
    window = wait_until(lambda: session.desktop.windows(), what="the window")[0]
    svg = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 1 1'><rect width='1' height='1'/></svg>"
    session.ferrow.page_do(f"""
for (let i = 0; i < 2000; i++) {{
  window.webkit.messageHandlers.qv.postMessage({{type: 'theme', bar: {{r: i % 256, g: 30, b: 40}}, dark: false}});
  window.webkit.messageHandlers.qv.postMessage({{type: 'appIcon', svg: {svg!r}.replace('width', 'data-i="' + i + '" width')}});
}}
window.webkit.messageHandlers.qv.postMessage({{type: 'theme', bar: {{r: 200, g: 30, b: 40}}, dark: false}});
for (let i = 0; i < 300; i++) {{
  window.webkit.messageHandlers.qv.postMessage({{type: 'save', name: 'f' + i + '.txt', data: 'aGk='}});
}}
quorvelDesktop.call('status').catch(e => qvReport('answered', {{e: e.message}}));
""")
    # The page's call is answered: the program keeps up with the burst.
    assert session.ferrow.wait_event("answered") == [{"e": "Unknown desktop call: status"}]
    wait_until(lambda: session.desktop.pixel(window, 20, 10) == (200, 30, 40), what="the last tint")
    wait_until(lambda: 'data-i="1999"' in session.app.defaults().get("appIconSVG", ""), what="the last icon")

    # One save dialog at a time, the next once it is answered.
    first = session.desktop.find_window("^Save File$")
    time.sleep(1)
    assert save_dialogs(session) == [first]
    session.desktop.keys(first, "Escape")
    wait_until(lambda: (lambda d: d and d != [first])(save_dialogs(session)), what="the next save dialog")
    time.sleep(1)
    assert len(save_dialogs(session)) == 1
    assert app.poll() is None


def started_web_processes(app):
    """The app's web processes that have started: they have loaded the
    program's web process extension. (One killed while it is still being
    launched ends WebKit itself, whatever the program does.)"""
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(app.pid)],
                         capture_output=True, text=True).stdout.splitlines()
    found = []
    for line in out:
        if "WebKitWebProces" not in line:
            continue
        pid = int(line.split()[0])
        try:
            if "libquorvel-webext" in open(f"/proc/{pid}/maps").read():
                found.append(pid)
        except OSError:
            continue
    return found


def test_a_web_process_that_keeps_dying_is_given_up_not_looped(session):
    app = start(session)
    loads = len(session.ferrow.page_loads())
    # Every web process dies as soon as it has started, for longer than the
    # reloads with their growing waits take.
    deadline = time.monotonic() + 18
    while time.monotonic() < deadline:
        for pid in started_web_processes(app):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
        assert app.poll() is None, "the program survives"
    # Given up: no more reloads of the server page by itself.
    settled = len(session.ferrow.page_loads())
    assert settled <= loads + 4
    time.sleep(3)
    assert len(session.ferrow.page_loads()) == settled
    assert app.poll() is None

    # Showing the window again loads the page afresh.
    assert session.app.start().wait(10) == 0
    wait_until(lambda: len(session.ferrow.page_loads()) > settled, what="the page to load again")


def test_hostile_text_in_messages_and_links(session):
    start(session)
    # A lone surrogate does not make the message unreadable: the call is
    # answered, with U+FFFD in its place.
    session.ferrow.page_do("quorvelDesktop.call('a\\ud800b').catch(e => qvReport('lone', {e: e.message}));")
    assert session.ferrow.wait_event("lone") == [{"e": "Unknown desktop call: a\ufffdb"}]

    # A link that is not UTF-8 still reaches the running copy.
    mark = len(session.ferrow.lines())
    assert session.app.start(b"quorvel://new-login/\xff").wait(10) == 0
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fc%2Flogin%3Fnew%3D1$", after=mark)


def test_a_megabyte_of_release_notes_keeps_the_banner_inside_the_window(session):
    start(session)
    session.ferrow.page_do("""
window.__qvBanner({phase: 'ready', version: '9.9', notes: 'word '.repeat(150000) + 'x'.repeat(250000)});
const banner = document.getElementById('qv-update-banner');
const notes = [...banner.querySelectorAll('div')].find((d) => d.textContent.startsWith('word '));
const inside = (el) => { const r = el.getBoundingClientRect();
  return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth; };
qvReport('banner', {inside: inside(banner), buttons: [...banner.querySelectorAll('button')].map(inside),
                    notesLength: notes.textContent.length, notesScroll: notes.scrollHeight > notes.clientHeight});
""")
    assert session.ferrow.wait_event("banner") == [{
        "inside": True, "buttons": [True, True], "notesLength": 1_000_000, "notesScroll": True}]
