/*
 * Runs the menu commands against a real window controller whose view, process runner and opener
 * are fakes, then checks the zoom steps and the main menu's contents. A command that needs the
 * server starts a launch script run and leaves its follow-up, such as a reload, a show or opening
 * the browser, until the test calls runner.finish(), which ends the oldest pending run. Repeated
 * restarts or stops join the run in progress, while a restart and a stop overlap, and the working
 * state lasts until the last has ended.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include "app/menu_model.h"
#include "fakes.h"

namespace qv {
namespace {

TEST(ZoomTest, StepsByATenthAndClampsAfterTheStep) {
  struct Case {
    double from;
    double in;
    double out;
  };
  // Steps are not snapped to tenths: 2.95 goes down to 2.85. Going up it would reach 3.05 and is
  // cut to 3.0, just as 0.55 down gives 0.45, raised to 0.5.
  const Case cases[] = {
      {1.0, 1.1, 0.9}, {2.95, 3.0, 2.85}, {3.0, 3.0, 2.9}, {0.55, 0.65, 0.5}, {0.5, 0.6, 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(zoomedIn(c.from), c.in) << c.from;
    EXPECT_DOUBLE_EQ(zoomedOut(c.from), c.out) << c.from;
  }
}

// Stores whatever level it is given, so the limits the tests see are applied by Commands.
struct FakeZoom : PageZoom {
  double level() override { return zoom; }
  void setLevel(double level) override { zoom = level; }
  double zoom = 1.0;
};

struct CommandsTest : ::testing::Test, test::WindowWorld {
  // Reads working() inside the callback, so the state must already have changed when the callback
  // runs.
  CommandsTest() {
    commands.onWorkingChanged = [this] { workingSeen.push_back(commands.working()); };
  }

  // The first page loaded, as the first show does it.
  void loadFirstPage() {
    controller.show("");
    runner.finish(true);
    // The address is set by hand and the scripts are emptied, so that later checks see a loaded
    // server page and the command's own scripts.
    view.uri = "http://127.0.0.1:8123/";
    view.scripts.clear();
  }
  // A run must have been started before, as back() on an empty vector is undefined.
  std::vector<std::string> lastRun() const { return runner.runs.back().argv; }

  MainWindowController controller{view, services()};
  FakeZoom zoom;
  Commands commands{[this]() -> MainWindowController& { return controller; }, server, opener, zoom};
  std::vector<bool> workingSeen;
};

TEST_F(CommandsTest, ZoomCommandsMoveTheViewsZoomWithinItsBounds) {
  zoom.zoom = 2.95;
  commands.zoomIn();
  EXPECT_DOUBLE_EQ(zoom.zoom, 3.0);
  commands.zoomIn();
  EXPECT_DOUBLE_EQ(zoom.zoom, 3.0);
  commands.zoomReset();
  EXPECT_DOUBLE_EQ(zoom.zoom, 1.0);
  for (int i = 0; i < 10; ++i) commands.zoomOut();
  EXPECT_DOUBLE_EQ(zoom.zoom, 0.5);
}

TEST_F(CommandsTest, PageScriptsAreTheGuardedFireAndForgetOnes) {
  loadFirstPage();
  commands.toggleSidebar();
  EXPECT_EQ(view.scripts,
            std::vector<std::string>{"window.__qvToggleSidebar && window.__qvToggleSidebar()"});

  view.scripts.clear();
  int presented = view.presented;
  commands.openSettings();
  EXPECT_EQ(view.presented, presented + 1);  // the window comes forward first
  // offsetParent is null for a button that is not rendered, so a hidden or missing one is not
  // clicked.
  EXPECT_EQ(view.scripts,
            std::vector<std::string>{"(() => { const b = document.getElementById('settings-btn'); "
                                     "if (b && b.offsetParent !== null) b.click(); })()"});
}

TEST_F(CommandsTest, ShowCommandsRouteTheWindow) {
  loadFirstPage();
  commands.newLogin();
  runner.finish(true);
  // The route is written as a quoted script string with escaped slashes; the page reads \/ as a
  // plain /.
  EXPECT_EQ(view.scripts, std::vector<std::string>{"location.hash = \"\\/c\\/login?new=1\""});
  view.scripts.clear();
  commands.openVault();
  runner.finish(true);
  EXPECT_TRUE(view.scripts.empty());  // the window keeps its route
  EXPECT_EQ(view.uriLoads.size(), 1u);
}

TEST_F(CommandsTest, ReloadBeforeTheFirstLoadRetriesTheStartInsteadOfReloading) {
  // With no page loaded there is nothing to reload, so the command starts the launch script, and
  // the end of that run loads the page.
  commands.reloadPage();
  EXPECT_EQ(view.reloads, 0);
  ASSERT_EQ(runner.runs.size(), 1u);
  EXPECT_EQ(lastRun(),
            (std::vector<std::string>{"/bin/sh", "/b/Contents/Resources/launch.sh", "--no-open"}));
  runner.finish(true);
  EXPECT_EQ(view.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/"});

  commands.reloadPage();
  EXPECT_EQ(view.reloads, 1);
  EXPECT_EQ(runner.runs.size(), 1u);
}

TEST_F(CommandsTest, BackOnlyTowardsServerPagesForwardOnlyWhenPossible) {
  view.backUri = "https://example.com/";
  commands.goBack();
  EXPECT_EQ(view.backs, 0);
  view.backUri = "http://127.0.0.1:8123/#/videos";
  commands.goBack();
  EXPECT_EQ(view.backs, 1);
  commands.goForward();
  EXPECT_EQ(view.forwards, 0);
  view.forward = true;
  commands.goForward();
  EXPECT_EQ(view.forwards, 1);
}

TEST_F(CommandsTest, OpenInBrowserOpensTheServerAtTheWindowsRoute) {
  struct Case {
    const char* shown;
    bool serverRuns;
    std::vector<std::string> opened;
  };
  // A fragment on the server's own page is kept, even a bare #. The path /page2 and another site
  // both give the plain root, and a failed run opens nothing.
  const Case cases[] = {
      {"http://127.0.0.1:8123/#/videos", true, {"http://127.0.0.1:8123/#/videos"}},
      {"http://127.0.0.1:8123/#", true, {"http://127.0.0.1:8123/#"}},
      {"http://127.0.0.1:8123/page2", true, {"http://127.0.0.1:8123/"}},
      {"https://example.com/#/videos", true, {"http://127.0.0.1:8123/"}},
      {"http://127.0.0.1:8123/#/videos", false, {}},
  };
  for (const auto& c : cases) {
    opener.opened.clear();
    view.uri = c.shown;
    commands.openInBrowser();
    EXPECT_TRUE(opener.opened.empty()) << "waits for the launch script";
    EXPECT_EQ(lastRun().back(), "--no-open");
    runner.finish(c.serverRuns);
    EXPECT_EQ(opener.opened, c.opened) << c.shown;
  }
}

TEST_F(CommandsTest, RestartIsWorkingUntilItsRunEndsThenReloads) {
  loadFirstPage();
  commands.restartServer();
  EXPECT_TRUE(commands.working());
  EXPECT_EQ(lastRun(), (std::vector<std::string>{"/bin/sh", "/b/Contents/Resources/launch.sh",
                                                 "--restart", "--no-open"}));
  EXPECT_EQ(view.reloads, 0);
  runner.finish(true);
  EXPECT_FALSE(commands.working());
  EXPECT_EQ(view.reloads, 1);
  EXPECT_EQ(workingSeen, (std::vector<bool>{true, false}));

  commands.restartServer();
  runner.finish(false);  // a failed restart does nothing more
  EXPECT_EQ(view.reloads, 1);
  EXPECT_FALSE(commands.working());
}

TEST_F(CommandsTest, RestartBeforeTheFirstLoadShowsTheWindow) {
  commands.restartServer();
  // The restart's run ends first and leads to a show, which starts a run of its own; the page
  // loads when that one ends.
  runner.finish(true);
  EXPECT_EQ(view.presented, 1);
  runner.finish(true);  // the show's own launch
  EXPECT_EQ(view.uriLoads.size(), 1u);
}

TEST_F(CommandsTest, StopNeverReloadsAndOverlappingRunsStayWorkingUntilTheLastEnds) {
  loadFirstPage();
  commands.stopServer();
  EXPECT_EQ(lastRun().back(), "--stop");
  commands.restartServer();
  runner.finish(true);  // the stop ends first
  EXPECT_TRUE(commands.working());
  EXPECT_EQ(view.reloads, 0);
  runner.finish(true);
  EXPECT_FALSE(commands.working());
  EXPECT_EQ(view.reloads, 1);
  // Two overlapping runs give one true and one false: the callback reports changes of state, not
  // single runs.
  EXPECT_EQ(workingSeen, (std::vector<bool>{true, false}));
}

TEST_F(CommandsTest, ABurstOfTheSameCommandJoinsTheRunningOne) {
  loadFirstPage();
  std::size_t before = runner.runs.size();
  for (int i = 0; i < 100; ++i) commands.restartServer();
  for (int i = 0; i < 100; ++i) commands.stopServer();
  // A hundred requests of each kind add two runs, and the restart's is the older, so the next
  // finish ends it.
  ASSERT_EQ(runner.runs.size(), before + 2) << "one restart and one stop";
  EXPECT_EQ(runner.runs[before].argv.back(), "--no-open");
  EXPECT_EQ(runner.runs[before + 1].argv.back(), "--stop");
  runner.finish(true);
  EXPECT_EQ(view.reloads, 1) << "every joined restart gets the one reload";
  EXPECT_TRUE(commands.working()) << "the stop still runs";
  runner.finish(true);
  EXPECT_FALSE(commands.working());
  EXPECT_EQ(workingSeen, (std::vector<bool>{true, false}));

  // Once a run has ended, the next request starts a new one.
  commands.restartServer();
  EXPECT_EQ(runner.runs.size(), before + 3);
  runner.finish(false);
  EXPECT_EQ(view.reloads, 1);
}

// Writes separators as a dash so that their places are compared too.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) out.push_back(item.separator() ? "-" : item.title);
  return out;
}

TEST(MainMenuTest, ApplicationMenuHasCheckForUpdatesOnlyWhenUpdatesAreConfigured) {
  auto off = mainMenu(false);
  EXPECT_EQ(titles(off[0]), (std::vector<std::string>{"About Quorvel", "-", "Settings\u2026", "Open at Login", "-",
                                                      "Hide Quorvel", "-", "Quit Quorvel"}));
  auto on = mainMenu(true);
  // Without updates, index 1 is the separator after About; with them the update item takes that
  // place.
  EXPECT_EQ(titles(on[0])[1], "Check for Updates\u2026");
  EXPECT_EQ(on[0].items[1].action, "check-for-updates-menu");

  std::vector<std::string> menus;
  for (const auto& menu : on) menus.push_back(menu.title);
  EXPECT_EQ(menus, (std::vector<std::string>{"Quorvel", "File", "Edit", "View", "Window"}));
  EXPECT_EQ(titles(on[3]),
            (std::vector<std::string>{"Reload", "Show/Hide Menu", "Back", "Forward", "-",
                                      "Actual Size", "Zoom In", "Zoom Out", "-", "Restart Server",
                                      "Stop Server", "-", "Enter Full Screen"}));
}

TEST(MainMenuTest, EveryActionIsKebabCaseAndEveryAcceleratorIsUsedOnce) {
  std::vector<std::string> accels;
  for (const auto& menu : mainMenu(true)) {
    for (const auto& item : menu.items) {
      if (item.separator()) continue;
      EXPECT_EQ(item.action.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos)
          << item.action;
      accels.insert(accels.end(), item.accels.begin(), item.accels.end());
    }
  }
  // adjacent_find compares neighbours, so equal accelerators must be sorted next to each other
  // before it can find them.
  std::sort(accels.begin(), accels.end());
  EXPECT_EQ(std::adjacent_find(accels.begin(), accels.end()), accels.end());
}

}  // namespace
}  // namespace qv
