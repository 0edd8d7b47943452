/*
 * Follows a page's message to its effect on the desktop. receive() takes a JSON body with the
 * sender's frame and address; it passes plain messages to the target, while a message of type call
 * is answered with a script. Many tests run call() directly and look at its outcome, with fakes
 * for the keyring, the authenticator, the kernel's socket table and the clipboard. Authentication
 * stays open until a test runs the pending callback, which lets a test change the surroundings in
 * between.
 */
#include "bridge/desktop_bridge.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

using nlohmann::json;

// Replies go to scripts and desktop effects to log, so a test can count them apart. An absent bar
// is logged as none, and of an alert just the title is kept.
struct RecordingTarget : BridgeTarget {
  void save(const std::string& name, const std::string& bytes) override {
    log.push_back("save " + name + " " + bytes);
  }
  void requestInstall() override { log.push_back("install"); }
  void setAppIcon(const std::string& svg) override { log.push_back("icon " + svg); }
  void setTitleTint(const std::optional<json>& bar, bool dark) override {
    log.push_back("tint " + (bar ? bar->dump() : std::string("none")) + (dark ? " dark" : " light"));
  }
  void evaluateInMainView(const std::string& script) override { scripts.push_back(script); }
  void alert(const std::string& title, const std::string&) override {
    log.push_back("alert " + title);
  }
  std::vector<std::string> log;
  std::vector<std::string> scripts;
};

// WindowWorld is a base class, so the server, keychain and authenticator exist before the bridge
// that is built on them, and outlive it.
struct DesktopBridgeTest : ::testing::Test, test::WindowWorld {
  RecordingTarget target;
  DesktopBridge bridge{target, server, keychain, authenticator};

  // Port 8123 must match the config.json that WindowWorld puts into env, or the bridge would drop
  // the message. With no replyToSender given, the reply lands in target.scripts.
  PageMessage fromServer(json body) { return {std::move(body), true, "http://127.0.0.1:8123/#/"}; }

  // Runs a call and returns what the page was told.
  CallOutcome run(const std::string& name, json args) {
    // Awaited starts the task at once, so this suits calls that finish without waiting. An unlock
    // that waits for the user would fail the expectation here and yield an empty outcome.
    test::Awaited<CallOutcome> outcome(bridge.call(name, std::move(args)));
    EXPECT_TRUE(outcome) << name << " did not answer";
    return outcome.result().value_or(CallOutcome{});
  }
};

TEST_F(DesktopBridgeTest, MessagesAreSortedByType) {
  // A body that is no object, or whose type is missing, unknown or not a string, does nothing. For
  // save, a bad name falls back to download, but data that is missing, not a string or broken by a
  // newline drops the message; aGk= decodes to hi. An svg that is not a string counts as empty.
  // For theme, a boolean dark decides; otherwise the theme name does, and without a usable name
  // the tint is dark.
  const std::pair<json, std::vector<std::string>> cases[] = {
      {json::array({1}), {}},
      {json{{"kind", "save"}}, {}},
      {json{{"type", 3}}, {}},
      {json{{"type", "other"}}, {}},
      {json{{"type", "save"}, {"data", "aGk="}, {"name", "a.txt"}}, {"save a.txt hi"}},
      {json{{"type", "save"}, {"data", "aGk="}, {"name", 5}}, {"save download hi"}},
      {json{{"type", "save"}, {"data", "aG\nk="}}, {}},
      {json{{"type", "save"}, {"data", 12}}, {}},
      {json{{"type", "save"}}, {}},
      {json{{"type", "update-install"}}, {"install"}},
      {json{{"type", "appIcon"}, {"svg", "<svg/>"}}, {"icon <svg/>"}},
      {json{{"type", "appIcon"}, {"svg", 1}}, {"icon "}},
      {json{{"type", "theme"}, {"bar", {{"r", 1}}}, {"dark", false}}, {"tint {\"r\":1} light"}},
      {json{{"type", "theme"}, {"bar", "red"}, {"theme", "ferrow-light"}}, {"tint none light"}},
      {json{{"type", "theme"}, {"theme", "ferrow-dark"}}, {"tint none dark"}},
      {json{{"type", "theme"}, {"theme", 7}}, {"tint none dark"}},
      {json{{"type", "theme"}, {"dark", "no"}, {"theme", "ferrow-light"}}, {"tint none light"}},
      {json{{"type", "theme"}}, {"tint none dark"}},
  };
  for (const auto& [body, expected] : cases) {
    // Emptied for each case, so that the comparison sees the effect of one message.
    target.log.clear();
    bridge.receive(fromServer(body));
    EXPECT_EQ(target.log, expected) << body;
  }
}

