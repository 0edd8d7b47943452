#include "window/main_window_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "fakes.h"
#include "window/page_scripts.h"

namespace qv {
namespace {

// WindowWorld is a base, so the fakes exist before the controller member is built from them and
// outlive it.
struct MainWindowControllerTest : ::testing::Test, test::WindowWorld {
  MainWindowControllerTest() {
    // A writable array, because mkdtemp puts the real name over the X characters.
    char pattern[] = "/tmp/quorvel-window-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~MainWindowControllerTest() override { std::filesystem::remove_all(dir); }
  std::string read(const std::filesystem::path& file) {
    // A file that cannot be opened reads as empty, so tests check separately that a file is
    // absent.
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir;
  MainWindowController controller{view, services()};
};

TEST_F(MainWindowControllerTest, StartsOnThePlaceholderAndWatchesNavigation) {
  // The controller has done this in its constructor; the test body has nothing to start.
  ASSERT_EQ(view.htmlLoads.size(), 1u);
  EXPECT_EQ(view.htmlLoads[0], kPlaceholderHtml);
  EXPECT_NE(std::string(kPlaceholderHtml).find("<div>Starting Quorvel\u2026</div>"), std::string::npos);
  EXPECT_EQ(view.events, &controller);
}

TEST_F(MainWindowControllerTest, FirstShowPresentsAtOnceThenLoadsOnceTheServerRuns) {
  // An empty route asks for no particular page.
  controller.show("");
  EXPECT_EQ(view.presented, 1);
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].argv.back(), "--no-open");
  EXPECT_TRUE(view.uriLoads.empty());  // the window does not wait for the server
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});
  EXPECT_EQ(view.lastTimeout, 60);
  EXPECT_TRUE(controller.loaded());
}

TEST_F(MainWindowControllerTest, APortHeldByAnotherUserIsNeverLoadedAndTheUserIsTold) {
  const std::string header = test::kSocketTableHeader;
  const std::string taken = header + test::socketLine("00000000", 8123, 1001);
  env.files["/proc/net/tcp"] = taken;
  controller.show("");
  runner.finish(true);
  EXPECT_TRUE(view.uriLoads.empty());
  EXPECT_FALSE(controller.loaded());
  ASSERT_EQ(view.alerts.size(), 1u);
  EXPECT_NE(view.alerts[0].find(Server::kNotOursTitle), std::string::npos);
  EXPECT_NE(view.alerts[0].find("user id 1001"), std::string::npos);

  // A launch script that refuses the port itself fails: the user hears why all the same.
  controller.show("");
  runner.finish(false);
  EXPECT_EQ(view.alerts.size(), 2u);
  EXPECT_TRUE(view.uriLoads.empty());

  // The other loads check too: the retry after a failed load, the reload after an installation.
  controller.loadRememberedRoute();
  controller.provisionalLoadFailed(false);
  clock.advance(MainWindowController::kRetryDelay);
  runner.finish(true);
  EXPECT_TRUE(view.uriLoads.empty());
  EXPECT_EQ(view.alerts.size(), 4u);

  // Once the port is ours again, the next show loads it.
  env.files["/proc/net/tcp"] = header + test::socketLine("0100007F", 8123, env.uid);
  controller.show("");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});
  // A reload (Restart Server) asks again.
  env.files["/proc/net/tcp"] = taken;
  controller.reload();
  EXPECT_EQ(view.reloads, 0);
  EXPECT_EQ(view.alerts.size(), 5u);
}

