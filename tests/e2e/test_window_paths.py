"""Paths users take that no other test walks: closing the window as a window
manager does, the page's alert and prompt, a real click on a blob download
link, the file input, and a server that never answers."""

import json
import socket
import threading
import time

from harness import wait_until
from test_navigation import start
from tray import fake_tray
from wm_close import close_window


def test_closing_the_window_hides_it_and_remembers_the_route(request, session, tmp_path):
    # Hidden where a tray can bring it back (test_tray.py: iconified where none can).
    with fake_tray(request, session.desktop, tmp_path, "--watcher"):
        closing_hides(session)


def closing_hides(session):
    app = start(session)
    session.ferrow.page_do("location.hash = '#/videos';")
    session.ferrow.wait_for(r"^GET /_route\?hash=%23%2Fvideos$")
    close_window(session.desktop.env["DISPLAY"], session.main_window)
    wait_until(lambda: session.desktop.windows() == [], what="the window to hide")
    assert app.poll() is None, "closing hides, the program stays"
    wait_until(lambda: session.app.defaults().get("lastRoute") == "#/videos", what="the route")

    # Reopening shows the same page, not a new load.
    assert session.app.start().wait(10) == 0
    wait_until(lambda: session.desktop.windows(), what="the window to come back")
    assert len(session.ferrow.page_loads()) == 1


def dialog_of(session):
    return wait_until(lambda: next((w for w in session.desktop.windows() if w != session.main_window), None),
                      what="the dialog")


def test_alert_and_prompt_answer_the_page(session):
    start(session)
    session.ferrow.page_do("setTimeout(() => { alert('Saved'); qvReport('alert', {}); }, 0);")
    session.desktop.keys(dialog_of(session), "Return")
    session.ferrow.wait_event("alert")

    # The default text, what the user typed, an empty answer and a cancel.
    cases = [(["Return"], "draft"), (["ctrl+a", "BackSpace", "Return"], ""), (["Escape"], None)]
    for i, (keys, expected) in enumerate(cases):
        session.ferrow.page_do(f"setTimeout(() => qvReport('prompt{i}', {{v: prompt('Name?', 'draft')}}), 0);")
        dialog = dialog_of(session)
        session.desktop.keys(dialog, *keys)
        assert session.ferrow.wait_event(f"prompt{i}") == [{"v": expected}], keys
        wait_until(lambda: len(session.desktop.windows()) == 1, what="the dialog to close")


def full_window(element_js, tag):
    """Covers the page with an element and reports when it is there."""
    return (f"const el = {element_js}; el.style.cssText = 'position:fixed;inset:0;z-index:99999;display:block';"
            f"document.body.appendChild(el); qvReport({tag!r}, {{}});")


def click_page(session):
    session.desktop.run(["xdotool", "mousemove", "--window", session.main_window, "300", "300", "click", "1"])


def test_a_real_click_on_a_blob_download_link_saves_the_file(session):
    start(session)
    target = session.desktop.home / "notes.txt"
    session.ferrow.page_do(full_window(
        "Object.assign(document.createElement('a'), {href: URL.createObjectURL(new Blob(['my notes'])),"
        " download: 'notes.txt', textContent: 'Export'})", "link"))
    session.ferrow.wait_event("link")
    click_page(session)
    session.desktop.answer_save_dialog(target)
    wait_until(lambda: target.exists() and target.read_text() == "my notes", what="the saved file")


def test_the_file_input_hands_the_chosen_file_to_the_page(session):
    start(session)
    chosen = session.desktop.home / "attachment.txt"
    chosen.write_text("attached")
    session.ferrow.page_do(full_window("document.createElement('input')", "input") + """
el.type = 'file';
el.onchange = () => el.files[0].text().then(t => qvReport('file', {name: el.files[0].name, text: t}));
""")
    session.ferrow.wait_event("input")
    click_page(session)
    dialog = dialog_of(session)
    # The chooser takes keys only once it has filled its first folder view;
    # nothing outside shows that moment.
    time.sleep(1)
    # A "/" opens the chooser's location entry; the rest goes there once it
    # is up, and its completion of the typed path settles before Return.
    session.desktop.type_text(dialog, "/")
    time.sleep(1)
    session.desktop.run(["xdotool", "type", "--delay", "60", str(chosen)[1:]])
    time.sleep(1)
    session.desktop.keys(dialog, "Return")
    assert session.ferrow.wait_event("file") == [{"name": "attachment.txt", "text": "attached"}]


def test_a_server_that_never_answers_is_given_up_after_60_seconds_and_the_root_retried(session):
    # A server that takes requests and never answers them.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    silent.settimeout(0.2)
    requests, held, stop = [], [], threading.Event()

    def serve():
        while not stop.is_set():
            try:
                conn, _ = silent.accept()
            except OSError:
                continue
            held.append(conn)
            conn.settimeout(5)
            try:
                line = conn.recv(4096).split(b"\r\n", 1)[0]
            except OSError:
                continue
            if line.startswith(b"GET / "):
                requests.append(time.monotonic())

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        (session.ferrow.config / "config.json").write_text(json.dumps({"port": silent.getsockname()[1]}))
        session.app.launcher.write_text("exit 0\n")  # "the server runs"
        session.app.start()
        wait_until(lambda: requests, what="the first load")
        wait_until(lambda: len(requests) >= 2, timeout=90, what="the retry after the time-out")
        waited = requests[1] - requests[0]
        assert 59 <= waited <= 80, waited
    finally:
        stop.set()
        thread.join()
        for conn in held:
            conn.close()
        silent.close()