TEST_F(DesktopBridgeTest, MessagesAreAcceptedOnlyFromTheServersOwnMainFrame) {
  const std::tuple<bool, const char*, bool> cases[] = {
      {true, "http://127.0.0.1:8123/#/videos", true},
      {true, "http://127.0.0.1:8123", true},
      // Characters the engine leaves raw in queries and fragments.
      {true, "http://127.0.0.1:8123/?a=|^`#/search?q=a|b{c}", true},
      {true, "blob:http://127.0.0.1:8123/6a1f", true},
      {true, "blob:https://example.com/6a1f", false},
      {false, "http://127.0.0.1:8123/", false},  // a subframe
      {true, "http://localhost:8123/", false},
      {true, "http://127.0.0.1:8124/", false},
      {true, "http://127.0.0.1/", false},
      {true, "https://127.0.0.1:8123/", false},
      {true, "about:blank", false},
      {true, "data:text/html,x", false},
      {true, "", false},
  };
  for (const auto& [mainFrame, uri, accepted] : cases) {
    target.scripts.clear();
    target.log.clear();
    // The bridge knows no call named status, but an accepted one still gets an error reply. An
    // accepted sender therefore yields one script and, from the next two messages, two log
    // entries.
    bridge.receive({json{{"type", "call"}, {"id", 4}, {"name", "status"}}, mainFrame, uri});
    bridge.receive({json{{"type", "appIcon"}, {"svg", "<svg/>"}}, mainFrame, uri});
    bridge.receive({json{{"type", "update-install"}}, mainFrame, uri});
    EXPECT_EQ(target.scripts.size(), accepted ? 1u : 0u) << uri << (mainFrame ? "" : " (subframe)");
    EXPECT_EQ(target.log.size(), accepted ? 2u : 0u) << uri << (mainFrame ? "" : " (subframe)");
  }
}

TEST_F(DesktopBridgeTest, RepliesCarryTheIdTheResultAndTheError) {
  bridge.receive(fromServer({{"type", "call"}, {"id", 7}, {"name", "forgetPassword"}}));
  bridge.receive(fromServer({{"type", "call"}, {"name", "status"}}));
  // An id that is missing or not a number is answered as 0. The name holds quotes and a newline to
  // show that the error text is escaped when it is put into the script.
  bridge.receive(fromServer({{"type", "call"}, {"id", "3"}, {"name", "it's \"x\"\n"}}));
  ASSERT_EQ(target.scripts.size(), 3u);
  EXPECT_EQ(target.scripts[0], "window.__qvReply && window.__qvReply(7, ({\"v\":true}).v, null)");
  EXPECT_EQ(target.scripts[1],
            "window.__qvReply && window.__qvReply(0, ({\"v\":null}).v, \"Unknown desktop call: status\")");
  EXPECT_EQ(target.scripts[2],
            "window.__qvReply && window.__qvReply(0, ({\"v\":null}).v, "
            "\"Unknown desktop call: it's \\\"x\\\"\\n\")");
}

TEST_F(DesktopBridgeTest, RepliesGoToTheViewThatSentTheCall) {
  // Each page counts its own ids: a pop-up's call 1 and the main page's call
  // 1 are different calls.
  std::vector<std::string> popup;
  PageMessage fromPopup = fromServer({{"type", "call"}, {"id", 1}, {"name", "forgetPassword"}});
  // When this is set the reply goes through it; otherwise it goes to the target's main view.
  fromPopup.replyToSender = [&](const std::string& script) { popup.push_back(script); };
  bridge.receive(fromPopup);
  bridge.receive(fromServer({{"type", "call"}, {"id", 1}, {"name", "status"}}));
  ASSERT_EQ(popup.size(), 1u);
  EXPECT_EQ(popup[0], "window.__qvReply && window.__qvReply(1, ({\"v\":true}).v, null)");
  ASSERT_EQ(target.scripts.size(), 1u);
  EXPECT_NE(target.scripts[0].find("Unknown desktop call: status"), std::string::npos);
}