TEST(FirstLoadAddressTest, UsesTheRouteOrAStoredRouteThatBeginsWithHashSlash) {
  // A given route wins over a stored one. No expected address means that the route cannot be part
  // of one; the caller must then choose what to load, as the next test shows.
  struct Case {
    std::string route;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"", std::nullopt, "http://127.0.0.1:7777/"},
      {"", "#/videos", "http://127.0.0.1:7777/#/videos"},
      {"", "/videos", "http://127.0.0.1:7777/"},
      {"", "videos", "http://127.0.0.1:7777/"},
      {"", "", "http://127.0.0.1:7777/"},
      {"#/c/login?new=1", "#/videos", "http://127.0.0.1:7777/#/c/login?new=1"},
      {"#/a b", std::nullopt, std::nullopt},  // not an address: nothing is loaded
      {"#/a\"b", std::nullopt, std::nullopt},
      // A remembered route with characters the engine leaves raw loads.
      {"", "#/search?q=a|b", "http://127.0.0.1:7777/#/search?q=a|b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstLoadAddress("http://127.0.0.1:7777", c.route, c.stored), c.expected)
        << c.route << " / " << c.stored.value_or("(none)");
  }
}

TEST_F(MainWindowControllerTest, ARouteThatIsNoAddressLoadsTheRootAndAStoredOneIsForgotten) {
  // A space, a control character, a letter outside ASCII as UTF-8, and a byte that is not valid
  // UTF-8.
  for (const char* damaged : {"#/a b", "#/\x01", "#/caf\xc3\xa9", "#/\xff"}) {
    MemoryDefaults stored;
    stored.set(MainWindowController::kLastRouteKey, damaged);
    test::FakeWindowView freshView;
    // Each case gets its own controller, view and defaults, because a controller makes its first
    // load only once. Clock and server are shared.
    WindowServices services{server, stored, clock, keychain, authenticator, dockIcon, opener};
    MainWindowController fresh{freshView, services};
    fresh.show("");
    runner.finish(true);
    EXPECT_EQ(freshView.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"}) << damaged;
    // A damaged stored route must go, or it would spoil the first load of each later start.
    EXPECT_FALSE(stored.get(MainWindowController::kLastRouteKey)) << damaged;
  }
  // A link's route that is no address: the root, and the stored route stays.
  defaults.set(MainWindowController::kLastRouteKey, "#/videos");
  // Here the fault lies in the link, so a good stored route is neither used nor removed.
  controller.show("#/a b");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

TEST_F(MainWindowControllerTest, FailedServerStartKeepsThePlaceholderAndALaterReloadRetries) {
  controller.show("");
  runner.finish(false);
  EXPECT_TRUE(view.uriLoads.empty());
  EXPECT_FALSE(controller.loaded());

  controller.reload();
  // A reload also presents the window, which makes the second time after the show.
  EXPECT_EQ(view.presented, 2);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  // Nothing had loaded yet, so the retry goes the way of a first load. Reloading the view would
  // only have brought the placeholder back.
  EXPECT_EQ(view.reloads, 0);

  // Now a page is there: the view reloads directly, with no server run to finish first.
  controller.reload();
  EXPECT_EQ(view.reloads, 1);
}

TEST_F(MainWindowControllerTest, LaterShowsRouteThePageWithoutReloading) {
  controller.show("");
  runner.finish(true);
  controller.show("#/c/login?new=1");
  runner.finish(true);
  controller.show("");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  // The escaped slash means a plain slash to JavaScript. The third show has no route and adds no
  // script, so the page stays where the user left it.
  EXPECT_EQ(view.scripts, std::vector<std::string>{"location.hash = \"\\/c\\/login?new=1\""});
}

TEST_F(MainWindowControllerTest, TwoQuickShowsLoadOnceAndRouteOnce) {
  controller.show("");
  // Comes while the first show still waits for the server. Its route must end up as a script in
  // the loaded page and not as a second load.
  controller.show("#/videos");
  runner.finish(true);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  EXPECT_EQ(view.scripts, std::vector<std::string>{"location.hash = \"\\/videos\""});
}

TEST_F(MainWindowControllerTest, RemembersOnlyServerRoutesThatBeginWithASlash) {
  // The page's address, then the route expected in the defaults. The page must come from the local
  // server, by number or by name, and its fragment must begin with a hash and a slash.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"about:blank", std::nullopt},
      {"http://example.com:8123/#/videos", std::nullopt},
      {"http://127.0.0.1:8123/", std::nullopt},
      {"http://127.0.0.1:8123/#videos", std::nullopt},
      {std::nullopt, std::nullopt},
      {"http://127.0.0.1:8123/#/videos", "#/videos"},
      {"http://localhost:8123/#/c/login?new=1", "#/c/login?new=1"},
      {"http://127.0.0.1:8123/#/search?q=a|b{c}^`", "#/search?q=a|b{c}^`"},
  };
  for (const auto& [uri, stored] : cases) {
    // Cleared for each case, because a page without a route does not overwrite the last one.
    defaults.remove(MainWindowController::kLastRouteKey);
    view.uri = uri;
    controller.rememberRoute();
    EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), stored) << uri.value_or("(none)");
  }
  // A page without a route leaves the stored one alone.
  defaults.set(MainWindowController::kLastRouteKey, "#/videos");
  view.uri = "http://127.0.0.1:8123/";
  controller.rememberRoute();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

