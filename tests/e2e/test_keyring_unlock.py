"""Master passwords in the real Secret Service, and unlocking through polkit.

The app runs as an ordinary test user (polkit grants everything to root);
the test rule grants the unlock action to one user and refuses it to another.
The keyring's tests need no polkit and also run as an ordinary user running
the suite; the unlock tests then fail, saying that they need root.
"""

from services import (GRANT_USER, REFUSE_USER, SECRET_LABEL, keyring_session, polkit,  # noqa: F401
                      user_session)


def call(name, args, tag):
    return (f"quorvelDesktop.call({name!r}, {args}).then("
            f"v => qvReport({tag!r}, {{v}}), e => qvReport({tag!r}, {{error: e.message}}));")


def started(user_session, user):
    s = user_session(user)
    s.app.start()
    s.ferrow.wait_for(r"^GET /_route\?hash=$")
    return s


def test_saved_passwords_are_real_keyring_items_one_per_vault(keyring_session):
    s = started(keyring_session, GRANT_USER)
    s.ferrow.page_do(call("savePassword", "{vault: 'v1', password: 'first'}", "save1"))
    assert s.ferrow.wait_event("save1") == [{"v": True}]
    s.ferrow.page_do(call("savePassword", "{vault: 'v1', password: 'sécret two'}", "save2")
                     + call("savePassword", "{vault: 'v2', password: 'other'}", "save3"))
    s.ferrow.wait_event("save3")
    assert s.ferrow.events("save2") == [{"v": True}]

    keyring = s.desktop.keyring
    assert keyring.lookup("v1") == "sécret two"
    assert keyring.lookup("v2") == "other"
    assert len(keyring.item_paths("v1")) == 1, "saving twice replaces the item"
    assert f"label = {SECRET_LABEL}" in keyring.search("v1")

    s.ferrow.page_do(call("canUnlock", "{vault: 'v1'}", "can"))
    assert s.ferrow.wait_event("can")[0]["v"]["saved"] is True

    s.ferrow.page_do(call("forgetPassword", "{vault: 'v1'}", "forget"))
    assert s.ferrow.wait_event("forget") == [{"v": True}]
    assert keyring.lookup("v1") is None
    assert keyring.lookup("v2") == "other"


def test_unlock_returns_the_password_only_after_authentication(user_session):
    for user, expected in ((GRANT_USER, {"status": 200, "password": "hunter2"}),
                           (REFUSE_USER, {"status": 401})):
        s = started(user_session, user)
        s.desktop.keyring.store("v1", "hunter2")
        s.ferrow.page_do(call("canUnlock", "{vault: 'v1'}", "can"))
        # Both users may be asked: polkit knows the action; only the rule's
        # answer differs.
        assert s.ferrow.wait_event("can")[0]["v"] == {"ok": True, "biometry": "password", "saved": True}, user
        s.ferrow.page_do(call("unlock", "{vault: 'v1'}", "unlock")
                         + call("unlock", "{vault: 'nothing-saved'}", "missing"))
        assert s.ferrow.wait_event("unlock") == [{"v": expected}], user
        assert s.ferrow.wait_event("missing") == [{"v": {"status": 404}}], user
        # The password reaches the page and the keyring, and nothing else.
        for log in s.app.logs.glob("*.log"):
            assert "hunter2" not in log.read_text()
        s.close()


def test_unlocking_is_not_offered_when_no_agent_could_ask_the_user(user_session):
    # The rules decide nothing for this user, so polkit would have to ask
    # them, and no authentication agent runs in this desktop: every unlock
    # would answer 401.
    s = started(user_session, "qvnoagent")
    s.desktop.keyring.store("v1", "hunter2")
    s.ferrow.page_do(call("canUnlock", "{vault: 'v1'}", "can"))
    assert s.ferrow.wait_event("can")[0]["v"] == {"ok": False, "biometry": "password", "saved": True}
    s.ferrow.page_do(call("unlock", "{vault: 'v1'}", "unlock"))
    assert s.ferrow.wait_event("unlock") == [{"v": {"status": 401}}]


def test_a_nul_in_a_vault_name_or_password_never_reaches_another_item(keyring_session):
    s = started(keyring_session, GRANT_USER)
    s.desktop.keyring.store("victim", "the victim's password")
    s.ferrow.page_do(call("savePassword", "{vault: 'victim\\0evil', password: 'evil'}", "alias")
                     + call("savePassword", "{vault: 'v2', password: 'pass\\0word'}", "cut")
                     + call("canUnlock", "{vault: 'victim\\0anything'}", "can")
                     + call("forgetPassword", "{vault: 'victim\\0'}", "forget"))
    assert s.ferrow.wait_event("alias") == [{"v": False}]
    assert s.ferrow.wait_event("cut") == [{"v": False}]
    assert s.ferrow.wait_event("can")[0]["v"]["saved"] is False
    assert s.ferrow.wait_event("forget") == [{"v": True}]
    keyring = s.desktop.keyring
    assert keyring.lookup("victim") == "the victim's password"
    assert keyring.lookup("v2") is None