// Hostile message texts: each must still be read, with U+FFFD where the
// text was broken, as the web's own JSON readers would.
TEST(ParseBodyTest, ReplacesLoneSurrogatesAndBrokenUtf8) {
  const std::string fffd = "\xef\xbf\xbd";
  // A broken sequence may need more than one U+FFFD. The bytes e2 82 are a valid beginning of a
  // longer character, so together they give one; ed cannot be followed by a0, so ed a0 80 gives
  // three, and c0 is not valid anywhere, so c0 af gives two. The literal after \xff is split
  // because the letter b is a hex digit and would join the escape.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"name":"a\ud800b"})", "a" + fffd + "b"},
      {R"({"name":"\udc00"})", fffd},
      {R"({"name":"\udc00\ud800"})", fffd + fffd},  // the wrong order is no pair
      {R"({"name":"\ud800\u0041"})", fffd + "A"},
      {R"({"name":"x\ud800)", std::nullopt},  // still not JSON
      {R"({"name":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"name":"\\ud800"})", "\\ud800"},  // an escaped backslash, then text
      {R"({"name":"\"\ud800"})", "\"" + fffd},
      {"{\"name\":\"a\xff" "b\"}", "a" + fffd + "b"},
      {"{\"name\":\"\xed\xa0\x80\"}", fffd + fffd + fffd},  // an encoded surrogate
      {"{\"name\":\"\xc0\xaf\"}", fffd + fffd},  // overlong
      {"{\"name\":\"\xe2\x82\"}", fffd},  // cut short
      {"{\"name\":\"caf\xc3\xa9 \xe2\x82\xac\"}", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& [text, name] : cases) {
    json body = DesktopBridge::parseBody(text);
    // No expected name means the text must stay unparsable: repairing characters must not complete
    // cut-off JSON.
    if (!name) {
      EXPECT_TRUE(body.is_discarded()) << text;
      continue;
    }
    ASSERT_TRUE(body.is_object()) << text;
    EXPECT_EQ(body["name"], *name) << text;
  }
}

TEST(ReplyScriptTest, RepairsTextThatIsNotUtf8) {
  // The JSON library's dump() throws on invalid UTF-8 by default, so the stray byte has to be
  // replaced for the page to get a reply at all.
  EXPECT_EQ(DesktopBridge::replyScript(1, json{{"password", "a\xff"}}, std::nullopt),
            "window.__qvReply && window.__qvReply(1, ({\"v\":{\"password\":\"a\xef\xbf\xbd\"}}).v, null)");
}

TEST_F(DesktopBridgeTest, CanUnlockReportsAvailabilityBiometryAndWhetherAPasswordIsSaved) {
  keychain.items["v1"] = "pw";
  EXPECT_EQ(run("canUnlock", {{"vault", "v1"}}).result,
            (json{{"ok", true}, {"biometry", "password"}, {"saved", true}}));
  // The first flag becomes ok and the second chooses touchid over password. Neither affects saved,
  // which is false here because v2 has no item.
  authenticator.available = {false, true};
  EXPECT_EQ(run("canUnlock", {{"vault", "v2"}}).result,
            (json{{"ok", false}, {"biometry", "touchid"}, {"saved", false}}));
  int calls = keychain.calls;
  EXPECT_EQ(run("canUnlock", json::object()).result["saved"], false);
  EXPECT_EQ(keychain.calls, calls) << "an empty vault does not touch the keyring";
}

TEST_F(DesktopBridgeTest, UnlockAsksForAuthenticationOnlyWhenAPasswordIsSaved) {
  // With nothing saved the answer is 404 at once, and the user is not asked. A vault that is not a
  // string is treated the same way.
  EXPECT_EQ(run("unlock", {{"vault", "v1"}}).result, (json{{"status", 404}}));
  EXPECT_EQ(run("unlock", {{"vault", 5}}).result, (json{{"status", 404}}));
  EXPECT_TRUE(authenticator.reasons.empty());

  keychain.items["v1"] = "s3cr\xc3\xa9t";
  for (bool granted : {false, true}) {
    test::Awaited<CallOutcome> outcome(bridge.call("unlock", {{"vault", "v1"}}));
    EXPECT_FALSE(outcome) << "waits for the user";
    ASSERT_TRUE(authenticator.pending);
    // Taking the callback out leaves pending empty, so the assertion in the next round proves that
    // a new request was made.
    std::exchange(authenticator.pending, nullptr)(granted);
    ASSERT_TRUE(outcome);
    json expected = granted ? json{{"status", 200}, {"password", "s3cr\xc3\xa9t"}} : json{{"status", 401}};
    EXPECT_EQ(outcome->result, expected);
  }
  EXPECT_EQ(authenticator.reasons, (std::vector<std::string>{"unlock Quorvel", "unlock Quorvel"}));
}

