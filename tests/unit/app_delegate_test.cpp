/*
 * Drives an AppDelegate through launches, links, reopening, update checks and quitting, with fakes
 * recording the effects. Time passes when a test advances the clock, and a server launch ends when
 * it calls runner.finish(), so what happens before and after either can be told apart. The flag
 * given to willFinishLaunching picks the role: false is the running instance, true a duplicate
 * that hands over its link and exits. A link that starts the application arrives between
 * willFinishLaunching and didFinishLaunching.
 */
#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "util/url.h"

namespace qv {
namespace {

struct AppDelegateTest : ::testing::Test, test::WindowWorld {
  AppDelegateTest() { env.vars.clear(); }  // the default port, 7777

  // Builds the delegate on first use and returns the same one until a test resets app. The fakes
  // outlive a reset, so what they recorded carries over unless cleared.
  AppDelegate& delegate() {
    if (!app) {
      app = std::make_unique<AppDelegate>(
          clock, platform, updater, server, dockIcon,
          [this]() -> MainWindowController& {
            // The controller is made when the delegate first asks for it, so a null pointer proves
            // that no window was needed.
            if (!controller) controller = std::make_unique<MainWindowController>(view, services());
            return *controller;
          },
          "/b/Contents/bin/quorvel");
    }
    return *app;
  }
  // The page's route changes as the controller asks it to.
  std::vector<std::string> routeScripts() const {
    std::vector<std::string> out;
    for (const auto& s : view.scripts) {
      if (s.rfind("location.hash", 0) == 0) out.push_back(s);
    }
    return out;
  }

  int checks() const { return static_cast<int>(updater.checks.size()); }

  test::FakePlatform platform;
  std::unique_ptr<MainWindowController> controller;
  std::unique_ptr<AppDelegate> app;
};

TEST_F(AppDelegateTest, FirstInstanceShowsTheWindowAtOnce) {
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  EXPECT_EQ(view.presented, 1);
  // A full second gives a delayed show time to fire; the count must stay at one.
  clock.advance(1);
  EXPECT_EQ(view.presented, 1);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:7777/"});
}

TEST_F(AppDelegateTest, AHiddenStartLoadsThePageAndNeverShowsTheWindowUntilAsked) {
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching(true);
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:7777/"});
  EXPECT_EQ(view.presented, 0);
  // The next launch (or the tray) brings the loaded page, not a second load.
  EXPECT_FALSE(delegate().shouldHandleReopen());
  // shouldHandleReopen shows the window itself and returns false, so the count rises from 0 to 1
  // here.
  EXPECT_EQ(view.presented, 1);
  EXPECT_EQ(view.uriLoads.size(), 1u);
}

TEST_F(AppDelegateTest, ALaunchLinkShowsItsRouteAndSuppressesThePlainShow) {
  delegate().willFinishLaunching(false);
  delegate().handleURL("quorvel://new-login");
  delegate().didFinishLaunching();
  EXPECT_EQ(view.presented, 1);
  clock.advance(1);
  EXPECT_EQ(view.presented, 1);
  runner.finish(true);
  // No page exists yet, so the route travels in the first URL instead of a location.hash script.
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:7777/#/c/login?new=1"});
  EXPECT_EQ(runner.runs.size(), 1u);
}

TEST_F(AppDelegateTest, LinksAreRoutedByTheirHostOnly) {
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  clock.advance(0.4);
  runner.finish(true);
  // The host alone decides: another scheme, a path, a query or a fragment changes nothing, while
  // quorvel:new-login has no // and therefore no host. Links without a known host still bring the
  // window forward.
  const std::pair<const char*, bool> links[] = {
      {"quorvel://new-login", true},
      {"other://new-login/path?q#frag", true},
      {"quorvel://record", false},  // until recording exists: the window, unchanged
      {"quorvel://elsewhere", false},
      {"quorvel:new-login", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& [link, routes] : links) {
    view.scripts.clear();
    int presented = view.presented;
    delegate().showNote(link);
    runner.finish(true);
    EXPECT_EQ(view.presented, presented + 1) << link;
    EXPECT_EQ(routeScripts().size(), routes ? 1u : 0u) << link;
  }
}

TEST_F(AppDelegateTest, DuplicateWithoutLinkHandsOverTheEmptyTextAndExitsHalfASecondLater) {
  delegate().willFinishLaunching(true);
  delegate().didFinishLaunching();
  // The clock stops at 0.29, 0.30, 0.49 and 0.50 s: the hand-over is due at 0.30 s and the exit
  // 0.2 s after it.
  clock.advance(0.29);
  EXPECT_TRUE(platform.posted.empty());
  clock.advance(0.01);
  EXPECT_EQ(platform.posted, std::vector<std::string>{""});
  clock.advance(0.19);
  EXPECT_FALSE(platform.exitStatus);
  clock.advance(0.01);
  EXPECT_EQ(platform.exitStatus, 0);
  EXPECT_EQ(view.presented, 0);  // a duplicate shows nothing
  EXPECT_FALSE(controller);
}

TEST_F(AppDelegateTest, DuplicateWithLinkHandsItOverOnceAtOnce) {
  delegate().willFinishLaunching(true);
  delegate().forwardURL("quorvel://new-login");
  EXPECT_EQ(platform.posted, std::vector<std::string>{"quorvel://new-login"});
  clock.advance(0.2);
  EXPECT_EQ(platform.exitStatus, 0);
  clock.advance(1);
  EXPECT_EQ(platform.posted.size(), 1u);  // the 0.3 s hand-over does not repeat it
}

TEST_F(AppDelegateTest, ALinkThatIsNotUtf8IsHandedOverEscaped) {
  // Bytes that do not form valid UTF-8 become %XX: a lone ff, an encoded surrogate (ed a0 80) and
  // a three-byte sequence cut after two. The valid c3 a9 passes unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"quorvel://new-login/\xff", "quorvel://new-login/%FF"},
      {"quorvel://new-login/caf\xc3\xa9", "quorvel://new-login/caf\xc3\xa9"},
      {"quorvel://x/\xed\xa0\x80", "quorvel://x/%ED%A0%80"},
      {"quorvel://x/\xe2\x82", "quorvel://x/%E2%82"},
  };
  for (const auto& [link, sent] : cases) {
    app.reset();
    platform.posted.clear();
    delegate().willFinishLaunching(true);
    delegate().forwardURL(link);
    EXPECT_EQ(platform.posted, std::vector<std::string>{sent}) << link;
  }
  // The running instance still finds the host of an escaped link.
  EXPECT_EQ(hostOf("quorvel://new-login/%FF"), "new-login");
}

TEST_F(AppDelegateTest, UpdateChecksAreScheduledOnlyWhenEnabled) {
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  clock.advance(7200);
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), 0);

