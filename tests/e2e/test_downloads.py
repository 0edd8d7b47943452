"""Files reach the disk only where the user chose, through the native dialog."""

import base64

from harness import wait_until


def start(session):
    session.app.start()
    session.ferrow.wait_for(r"^GET /_route")
    return session.desktop.home / "chosen"


def test_an_attachment_is_saved_where_the_dialog_was_answered(session):
    folder = start(session)
    folder.mkdir()
    target = folder / "sample.txt"
    target.write_text("an older file that the download replaces")
    session.ferrow.page_do("document.getElementById('download-sample').click();")
    session.desktop.answer_save_dialog(target, replace=True)
    wait_until(lambda: target.exists() and target.read_text() == "sample download\n", what="the download")
    assert len(session.ferrow.page_loads()) == 1, "the attachment did not replace the page"


def test_a_blob_link_is_saved_through_the_page_bridge(session):
    folder = start(session)
    folder.mkdir()
    target = folder / "export.bin"
    payload = bytes(range(256)) * 4
    session.ferrow.page_do(f"""
const bytes = Uint8Array.from(atob('{base64.b64encode(payload).decode()}'), c => c.charCodeAt(0));
const a = document.createElement('a');
a.href = URL.createObjectURL(new Blob([bytes]));
a.download = 'export.bin';
document.body.appendChild(a);
a.click();
URL.revokeObjectURL(a.href);
""")
    session.desktop.answer_save_dialog(target)
    wait_until(lambda: target.exists() and target.read_bytes() == payload, what="the saved export")


def test_a_failed_write_is_reported_in_an_alert(session):
    start(session)
    session.ferrow.page_do("""
const a = document.createElement('a');
a.href = 'data:text/plain;base64,aGk=';
a.download = 'note.txt';
a.click();
""")
    # Nobody, not even root, can create a file there.
    session.desktop.answer_save_dialog("/proc/note.txt")
    session.desktop.find_window("^Could not save note.txt$")