TEST_F(DesktopBridgeTest, UnlockHandsNoPasswordToAPortThatIsNotOurs) {
  keychain.items["v1"] = "pw";
  const std::string header = test::kSocketTableHeader;
  // The port changes hands while the user authenticates; then nothing
  // listens, then the kernel's table cannot be read.
  for (std::optional<std::string> table : std::initializer_list<std::optional<std::string>>{
           header + test::socketLine("0100007F", 8123, 1001), header, std::nullopt}) {
    target.log.clear();
    // Each round starts with the port held by our own user, so the unlock gets as far as asking.
    // The table is then swapped while the question is open; 1001 is a different user from the
    // fake's 1000.
    env.files["/proc/net/tcp"] = header + test::socketLine("0100007F", 8123, env.uid);
    test::Awaited<CallOutcome> outcome(bridge.call("unlock", {{"vault", "v1"}}));
    ASSERT_TRUE(authenticator.pending);
    if (table) {
      env.files["/proc/net/tcp"] = *table;
    } else {
      env.files.erase("/proc/net/tcp");
    }
    // Counted while the question is open, so a lookup made before it does not matter and a read
    // after it would show.
    int calls = keychain.calls;
    std::exchange(authenticator.pending, nullptr)(true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->result, (json{{"status", 403}}));
    EXPECT_EQ(keychain.calls, calls) << "the password is not even read";
    EXPECT_EQ(target.log, std::vector<std::string>{"alert " + std::string(Server::kNotOursTitle)});
  }
}

TEST_F(DesktopBridgeTest, SaveAndForgetKeepOneItemPerVault) {
  // An empty or non-string password and an empty vault are refused with false, and nothing is
  // stored.
  EXPECT_EQ(run("savePassword", {{"vault", "v1"}, {"password", ""}}).result, false);
  EXPECT_EQ(run("savePassword", {{"vault", ""}, {"password", "pw"}}).result, false);
  EXPECT_EQ(run("savePassword", {{"vault", "v1"}, {"password", 5}}).result, false);
  EXPECT_TRUE(keychain.items.empty());
  EXPECT_EQ(run("savePassword", {{"vault", "v1"}, {"password", "one"}}).result, true);
  EXPECT_EQ(run("savePassword", {{"vault", "v1"}, {"password", "two"}}).result, true);
  EXPECT_EQ(keychain.items, (std::map<std::string, std::string>{{"v1", "two"}}));
  keychain.locked = true;
  EXPECT_EQ(run("savePassword", {{"vault", "v1"}, {"password", "three"}}).result, false);
  keychain.locked = false;
  EXPECT_EQ(run("forgetPassword", {{"vault", "v1"}}).result, true);
  // Forgetting a vault that has no item also answers true, so true does not mean that something
  // was removed.
  EXPECT_EQ(run("forgetPassword", {{"vault", "v1"}}).result, true);
  EXPECT_TRUE(keychain.items.empty());
}