TEST_F(MainWindowControllerTest, ClosingTheWindowRemembersTheRoute) {
  view.uri = "http://127.0.0.1:8123/#/videos";
  // The route is saved inside the event, without the delay used for navigation: the clock does not
  // move here.
  view.events->windowWillClose();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

TEST_F(MainWindowControllerTest, PageIsBusyAsksThePageOnlyOnceAServerPageWasShown) {
  test::Awaited<bool> beforeAPage(controller.pageIsBusy(false));
  EXPECT_EQ(beforeAPage.result(), false);
  EXPECT_TRUE(view.scripts.empty());

  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  EXPECT_TRUE(controller.pageShown());

  const std::pair<std::optional<bool>, bool> answers[] = {
      {true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& [answer, expected] : answers) {
    test::Awaited<bool> busy(controller.pageIsBusy(true));
    ASSERT_TRUE(view.pendingBool);
    view.pendingBool(answer);
    EXPECT_EQ(busy.result(), expected);
  }
}

TEST_F(MainWindowControllerTest, SessionEventsGoToAServerPageAndAreAnsweredAtOnceWithoutOne) {
  std::vector<bool> vaultPage;
  controller.setVaultPageListener([&](bool shown) { vaultPage.push_back(shown); });
  int answered = 0;
  controller.tellSession("sleep", [&] { ++answered; });
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(view.pendingCalls.empty());

  view.events->didFinishLoad();  // the placeholder
  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  view.events->didFinishLoad();
  EXPECT_EQ(vaultPage, std::vector<bool>{true});
  controller.tellSession("sleep", [&] { ++answered; });
  ASSERT_EQ(view.pendingCalls.size(), 1u);
  EXPECT_EQ(view.scripts.back(),
            "return window.__qvSessionEvent && window.__qvSessionEvent(\"sleep\");");
  EXPECT_EQ(answered, 1);
  view.pendingCalls.at(0)();
  EXPECT_EQ(answered, 2);

  // The web process ends: the vault went with the page.
  view.events->webProcessTerminated(true, [] {});
  EXPECT_EQ(vaultPage, (std::vector<bool>{true, false}));
  controller.tellSession("lock", [&] { ++answered; });
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(view.pendingCalls.size(), 1u);
}

TEST_F(MainWindowControllerTest, WhatWaitsForTheFirstPageRunsOnceWhenAServerPageHasLoaded) {
  int ran = 0;
  controller.whenFirstPageLoaded([&] { ++ran; });
  view.events->didFinishLoad();  // the placeholder is no server page
  EXPECT_EQ(ran, 0);
  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  view.events->didFinishLoad();
  EXPECT_EQ(ran, 1);
  // Asked once the page is there: at once.
  controller.whenFirstPageLoaded([&] { ran += 10; });
  EXPECT_EQ(ran, 11);
}

TEST_F(MainWindowControllerTest, APageThatCannotAnswerSaysNothingAndIsNotBusyForTheQuit) {
  using Answer = MainWindowController::PageAnswer;
  using Answers = std::vector<Answer>;
  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  Answers answers;
  auto ask = [&] { controller.askPage(false, [&](Answer a) { answers.push_back(a); }); };

  // An answer in time is the answer, once: the time-out adds nothing later.
  ask();
  view.pendingBool(true);
  clock.advance(MainWindowController::kBusyAnswerTimeout);
  EXPECT_EQ(answers, Answers{Answer::busy});

  // No answer within three seconds (a script that never returns): no
  // answer, once; the page's late answer changes nothing. The quit counts
  // it as not busy.
  answers.clear();
  ask();
  auto late = std::move(view.pendingBool);
  test::Awaited<bool> quitAnswer(controller.pageIsBusy(false));
  clock.advance(2.9);
  EXPECT_TRUE(answers.empty());
  clock.advance(0.1);
  EXPECT_EQ(answers, Answers{Answer::none});
  EXPECT_EQ(quitAnswer.result(), false);
  late(true);
  EXPECT_EQ(answers, Answers{Answer::none});

  // WebKit finds the web process unresponsive while a question waits: no
  // answer at once; while it stays so, the page is not even asked.
  answers.clear();
  ask();
  view.events->webProcessUnresponsive();
  EXPECT_EQ(answers, Answers{Answer::none});
  view.responsive = false;
  std::size_t asked = view.scripts.size();
  ask();
  EXPECT_EQ(answers, (Answers{Answer::none, Answer::none}));
  EXPECT_EQ(view.scripts.size(), asked);
  view.responsive = true;

  // The main view's web process ends (a crash, or a log-out that ends every
  // process of the session): the page is gone, at once, and stays so until
  // a page loads again.
  answers.clear();
  ask();
  view.events->webProcessTerminated(true, [] {});
  EXPECT_EQ(answers, Answers{Answer::gone});
  clock.advance(10);
  ask();
  EXPECT_EQ(answers, (Answers{Answer::gone, Answer::gone}));
}

TEST_F(MainWindowControllerTest, TheRouteIsRememberedAsItChangesOncePerBurst) {
  view.uri = "http://127.0.0.1:8123/#/a";
  view.events->navigationChanged();
  // The second address comes before the delay is over, so the first is never stored.
  view.uri = "http://127.0.0.1:8123/#/b";
  view.events->navigationChanged();
  clock.advance(MainWindowController::kRouteSaveDelay - 0.1);
  EXPECT_FALSE(defaults.string(MainWindowController::kLastRouteKey));
  clock.advance(0.1);
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/b");

  // A change after a save starts a new delay; the saving is not a one-time matter.
  view.uri = "http://127.0.0.1:8123/#/c";
  view.events->navigationChanged();
  clock.advance(MainWindowController::kRouteSaveDelay);
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/c");
}

TEST(BusyScriptTest, HasTheFocusCheckOnlyWhenAsked) {
  // The texts are compared exactly: without the focus check its line remains, holding just its two
  // spaces of indentation.
  EXPECT_EQ(busyScript(false),
            "(() => { const f = document.getElementById('dirty-flag');\n"
            "  if (f && !f.hidden) return true;\n"
            "  \n"
            "  return false; })()");
  EXPECT_EQ(busyScript(true),
            "(() => { const f = document.getElementById('dirty-flag');\n"
            "  if (f && !f.hidden) return true;\n"
            "  if (document.querySelector('dialog[open], textarea:focus')) return true;\n"
            "  return false; })()");
}

TEST_F(MainWindowControllerTest, PlaceholderFinishingChangesNothing) {
  // The address is still about:blank from the placeholder, so no page counts as shown and no
  // navigation state is sent.
  view.events->didFinishLoad();
  EXPECT_FALSE(controller.pageShown());
  EXPECT_TRUE(view.scripts.empty());
}

TEST_F(MainWindowControllerTest, BackIsOfferedOnlyTowardsServerPages) {
  view.uri = "http://127.0.0.1:8123/";
  view.backUri = "about:blank";  // the placeholder
  view.events->didFinishLoad();
  // The values are back and forward. The test for the function in front lets a page that does not
  // define it ignore the script.
  EXPECT_EQ(view.scripts.back(), "window.__qvNavState && window.__qvNavState(false, false)");
  // The view does have a page to go back to, but it is the placeholder, so the controller must
  // refuse.
  controller.goBack();
  EXPECT_EQ(view.backs, 0);

  view.backUri = "http://127.0.0.1:8123/";
  view.forward = true;
  view.events->navigationChanged();
  EXPECT_EQ(view.scripts.size(), 1u);  // painted after the platform's change, not inside it
  // Fires the zero-delay timer that the navigation event left behind.
  clock.advance(0);
  EXPECT_EQ(view.scripts.back(), "window.__qvNavState && window.__qvNavState(true, true)");
  controller.goBack();
  controller.goForward();
  EXPECT_EQ(view.backs, 1);
  EXPECT_EQ(view.forwards, 1);
}

TEST_F(MainWindowControllerTest, IsShownOnlyWhenVisibleAndNotMinimised) {
  EXPECT_FALSE(controller.isShown());
  view.visible = true;
  EXPECT_TRUE(controller.isShown());
  view.minimized = true;
  EXPECT_FALSE(controller.isShown());
}

TEST(ControllerLifetimeTest, APendingServerCheckDoesNothingOnceTheControllerIsGone) {
  // A world of its own, since the fixture's controller lives until the test is over and could not
  // be destroyed in the middle.
  test::WindowWorld world;
  {
    MainWindowController controller{world.view, world.services()};
    controller.show("");
  }
  // The controller takes itself out of the view, which would otherwise keep a dangling pointer.
  EXPECT_EQ(world.view.events, nullptr);
  // The run still holds the callback made by the dead controller. It must notice this and not
  // touch the controller or load anything.
  world.runner.finish(true);
  EXPECT_TRUE(world.view.uriLoads.empty());
}

TEST_F(MainWindowControllerTest, PageFilesAreSavedWhereTheUserChose) {
  auto target = dir / "export.json";
  // Longer than the new content, so that a write without truncation would leave a visible tail.
  std::ofstream(target) << "an older and longer export";
  // The proposed name loses the space and line break at its ends, and the slash and colon become
  // hyphens: it must be one plain file name.
  controller.save(" a/b:c.json\n", "{\"ok\":1}");
  EXPECT_EQ(view.proposedNames, std::vector<std::string>{"a-b-c.json"});
  // The field is emptied before the callback runs, because the callback may open the next dialog
  // and store a new one there.
  std::exchange(view.pendingSave, nullptr)(target.string());
  EXPECT_EQ(read(target), "{\"ok\":1}");

  controller.save("x.txt", "x");
  std::exchange(view.pendingSave, nullptr)(std::nullopt);  // cancelled: nothing happens
  EXPECT_FALSE(std::filesystem::exists(dir / "x.txt"));
  EXPECT_TRUE(view.alerts.empty());
}

TEST_F(MainWindowControllerTest, AFailedWriteIsShownOnTheWindowOrOnItsOwn) {
  controller.save("x.txt", "x");
  // Set after the save was asked for: what counts is whether the window is visible when the write
  // fails. A visible window gets a sheet, a hidden one a separate dialog.
  view.visible = true;
  std::exchange(view.pendingSave, nullptr)((dir / "missing" / "x.txt").string());
  controller.save("y.txt", "y");
  view.visible = false;
  std::exchange(view.pendingSave, nullptr)((dir / "missing" / "y.txt").string());
  EXPECT_EQ(view.alerts, (std::vector<std::string>{
                             "Could not save x.txt | No such file or directory (sheet)",
                             "Could not save y.txt | No such file or directory (modal)"}));
}

// A download writes to a temporary beside the chosen file and replaces it
// only once complete: a failed or cancelled download keeps the old file.
TEST_F(MainWindowControllerTest, DownloadsReplaceTheChosenFileOnlyWhenComplete) {
  auto target = dir / "sample.txt";
  std::optional<std::optional<std::string>> answer;
  auto ask = [&](std::uint64_t id, const std::string& name, std::optional<std::string> chosen) {
    std::ofstream(target) << "old";
    answer.reset();
    controller.saves().downloadNeedsDestination(id, name,
                                                [&](std::optional<std::string> p) { answer = p; });
    std::exchange(view.pendingSave, nullptr)(chosen);
    if (!answer || !*answer) return std::filesystem::path();
    std::filesystem::path temporary = **answer;
    EXPECT_EQ(temporary.parent_path(), dir);
    EXPECT_NE(temporary, target);
    std::ofstream(temporary) << "new";  // what the web view writes
    return temporary;
  };

  auto temporary = ask(7, ".env", target.string());
  EXPECT_EQ(view.proposedNames.back(), "download.env");
  EXPECT_EQ(read(target), "old") << "the old file stays while the download runs";
  EXPECT_EQ(controller.saves().runningDownloads(), 1u);
  controller.saves().downloadFinished(7);
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(controller.saves().runningDownloads(), 0u);

  temporary = ask(8, "b.bin", target.string());
  controller.saves().downloadFailed(8, "Connection lost");
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(view.alerts, std::vector<std::string>{"Could not save the file | Connection lost (modal)"});

  temporary = ask(9, "c.bin", target.string());
  controller.saves().downloadCancelled(9);
  EXPECT_EQ(read(target), "old");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(controller.saves().runningDownloads(), 0u);

  ask(10, "d.bin", std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer) << "a cancelled dialog cancels the download";
  EXPECT_EQ(controller.saves().runningDownloads(), 0u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporaries left";
}

// A burst of save messages opens one dialog at a time, downloads included,
// in the order they came.
TEST_F(MainWindowControllerTest, SaveDialogsQueueOneAtATime) {
  for (int i = 0; i < 300; ++i) controller.save("f" + std::to_string(i) + ".txt", "x");
  std::optional<std::optional<std::string>> answer;
  controller.saves().downloadNeedsDestination(1, "d.bin",
                                              [&](std::optional<std::string> p) { answer = p; });
  EXPECT_EQ(view.proposedNames, std::vector<std::string>{"f0.txt"});
  std::exchange(view.pendingSave, nullptr)((dir / "f0.txt").string());
  EXPECT_EQ(view.proposedNames.size(), 2u);
  EXPECT_EQ(view.proposedNames.back(), "f1.txt");
  for (int i = 1; i < 300; ++i) std::exchange(view.pendingSave, nullptr)(std::nullopt);
  EXPECT_EQ(view.proposedNames.back(), "d.bin");
  EXPECT_FALSE(answer);
  std::exchange(view.pendingSave, nullptr)(std::nullopt);
  EXPECT_TRUE(answer);
  EXPECT_FALSE(view.pendingSave);
  EXPECT_EQ(read(dir / "f0.txt"), "x");
}

// Theme and icon messages in bursts: only the latest is applied, once the
// main loop is idle, and an unchanged tint is not applied again.
TEST_F(MainWindowControllerTest, ThemeAndIconBurstsApplyOnlyTheLatest) {
  int tints = 0;
  struct CountingView : test::FakeWindowView {
    void setTitleTint(const Rgba& colour, bool isDark) override {
      ++*count;
      FakeWindowView::setTitleTint(colour, isDark);
    }
    int* count = nullptr;
  } counted;
  // Must be set before the controller is built, because its constructor already tints the title
  // and would write through a null pointer.
  counted.count = &tints;
  MainWindowController burst{counted, services()};
  EXPECT_EQ(tints, 1) << "the default tint applies at once";
  for (int i = 0; i < 2000; ++i) {
    burst.setTitleTint(nlohmann::json{{"r", i % 256}}, i % 2 == 0);
    burst.setAppIcon("<svg>" + std::to_string(i) + "</svg>");
  }
  // Still the default tint alone: the clock has not moved since the 2000 messages.
  EXPECT_EQ(tints, 1);
  EXPECT_EQ(painter.shown, "");
  clock.advance(0);
  EXPECT_EQ(tints, 2);
  // The last message has i = 1999, so red is 1999 - 7 * 256 = 207, divided by 255. The colours
  // left out become 0 and alpha becomes 1. As 1999 is odd, the title is not dark.
  EXPECT_EQ(counted.tint, (Rgba{1999 % 256 / 255.0, 0, 0, 1}));
  EXPECT_FALSE(counted.dark);
  EXPECT_EQ(painter.shown, "<svg>1999</svg>");
  // The icon is stored as well as painted, again just the latest one.
  EXPECT_EQ(defaults.string(DockIcon::kKey), "<svg>1999</svg>");

  burst.setTitleTint(nlohmann::json{{"r", 1999 % 256}}, false);  // the same again
  clock.advance(0);
  EXPECT_EQ(tints, 2);
}

// The desktop's scheme decides the default tint from the first one, and at
// once when it changes, until the page tints the window: then the page's
// choice holds.
TEST_F(MainWindowControllerTest, TheDesktopsSchemeTintsTheWindowUntilThePageDoes) {
  const Rgba darkTint = titleTint(std::nullopt, true);
  const Rgba lightTint = titleTint(std::nullopt, false);
  for (auto [scheme, dark] :
       {std::pair{ColorScheme::noPreference, true}, std::pair{ColorScheme::dark, true},
        std::pair{ColorScheme::light, false}}) {
    test::FakeWindowView fresh;
    auto given = services();
    given.scheme = scheme;
    MainWindowController started{fresh, given};
    EXPECT_EQ(fresh.dark, dark);
    EXPECT_EQ(fresh.tint, dark ? darkTint : lightTint);
  }

  MainWindowController controller{view, services()};
  controller.followDesktopScheme(ColorScheme::light);
  EXPECT_FALSE(view.dark) << "applied at once, before the window's first frame";
  EXPECT_EQ(view.tint, lightTint);
  controller.followDesktopScheme(ColorScheme::noPreference);
  EXPECT_TRUE(view.dark);
  EXPECT_EQ(view.tint, darkTint);

  controller.setTitleTint(nlohmann::json{{"r", 200}}, true);
  // A change between the page's message and its application does not undo it.
  controller.followDesktopScheme(ColorScheme::light);
  clock.advance(0);
  EXPECT_EQ(view.tint, (Rgba{200 / 255.0, 0, 0, 1}));
  controller.followDesktopScheme(ColorScheme::light);
  controller.followDesktopScheme(ColorScheme::dark);
  clock.advance(0);
  EXPECT_EQ(view.tint, (Rgba{200 / 255.0, 0, 0, 1}));
  EXPECT_TRUE(view.dark);
}

// One second more than the crash window, so that crashes before the pause no longer count.
constexpr double kCrashGap = MainWindowController::kCrashWindow + 1;

TEST_F(MainWindowControllerTest, RepeatedWebProcessCrashesBackOffThenGiveUp) {
  int reloads = 0;
  // The first argument says that the main view is the one that crashed; the second is the reload
  // the controller may call later.
  auto crash = [&] { view.events->webProcessTerminated(true, [&] { ++reloads; }); };
  controller.show("");
  runner.finish(true);
  ASSERT_TRUE(controller.loaded());

  crash();
  EXPECT_EQ(reloads, 0) << "never from inside the crash report";
  clock.advance(0.5);
  EXPECT_EQ(reloads, 1);
  // Crashes in a row wait 1, 2 and 4 seconds before their reload.
  for (double wait : {1.0, 2.0, 4.0}) {
    crash();
    // Stops just short of the expected wait, so that the next step proves the reload comes neither
    // early nor late.
    clock.advance(wait - 0.01);
    int before = reloads;
    clock.advance(0.01);
    EXPECT_EQ(reloads, before + 1) << wait;
  }
  crash();  // one more: the page is given up, with a notice instead
  clock.advance(60);
  // One reload after the first crash and three after the waits of 1, 2 and 4 seconds; the fifth
  // crash brings none.
  EXPECT_EQ(reloads, 4);
  EXPECT_EQ(view.htmlLoads.back(), kStoppedHtml);
  // Must neither reload the notice nor start the counting anew.
  crash();  // the notice's own web process
  clock.advance(60);
  EXPECT_EQ(reloads, 4);

  // The user shows the window: the page loads afresh, and a crash long after
  // the last one reloads at once again.
  controller.show("");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 2u);
  clock.advance(kCrashGap);
  crash();
  // After a quiet time the delay is zero again, yet the reload still waits for a turn of the
  // clock.
  clock.advance(0);
  EXPECT_EQ(reloads, 5);

  // One crash reported by the main view and a pop-up that shares its web
  // process counts once; both views reload.
  clock.advance(kCrashGap);
  // Counted once, the three crashes need waits of at most 0.5, 1 and 2 seconds. Counted twice, the
  // delays would grow faster and reloads would be missing below.
  for (double wait : {0.5, 1.0, 2.0}) {
    view.events->webProcessTerminated(true, [&] { ++reloads; });
    view.events->webProcessTerminated(false, [&] { ++reloads; });
    clock.advance(wait);
  }
  // The 5 from before and two views in each of three rounds: 5 + 6 = 11.
  EXPECT_EQ(reloads, 11);
  // The placeholder and the one notice from earlier; no new notice was loaded.
  EXPECT_EQ(view.htmlLoads.size(), 2u);

  // A pop-up's crashes count too, but never replace the main page.
  clock.advance(kCrashGap);
  // Ten crashes in five seconds, far more than the main view was allowed before its notice.
  for (int i = 0; i < 10; ++i) {
    view.events->webProcessTerminated(false, [&] { ++reloads; });
    clock.advance(0.5);
  }
  clock.advance(60);
  EXPECT_EQ(view.htmlLoads.back(), kStoppedHtml);
  // Still two loads, so the notice seen on the line above is the old one.
  EXPECT_EQ(view.htmlLoads.size(), 2u);
}

TEST_F(MainWindowControllerTest, AWebProcessThatDiesWithinMillisecondsOfEachReloadIsStillGivenUp) {
  int reloads = 0;
  bool reloaded = false;
  auto crash = [&] {
    view.events->webProcessTerminated(true, [&] {
      ++reloads;
      reloaded = true;
    });
  };
  controller.show("");
  runner.finish(true);

  // Each reload's new web process ends 50 ms later, sooner than two views'
  // reports of one crash may lie apart: every one of them still counts.
  crash();
  for (int step = 0; step < 400; ++step) {
    clock.advance(0.05);
    if (std::exchange(reloaded, false)) crash();
  }
  EXPECT_EQ(reloads, MainWindowController::kCrashReloads);
  EXPECT_EQ(view.htmlLoads.back(), kStoppedHtml);
}

TEST_F(MainWindowControllerTest, AFailedFirstStageRetriesTheRootAfterOneAndAHalfSeconds) {
  // The argument says whether the load was cancelled, as happens when another navigation takes its
  // place.
  controller.provisionalLoadFailed(true);
  clock.advance(10);
  EXPECT_TRUE(runner.runs.empty()) << "a cancelled load is not retried";

  controller.provisionalLoadFailed(false);
  // Just short of the delay; the next hundredth of a second completes it.
  clock.advance(1.49);
  EXPECT_TRUE(runner.runs.empty());
  clock.advance(0.01);
  // The retry checks the server first and loads only after that run succeeds.
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(runner.runs[0].argv.back(), "--no-open");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});

  controller.provisionalLoadFailed(false);
  clock.advance(1.5);
  runner.finish(false);  // the server is not running: no load
  EXPECT_EQ(view.uriLoads.size(), 1u);
}

}  // namespace
}  // namespace qv
