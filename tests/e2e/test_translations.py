"""The program's own texts in the user's language: the catalogues in the
bundle (Contents/Resources/locale), chosen by the locale and by LANGUAGE over
it, as gettext does. A minimal system has only the C.UTF-8 locale, under
which Debian 13's gettext follows no language at all (Debian 12's follows
LANGUAGE): the tests compile the German and French locales into a folder of
their own (LOCPATH). What the page receives stays English."""

import ast
import re
import shutil
import subprocess

import pytest

from harness import APP_ID, wait_until
from test_bridge import report_call
from test_build_id import OTHER_BUILD
from test_menus import OBJECT_PATH, activate, go_to_videos, make_dirty
from tray import fake_tray, notices


def menu_bar_labels(session):
    out = session.desktop.run(["gdbus", "call", "--session", "--dest", APP_ID, "--object-path",
                               f"{OBJECT_PATH}/menus/menubar", "--method", "org.gtk.Menus.Start",
                               str(list(range(32)))])
    assert out.returncode == 0, out.stderr
    return set(re.findall(r"'label': <'([^']*)'>", out.stdout))


@pytest.fixture(scope="module")
def locales(tmp_path_factory):
    """A folder for LOCPATH with de_DE.UTF-8 and fr_FR.UTF-8."""
    if not shutil.which("localedef"):
        pytest.skip("localedef is not installed (package locales)")
    folder = tmp_path_factory.mktemp("locales")
    for name in ("de_DE", "fr_FR"):
        # localedef exits 1 for mere warnings: the compiled locale tells.
        out = subprocess.run(["localedef", "-i", name, "-f", "UTF-8", str(folder / f"{name}.UTF-8")],
                             capture_output=True, text=True, timeout=60)
        if not (folder / f"{name}.UTF-8" / "LC_MESSAGES").exists():
            pytest.skip(f"localedef could not compile {name}.UTF-8 (the locales package's sources): {out.stderr}")
    return folder


def start_in(session, locales, **language):
    """Starts the program with its language variables; the test's own
    clients (gdbus, xdotool) keep the desktop's C.UTF-8, which reads UTF-8."""
    session.app.start(env={**session.desktop.env, "LOCPATH": str(locales), **language})
    session.ferrow.wait_for(r"^GET /_route")
    session.main_window = wait_until(lambda: session.desktop.windows(), what="the window")[0]


def tray_labels(tray):
    if not tray.calls("RegisterStatusNotifierItem"):
        return set()
    return set(ast.literal_eval(tray.call("MenuLabels").strip())[0])


GERMAN = {
    "menus": {"Datei", "Bearbeiten", "Ansicht", "Fenster", "Info zu Quorvel", "Einstellungen \u2026",
              "Quorvel beenden", "Alles auswählen", "Server neu starten", "Vollbild"},
    "tray": {"Quorvel öffnen", "Neue Anmeldung", "Gesamten Bildschirm aufzeichnen", "Server neu starten",
             "Quorvel beenden"},
    "notice": "Quorvel wurde aktualisiert. Starten Sie es neu, um die neue Version zu verwenden.",
    "alert": "Quorvel hat ungespeicherte Änderungen",
}
ENGLISH_MENUS = {"File", "Edit", "View", "Window", "About Quorvel", "Quit Quorvel"}


# The locale chooses, and LANGUAGE over it; a region that has no catalogue of
# its own falls back to its language's, and a list takes the first language
# that has one.
@pytest.mark.parametrize("variables", [{"LANG": "de_DE.UTF-8"},
                                       {"LANG": "fr_FR.UTF-8", "LANGUAGE": "de"},
                                       {"LANG": "fr_FR.UTF-8", "LANGUAGE": "de_AT"},
                                       {"LANG": "fr_FR.UTF-8", "LANGUAGE": "eo:de:fr"}],
                         ids=["LANG", "LANGUAGE", "region", "list"])
def test_in_german_the_menus_the_tray_a_notification_and_an_alert_are_german(request, session, tmp_path, locales,
                                                                            variables):
    with fake_tray(request, session.desktop, tmp_path, "--watcher") as tray:
        start_in(session, locales, **variables)
        labels = menu_bar_labels(session)
        assert GERMAN["menus"] <= labels and not labels & ENGLISH_MENUS, labels
        wait_until(lambda: GERMAN["tray"] <= tray_labels(tray), what="the tray's menu in German")

        # The restart notice of a bundle that another build replaced.
        (session.app.bundle / "Contents" / "build-id").write_text(OTHER_BUILD + "\n")
        note = wait_until(lambda: notices(tray), timeout=10, what="the restart notice")[0]
        assert note["summary"] == GERMAN["notice"]

        # The page still gets English: an error reply of a desktop call.
        session.ferrow.page_do(report_call("noSuchCall", "{}"))
        assert session.ferrow.wait_event("result")[0] == {"error": "Unknown desktop call: noSuchCall"}

        go_to_videos(session)
        make_dirty(session)
        activate(session, "quit")
        alert = session.desktop.find_window(f"^{GERMAN['alert']}$")
        session.desktop.keys(alert, "Escape")


def test_in_french_the_menus_and_the_about_window_are_french(session, locales):
    start_in(session, locales, LANG="fr_FR.UTF-8")
    labels = menu_bar_labels(session)
    assert {"Fichier", "Édition", "Affichage", "Fenêtre", "Quitter Quorvel", "Paramètres\u2026",
            "Tout sélectionner"} <= labels
    assert not labels & ENGLISH_MENUS, labels
    activate(session, "about")
    about = session.desktop.find_window("^À propos de Quorvel$")
    session.desktop.keys(about, "Escape")


def test_a_language_without_a_catalogue_keeps_the_english_texts(session, locales):
    start_in(session, locales, LANG="de_DE.UTF-8", LANGUAGE="eo")
    assert ENGLISH_MENUS <= menu_bar_labels(session)