// The real store takes C strings. A name or password with a NUL in it must
// never reach it, or "victim\0evil" would stand for the vault "victim".
TEST_F(DesktopBridgeTest, NamesAndPasswordsWithANulNeverReachTheStore) {
  using namespace std::string_literals;
  keychain.items["victim"] = "victim's password";
  struct Case {
    const char* name;
    json args;
    json expected;
  };
  // The s suffix keeps the whole literal, NUL included. Without it the text would end at the NUL
  // and the case would test the plain vault victim. Such names behave like vaults with nothing
  // saved: forgetting one answers true, yet the victim's item stays.
  const Case cases[] = {
      {"savePassword", {{"vault", "victim\0evil"s}, {"password", "evil"}}, false},
      {"savePassword", {{"vault", "v2"}, {"password", "pass\0word"s}}, false},
      {"canUnlock", {{"vault", "victim\0anything"s}}, {{"ok", true}, {"biometry", "password"}, {"saved", false}}},
      {"unlock", {{"vault", "victim\0x"s}}, {{"status", 404}}},
      {"forgetPassword", {{"vault", "victim\0"s}}, true},
  };
  for (const auto& c : cases) {
    int calls = keychain.calls;
    EXPECT_EQ(run(c.name, c.args).result, c.expected) << c.name << " " << c.args.dump();
    // The unchanged count shows that the name was turned away before the store was asked, not that
    // the store found nothing.
    EXPECT_EQ(keychain.calls, calls) << c.name << " " << c.args.dump();
  }
  EXPECT_TRUE(authenticator.reasons.empty());
  EXPECT_EQ(keychain.items, (std::map<std::string, std::string>{{"victim", "victim's password"}}));
}

TEST_F(DesktopBridgeTest, CopyPutsTheTextOnTheClipboardForItsBoundedTimeAndClearTakesItOff) {
  // Without a clipboard a valid copy reports copied false, whereas a missing, empty or non-string
  // text is an error.
  EXPECT_EQ(run("copy", {{"text", "pw"}}).result, (json{{"copied", false}}));  // no clipboard
  test::FakeClipboardDesktop desktop;
  SecretClipboard clipboard(clock, desktop);
  bridge.setClipboard(&clipboard);
  EXPECT_EQ(run("copy", {{"seconds", 5}}).error, "copy needs a text");
  EXPECT_EQ(run("copy", {{"text", ""}}).error, "copy needs a text");
  EXPECT_EQ(run("copy", {{"text", 7}}).error, "copy needs a text");
  EXPECT_EQ(desktop.held, std::nullopt);

  EXPECT_EQ(run("clearClipboard", json::object()).result, (json{{"cleared", "none"}}));
  // The requested time is capped, here from 1000000 to 600 seconds; a copy that names no time gets
  // 30.
  EXPECT_EQ(run("copy", {{"text", "pw"}, {"seconds", 1e6}}).result,
            (json{{"copied", true}, {"seconds", 600.0}, {"clearWaitsForFocus", false}}));
  EXPECT_EQ(desktop.held, "pw");
  EXPECT_EQ(run("clearClipboard", json::object()).result, (json{{"cleared", "now"}}));
  EXPECT_EQ(desktop.held, std::nullopt);

  desktop.onlyWithFocus = true;
  EXPECT_EQ(run("copy", {{"text", "pw"}}).result,
            (json{{"copied", true}, {"seconds", 30.0}, {"clearWaitsForFocus", true}}));
  // Without the focus this desktop cannot be changed, so a clear is put off and a new copy is
  // refused.
  desktop.focused = false;
  EXPECT_EQ(run("clearClipboard", json::object()).result, (json{{"cleared", "later"}}));
  EXPECT_EQ(run("copy", {{"text", "other"}}).result, (json{{"copied", false}}));
  desktop.focused = true;
  clipboard.changeAllowed();  // the refused copy left the waiting clear as it was
  EXPECT_EQ(desktop.held, std::nullopt);
  // The clipboard is local to this test while the bridge belongs to the fixture and lives longer,
  // so the pointer must be taken back first.
  bridge.setClipboard(nullptr);
}

TEST_F(DesktopBridgeTest, UnknownCallsFailWithTheirName) {
  auto outcome = run("status", json::object());
  EXPECT_TRUE(outcome.result.is_null());
  EXPECT_EQ(outcome.error, "Unknown desktop call: status");
}

TEST_F(DesktopBridgeTest, AReplyAfterTheBridgeIsGoneIsDropped) {
  keychain.items["v1"] = "pw";
  // Made with new so that it can be destroyed while its unlock still waits for the user.
  auto* other = new DesktopBridge(target, server, keychain, authenticator);
  other->receive(fromServer({{"type", "call"}, {"id", 1}, {"name", "unlock"}, {"args", {{"vault", "v1"}}}}));
  delete other;
  // The authenticator still holds the callback of the deleted bridge. Running it must not touch
  // that bridge or send a reply.
  std::exchange(authenticator.pending, nullptr)(true);
  EXPECT_TRUE(target.scripts.empty());
}

}  // namespace
}  // namespace qv
