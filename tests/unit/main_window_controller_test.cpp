#include "window/main_window_controller.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "window/page_scripts.h"

namespace qv {
namespace {

struct ControllerFixture : ::testing::Test, test::WindowWorld {
  MainWindowController controller{view, services()};
};

TEST_F(ControllerFixture, StartsOnThePlaceholderAndWatchesNavigation) {
  ASSERT_EQ(view.htmlLoads.size(), 1u);
  EXPECT_EQ(view.htmlLoads[0], kPlaceholderHtml);
  EXPECT_NE(std::string(kPlaceholderHtml).find("<div>Starting Quorvel\u2026</div>"), std::string::npos);
  EXPECT_EQ(view.events, &controller);
}

TEST_F(ControllerFixture, FirstShowPresentsAtOnceThenLoadsOnceTheServerRuns) {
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

TEST(FirstLoadAddress, UsesTheRouteOrAStoredRouteThatBeginsWithHashSlash) {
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

TEST_F(ControllerFixture, ARouteThatIsNoAddressLoadsTheRootAndAStoredOneIsForgotten) {
  for (const char* damaged : {"#/a b", "#/\x01", "#/caf\xc3\xa9", "#/\xff"}) {
    MemoryDefaults stored;
    stored.set(MainWindowController::kLastRouteKey, damaged);
    test::FakeWindowView freshView;
    WindowServices services{server, stored, clock, keychain, authenticator, dockIcon, opener};
    MainWindowController fresh{freshView, services};
    fresh.show("");
    runner.finish(true);
    EXPECT_EQ(freshView.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"}) << damaged;
    EXPECT_FALSE(stored.get(MainWindowController::kLastRouteKey)) << damaged;
  }
  // A link's route that is no address: the root, and the stored route stays.
  defaults.set(MainWindowController::kLastRouteKey, "#/videos");
  controller.show("#/a b");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

TEST_F(ControllerFixture, FailedServerStartKeepsThePlaceholderAndALaterReloadRetries) {
  controller.show("");
  runner.finish(false);
  EXPECT_TRUE(view.uriLoads.empty());
  EXPECT_FALSE(controller.loaded());

  controller.reload();
  EXPECT_EQ(view.presented, 2);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  EXPECT_EQ(view.reloads, 0);

  controller.reload();
  EXPECT_EQ(view.reloads, 1);
}

TEST_F(ControllerFixture, LaterShowsRouteThePageWithoutReloading) {
  controller.show("");
  runner.finish(true);
  controller.show("#/c/login?new=1");
  runner.finish(true);
  controller.show("");
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  EXPECT_EQ(view.scripts, std::vector<std::string>{"location.hash = \"\\/c\\/login?new=1\""});
}

TEST_F(ControllerFixture, TwoQuickShowsLoadOnceAndRouteOnce) {
  controller.show("");
  controller.show("#/videos");
  runner.finish(true);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads.size(), 1u);
  EXPECT_EQ(view.scripts, std::vector<std::string>{"location.hash = \"\\/videos\""});
}

TEST_F(ControllerFixture, RemembersOnlyServerRoutesThatBeginWithASlash) {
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

TEST_F(ControllerFixture, ClosingTheWindowRemembersTheRoute) {
  view.uri = "http://127.0.0.1:8123/#/videos";
  view.events->windowWillClose();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

TEST_F(ControllerFixture, PageIsBusyAsksThePageOnlyOnceAServerPageWasShown) {
  std::optional<bool> busy;
  controller.pageIsBusy(false, [&](bool b) { busy = b; });
  EXPECT_EQ(busy, false);
  EXPECT_TRUE(view.scripts.empty());

  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  EXPECT_TRUE(controller.pageShown());

  const std::pair<std::optional<bool>, bool> answers[] = {
      {true, true}, {false, false}, {std::nullopt, false}};
  for (const auto& [answer, expected] : answers) {
    busy.reset();
    controller.pageIsBusy(true, [&](bool b) { busy = b; });
    ASSERT_TRUE(view.pendingBool);
    view.pendingBool(answer);
    EXPECT_EQ(busy, expected);
  }
}

TEST_F(ControllerFixture, APageThatCannotAnswerIsNotBusy) {
  view.uri = "http://127.0.0.1:8123/";
  view.events->didFinishLoad();
  std::vector<bool> answers;
  auto ask = [&] { controller.pageIsBusy(false, [&](bool b) { answers.push_back(b); }); };

  // An answer in time is the answer, once: the time-out adds nothing later.
  ask();
  view.pendingBool(true);
  clock.advance(MainWindowController::kBusyAnswerTimeout);
  EXPECT_EQ(answers, std::vector<bool>{true});

  // No answer within three seconds (a script that never returns): not busy,
  // once; the page's late answer changes nothing.
  answers.clear();
  ask();
  auto late = std::move(view.pendingBool);
  clock.advance(2.9);
  EXPECT_TRUE(answers.empty());
  clock.advance(0.1);
  EXPECT_EQ(answers, std::vector<bool>{false});
  late(true);
  EXPECT_EQ(answers, std::vector<bool>{false});

  // WebKit finds the web process unresponsive while a question waits: not
  // busy at once; while it stays so, the page is not even asked.
  answers.clear();
  ask();
  view.events->webProcessUnresponsive();
  EXPECT_EQ(answers, std::vector<bool>{false});
  view.responsive = false;
  std::size_t asked = view.scripts.size();
  ask();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  EXPECT_EQ(view.scripts.size(), asked);
  view.responsive = true;

  // The main view's web process ends (a crash, or a log-out that ends every
  // process of the session): not busy at once.
  answers.clear();
  ask();
  view.events->webProcessTerminated(true, [] {});
  EXPECT_EQ(answers, std::vector<bool>{false});
  clock.advance(10);
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(ControllerFixture, TheRouteIsRememberedAsItChangesOncePerBurst) {
  view.uri = "http://127.0.0.1:8123/#/a";
  view.events->navigationChanged();
  view.uri = "http://127.0.0.1:8123/#/b";
  view.events->navigationChanged();
  clock.advance(MainWindowController::kRouteSaveDelay - 0.1);
  EXPECT_FALSE(defaults.string(MainWindowController::kLastRouteKey));
  clock.advance(0.1);
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/b");

  view.uri = "http://127.0.0.1:8123/#/c";
  view.events->navigationChanged();
  clock.advance(MainWindowController::kRouteSaveDelay);
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/c");
}

TEST(BusyScript, HasTheFocusCheckOnlyWhenAsked) {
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

TEST_F(ControllerFixture, PlaceholderFinishingChangesNothing) {
  view.events->didFinishLoad();
  EXPECT_FALSE(controller.pageShown());
  EXPECT_TRUE(view.scripts.empty());
}

TEST_F(ControllerFixture, BackIsOfferedOnlyTowardsServerPages) {
  view.uri = "http://127.0.0.1:8123/";
  view.backUri = "about:blank";  // the placeholder
  view.events->didFinishLoad();
  EXPECT_EQ(view.scripts.back(), "window.__qvNavState && window.__qvNavState(false, false)");
  controller.goBack();
  EXPECT_EQ(view.backs, 0);

  view.backUri = "http://127.0.0.1:8123/";
  view.forward = true;
  view.events->navigationChanged();
  EXPECT_EQ(view.scripts.size(), 1u);  // painted after the platform's change, not inside it
  clock.advance(0);
  EXPECT_EQ(view.scripts.back(), "window.__qvNavState && window.__qvNavState(true, true)");
  controller.goBack();
  controller.goForward();
  EXPECT_EQ(view.backs, 1);
  EXPECT_EQ(view.forwards, 1);
}

TEST_F(ControllerFixture, IsShownOnlyWhenVisibleAndNotMinimised) {
  EXPECT_FALSE(controller.isShown());
  view.visible = true;
  EXPECT_TRUE(controller.isShown());
  view.minimized = true;
  EXPECT_FALSE(controller.isShown());
}

TEST(ControllerLifetime, APendingServerCheckDoesNothingOnceTheControllerIsGone) {
  test::WindowWorld world;
  {
    MainWindowController controller{world.view, world.services()};
    controller.show("");
  }
  EXPECT_EQ(world.view.events, nullptr);
  world.runner.finish(true);
  EXPECT_TRUE(world.view.uriLoads.empty());
}

}  // namespace
}  // namespace qv