  app.reset();
  updater.on = true;
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  clock.advance(19.9);
  EXPECT_EQ(checks(), 0);
  clock.advance(0.1);
  EXPECT_EQ(checks(), 1);
  // The hourly checks count from the launch, not from the 20 s check: the second falls at 3600 s
  // and the third at 7200 s.
  clock.advance(3600 - 20);
  EXPECT_EQ(checks(), 2);
  clock.advance(3600);
  EXPECT_EQ(checks(), 3);
}

TEST_F(AppDelegateTest, ActivationChecksAtMostOncePerFifteenMinutes) {
  updater.on = true;
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  clock.advance(600);  // includes the 20 s check
  // Activations follow at 600, 900, 960 and 1560 s after launch; the one at 960 s alone adds a
  // check, and the last comes just 600 s after it.
  int base = checks();
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), base);
  clock.advance(300);  // exactly 900 s: not more than 900
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), base);
  clock.advance(60);
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), base + 1);
  clock.advance(600);
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), base + 1);
}

TEST_F(AppDelegateTest, DuplicateNeverChecksForUpdates) {
  updater.on = true;
  delegate().willFinishLaunching(true);
  delegate().didFinishLaunching();
  clock.advance(0.5);
  delegate().didBecomeActive();
  EXPECT_EQ(checks(), 0);
}

TEST_F(AppDelegateTest, ReopenShowsTheWindowAtItsRoute) {
  delegate().willFinishLaunching(false);
  EXPECT_FALSE(delegate().shouldHandleReopen());
  EXPECT_EQ(view.presented, 1);
}

TEST_F(AppDelegateTest, RelaunchStartsAShellWithThePathAsArgumentThenQuits) {
  delegate().relaunch();
  ASSERT_EQ(platform.spawned.size(), 1u);
  // sh takes the first argument after the script as $0, so the path is never parsed as shell text,
  // and the quotes keep one with spaces whole.
  EXPECT_EQ(platform.spawned[0],
            (std::vector<std::string>{"/bin/sh", "-c", "sleep 1; exec \"$0\"", "/b/Contents/bin/quorvel"}));
  EXPECT_EQ(platform.terminations, 1);
}

TEST_F(AppDelegateTest, QuitRemembersTheRoute) {
  delegate().willFinishLaunching(false);
  delegate().didFinishLaunching();
  view.uri = "http://127.0.0.1:7777/#/videos";
  // The part of the address from the # on is what gets stored.
  delegate().willTerminate();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/videos");
}

}  // namespace
}  // namespace qv
