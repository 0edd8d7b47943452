#include <gtest/gtest.h>

#include <memory>

#include "app/app_delegate.h"
#include "app/update_flow.h"
#include "fakes.h"
#include "translation_fakes.h"
#include "window/main_window_controller.h"
#include "window/page_scripts.h"

namespace qv {
namespace {

using Json = nlohmann::json;

// A page with unsaved changes and a focused text field as the test sets
// them. It answers the busy question at once, or holds the answers back
// when the test wants several questions in flight.
struct PageView : test::FakeWindowView {
  void evaluateBool(const std::string& script,
                    std::function<void(std::optional<bool>)> done) override {
    scripts.push_back(script);
    if (holdAnswers) {
      held.push_back(std::move(done));
      return;
    }
    done(busy(script));
  }
  bool busy(const std::string& script) const {
    bool asksFocus = script.find("textarea:focus") != std::string::npos;
    return dirty || (asksFocus && focusedTextArea);
  }
  // The update banner states the page received, in order.
  std::vector<Json> banners() const {
    static const std::string prefix = "window.__qvBanner && window.__qvBanner(";
    std::vector<Json> out;
    for (const auto& s : scripts) {
      if (s.rfind(prefix, 0) == 0)
        out.push_back(Json::parse(s.substr(prefix.size(), s.size() - prefix.size() - 1)));
    }
    return out;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& b : banners()) out.push_back(b.value("phase", ""));
    return out;
  }

  bool dirty = false;
  bool focusedTextArea = false;
  bool holdAnswers = false;
  std::vector<std::function<void(std::optional<bool>)>> held;
};

using Phases = std::vector<std::string>;

const UpdateOffer kOffer{"1.5", 15, "Faster"};

struct FakeNotifier : Notifier {
  void notify(const Notice& notice) override { notices.push_back(notice); }
  void withdraw(const std::string&) override {}
  std::vector<Notice> notices;
};

// A main window controller whose page tells the update flow, as the
// application wires them; no page has loaded yet.
struct FlowWorld : test::WindowWorld {
  FlowWorld() {
    controller->setUpdateListener(&flow);
    flow.notifier = &notifier;
  }

  FakeNotifier notifier;

  PageView page;
  std::unique_ptr<MainWindowController> controller = std::make_unique<MainWindowController>(page, services());
  UpdateFlow flow{clock, updater, server,
                  [this]() -> MainWindowController& { return *controller; }};
};

// A server page has been shown at "#/notes" in a visible window, with an
// update ready.
struct InstallWhenIdleTest : ::testing::Test, FlowWorld {
  InstallWhenIdleTest() {
    updater.record = kOffer;
    page.visible = true;
    page.uri = "http://127.0.0.1:8123/#/notes";
    page.events->didFinishLoad();
    page.scripts.clear();
  }
  // The updater ends the installation; a successful one is followed by the
  // server's restart, which ends with `restarted`.
  void finishInstall(bool ok, bool restarted = true) {
    std::size_t runs = runner.runs.size();
    updater.finishInstall(ok);
    ASSERT_EQ(runner.runs.size(), runs + (ok ? 1 : 0));
    if (ok) runner.finish(restarted);
  }
};

TEST_F(InstallWhenIdleTest, AVisibleWaitOnABusyPageSaysWaitingOnceThenInstallsAndReloadsAtTheRoute) {
  page.dirty = true;
  flow.installWhenIdle(false);
  clock.advance(3 * 5);
  EXPECT_EQ(page.phases(), Phases{"waiting"}) << "said once, not at every tick";
  EXPECT_EQ(updater.installs, 0);

  page.dirty = false;
  page.uri = "http://127.0.0.1:8123/#/notes/7";
  clock.advance(3);
  EXPECT_EQ(page.phases(), (Phases{"waiting", "install"}));
  EXPECT_EQ(page.banners().back()["fraction"], 0.3);
  EXPECT_EQ(updater.installs, 1);
  EXPECT_FALSE(flow.waitingToInstall());
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/notes/7");

  // The new bundle's launch script restarts the server; the page loads once
  // it has ended.
  std::size_t runs = runner.runs.size();
  updater.finishInstall(true);
  ASSERT_EQ(runner.runs.size(), runs + 1);
  EXPECT_EQ(runner.runs.back().argv,
            (std::vector<std::string>{"/bin/sh", "/b/Contents/Resources/launch.sh", "--restart",
                                      "--no-open"}));
  EXPECT_TRUE(page.uriLoads.empty());
  runner.finish(true);
  EXPECT_EQ(page.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/#/notes/7"});
  EXPECT_EQ(page.lastTimeout, 60);
  EXPECT_TRUE(controller->loaded());
  EXPECT_TRUE(flow.pendingDone());

  // The reloaded page says "done" with the new version, once.
  updater.runningVersion = "1.5";
  page.events->didFinishLoad();
  EXPECT_EQ(page.banners().back(), (Json{{"phase", "done"}, {"version", "1.5"}}));
  EXPECT_FALSE(flow.pendingDone());
  clock.advance(30);
  EXPECT_EQ(updater.installs, 1);
}

TEST_F(InstallWhenIdleTest, AQuietWaitLooksOnlyAtUnsavedChanges) {
  // A focused text field does not hold a quiet wait back: it installs at
  // its first tick and says nothing.
  page.focusedTextArea = true;
  flow.installWhenIdle(true);
  EXPECT_EQ(updater.installs, 1);
  EXPECT_TRUE(page.phases().empty());
  finishInstall(false);

  // A visible wait in the same situation waits.
  page.scripts.clear();
  flow.installWhenIdle(false);
  clock.advance(6);
  EXPECT_EQ(updater.installs, 1);
  EXPECT_EQ(page.phases(), Phases{"waiting"});
}

TEST_F(InstallWhenIdleTest, ACallDuringAWaitChangesNothing) {
  page.dirty = true;
  flow.installWhenIdle(true);
  flow.installWhenIdle(false);  // "Update now" while the quiet wait runs
  clock.advance(9);
  EXPECT_TRUE(page.phases().empty()) << "the quiet wait keeps its mode: no \"waiting\"";
  page.dirty = false;
  clock.advance(3);
  EXPECT_TRUE(page.phases().empty()) << "and no \"install\"";
  EXPECT_EQ(updater.installs, 1);
}

TEST_F(InstallWhenIdleTest, NoReadyUpdateMeansNoWait) {
  updater.record.reset();
  std::size_t timers = clock.pending();
  flow.installWhenIdle(false);
  EXPECT_EQ(clock.pending(), timers);
  EXPECT_FALSE(flow.waitingToInstall());
  EXPECT_TRUE(page.scripts.empty());
}

TEST_F(InstallWhenIdleTest, AWaitEndsWhenTheUpdateIsWithdrawnAndSkipsTicksWhileInstalling) {
  page.dirty = true;
  flow.installWhenIdle(false);
  std::size_t asked = page.scripts.size();
  updater.installingNow = true;
  clock.advance(6);
  EXPECT_EQ(page.scripts.size(), asked) << "no question while an installation runs";
  updater.installingNow = false;
  updater.record.reset();
  clock.advance(3);
  EXPECT_FALSE(flow.waitingToInstall());
  clock.advance(30);
  EXPECT_EQ(page.scripts.size(), asked);
}

TEST_F(InstallWhenIdleTest, AFailedInstallationSaysSoWithTheFixedTextAndTheNextTriggerTriesAgain) {
  flow.installWhenIdle(false);
  finishInstall(false);
  auto last = page.banners().back();
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["error"], UpdateFlow::kInstallFailedText);
  EXPECT_TRUE(page.uriLoads.empty());
  EXPECT_FALSE(flow.pendingDone());

  flow.installWhenIdle(false);
  EXPECT_EQ(updater.installs, 2);
}

TEST_F(InstallWhenIdleTest, OneQuestionAtATimeAndAPageThatDoesNotAnswerIsAskedAgain) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "visible");
    updater.record = kOffer;
    page.scripts.clear();
    page.held.clear();
    page.holdAnswers = true;
    std::size_t installs = updater.installs;
    // The page is stuck: the tick that comes while the question waits asks
    // nothing more; the question's time-out is no answer, which is not
    // "idle", and the next tick asks again.
    flow.installWhenIdle(quiet);
    clock.advance(UpdateFlow::kInstallTick);
    EXPECT_EQ(page.held.size(), 1u);
    EXPECT_EQ(updater.installs, installs);
    EXPECT_EQ(page.phases(), quiet ? Phases{} : Phases{"waiting"});
    clock.advance(UpdateFlow::kInstallTick);
    ASSERT_EQ(page.held.size(), 2u);
    // The first question's late "idle" starts nothing; an answer in time does.
    page.held[0](false);
    EXPECT_EQ(updater.installs, installs);
    page.held[1](false);
    EXPECT_EQ(updater.installs, installs + 1);
    finishInstall(true);
  }
}

TEST_F(InstallWhenIdleTest, AnUnresponsiveWebProcessIsNotIdleButAnEndedOneIs) {
  // WebKit calls the web process unresponsive while it is asked, and for a
  // while after: nothing is installed, however long it lasts.
  page.holdAnswers = true;
  flow.installWhenIdle(false);
  ASSERT_EQ(page.held.size(), 1u);
  page.events->webProcessUnresponsive();
  page.responsive = false;
  clock.advance(60);
  EXPECT_EQ(updater.installs, 0);
  EXPECT_EQ(page.held.size(), 1u) << "an unresponsive web process is not asked";
  EXPECT_EQ(page.phases(), Phases{"waiting"});

  // It answers again, and says "busy": still nothing.
  page.responsive = true;
  clock.advance(UpdateFlow::kInstallTick);
  ASSERT_EQ(page.held.size(), 2u);
  page.held[1](true);
  EXPECT_EQ(updater.installs, 0);

  // The web process ends while a question waits: its work is gone with it,
  // and the installation goes ahead.
  clock.advance(UpdateFlow::kInstallTick);
  ASSERT_EQ(page.held.size(), 3u);
  page.events->webProcessTerminated(true, [] {});
  EXPECT_EQ(updater.installs, 1);
}

TEST_F(InstallWhenIdleTest, AQuietInstallationWaitsWhileARecordingStartsOrRuns) {
  enum class Recording { Starting, Running, Ended } recording = Recording::Starting;
  flow.recordingActive = [&] { return recording != Recording::Ended; };

  // The window closes while a recording is starting: nothing is asked or installed.
  page.visible = false;
  page.events->windowWillClose();
  EXPECT_TRUE(flow.waitingToInstall());
  EXPECT_TRUE(page.scripts.empty());
  recording = Recording::Running;
  clock.advance(60);
  EXPECT_EQ(updater.installs, 0);
  // Once it has ended, the next tick installs.
  recording = Recording::Ended;
  clock.advance(UpdateFlow::kInstallTick);
  EXPECT_EQ(updater.installs, 1);
  finishInstall(true);
  EXPECT_TRUE(page.phases().empty());

  // An update that becomes ready while the window is hidden waits the same
  // way, also for a recording that starts while the page is being asked.
  updater.record = UpdateOffer{"1.6", 16, ""};
  page.holdAnswers = true;
  flow.installWhenIdle(true);
  ASSERT_EQ(page.held.size(), 1u);
  recording = Recording::Starting;
  page.held[0](false);
  EXPECT_EQ(updater.installs, 1);
  clock.advance(30);
  EXPECT_EQ(updater.installs, 1);
  recording = Recording::Ended;
  clock.advance(UpdateFlow::kInstallTick);
  ASSERT_EQ(page.held.size(), 2u);
  page.held[1](false);
  EXPECT_EQ(updater.installs, 2);
}

TEST_F(InstallWhenIdleTest, ClosingTheWindowHidesItAndInstallsQuietly) {
  page.uri = "http://127.0.0.1:8123/#/vault";
  page.visible = false;  // the window hides itself before it tells
  page.events->windowWillClose();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/vault");
  EXPECT_EQ(updater.installs, 1);
  finishInstall(true, false);  // a restart that failed loads all the same
  EXPECT_EQ(page.uriLoads, std::vector<std::string>{"http://127.0.0.1:8123/#/vault"});
  EXPECT_FALSE(flow.pendingDone()) << "nobody saw it: no \"done\" later";
  EXPECT_TRUE(page.phases().empty());

  // Without a ready update, closing only remembers the route.
  page.uri = "http://127.0.0.1:8123/#/other";
  page.events->windowWillClose();
  EXPECT_EQ(defaults.string(MainWindowController::kLastRouteKey), "#/other");
  EXPECT_EQ(updater.installs, 1);
  EXPECT_FALSE(flow.waitingToInstall());
}

// Only an installation that nobody saw (quiet, and the window still hidden
// when it ends) is told by a notification; a shown window says "done".
TEST_F(InstallWhenIdleTest, AnUpdateInstalledBehindAHiddenWindowIsToldByANotification) {
  const Notice installed{"update-installed", "Quorvel has been updated",
                         "Version 1.5 is installed.", "open-vault"};
  struct Case {
    bool quiet;
    bool shownAtTheEnd;
    bool ok;
    bool told;
  };
  for (auto c : {Case{true, false, true, true}, Case{true, true, true, false},
                 Case{false, true, true, false}, Case{true, false, false, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "quiet " << c.quiet << ", shown " << c.shownAtTheEnd << ", ok " << c.ok);
    notifier.notices.clear();
    updater.runningVersion = "1.4";
    updater.record = kOffer;
    page.visible = !c.quiet;
    flow.installWhenIdle(c.quiet);
    ASSERT_EQ(updater.installs, 1);
    updater.installs = 0;
    page.visible = c.shownAtTheEnd;
    finishInstall(c.ok);
    EXPECT_EQ(notifier.notices, c.told ? std::vector<Notice>{installed} : std::vector<Notice>{});
  }
}

TEST_F(InstallWhenIdleTest, ARouteThatMakesNoAddressLeavesThePageAlone) {
  defaults.set(MainWindowController::kLastRouteKey, "#/a b");
  page.uri = "about:blank";  // nothing to remember
  flow.installWhenIdle(false);
  finishInstall(true);
  EXPECT_TRUE(page.uriLoads.empty());
}

TEST(BannerTest, NothingReachesThePageBeforeItsFirstServerPage) {
  test::WindowWorld world;
  MainWindowController controller{world.view, world.services()};
  UpdateBanner verify{UpdatePhase::verify};
  controller.banner(verify);
  world.view.uri = "about:blank";
  world.view.events->didFinishLoad();
  controller.banner(verify);
  EXPECT_EQ(
      std::count_if(world.view.scripts.begin(), world.view.scripts.end(),
                    [](const std::string& s) { return s.find("__qvBanner") != std::string::npos; }),
      0);
  world.view.uri = "http://127.0.0.1:8123/";
  world.view.events->didFinishLoad();
  controller.banner(verify);
  EXPECT_EQ(world.view.scripts.back(),
            "window.__qvBanner && window.__qvBanner({\"phase\":\"verify\"})");
}

// The page's banner takes exactly the members a state has.
TEST(BannerTest, EachStateWritesOnlyItsOwnMembers) {
  struct Case {
    UpdateBanner state;
    Json expected;
  };
  const Case cases[] = {
      {{UpdatePhase::download, 0.25, kOffer, std::nullopt, std::nullopt},
       {{"phase", "download"}, {"fraction", 0.25}, {"version", "1.5"}, {"build", 15}, {"notes", "Faster"}}},
      {{UpdatePhase::waiting, 0.0, std::nullopt, std::nullopt, std::nullopt}, {{"phase", "waiting"}, {"fraction", 0}}},
      {{UpdatePhase::install, 0.3, kOffer, std::nullopt, std::nullopt},
       {{"phase", "install"}, {"fraction", 0.3}, {"version", "1.5"}, {"build", 15}, {"notes", "Faster"}}},
      {{UpdatePhase::done, std::nullopt, std::nullopt, "1.5", std::nullopt}, {{"phase", "done"}, {"version", "1.5"}}},
      {{UpdatePhase::failed, 0.0, std::nullopt, "1.6", "no"},
       {{"phase", "failed"}, {"fraction", 0}, {"version", "1.6"}, {"error", "no"}}},
      {{UpdatePhase::ready, 0.0, kOffer, std::nullopt, "x"},
       {{"phase", "ready"}, {"fraction", 0}, {"version", "1.5"}, {"build", 15}, {"notes", "Faster"}, {"error", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(bannerState(c.state), c.expected) << c.expected.dump();
  // Broken UTF-8 from a feed still makes a valid script.
  EXPECT_EQ(bannerScript({UpdatePhase::failed, std::nullopt, std::nullopt, std::nullopt, "a\xff"}),
            "window.__qvBanner && window.__qvBanner({\"error\":\"a\xef\xbf\xbd\",\"phase\":\"failed\"})");
}

// What a finished server page shows: "done" once after an update installed
// after quit, otherwise a ready update that can go in.
TEST(PageBannerTest, FinishedServerPagesShowTheUpdateBanner) {
  FlowWorld world;
  auto finish = [&] {
    world.page.scripts.clear();
    world.page.events->didFinishLoad();
    std::vector<std::string> banners;
    for (const auto& s : world.page.scripts) {
      if (s.rfind("window.__qvBanner", 0) == 0) banners.push_back(s);
    }
    return banners;
  };
  world.page.uri = "http://127.0.0.1:8123/#/";

  world.updater.updatedFrom = "1.3";
  EXPECT_EQ(finish(), std::vector<std::string>{
                          "window.__qvBanner && window.__qvBanner({\"phase\":\"done\",\"version\":\"1.4\"})"});
  EXPECT_FALSE(world.updater.updatedFrom) << "taken once";
  EXPECT_TRUE(finish().empty());

  // The same version: the update did not take effect; nothing is shown.
  world.updater.updatedFrom = "1.4";
  EXPECT_TRUE(finish().empty());
  EXPECT_FALSE(world.updater.updatedFrom);

  // A ready update shows on every finished page, where it can go in.
  world.updater.record = kOffer;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(finish(), std::vector<std::string>{"window.__qvBanner && window.__qvBanner("
                                                 "{\"build\":15,\"fraction\":0.0,\"notes\":\"Faster\","
                                                 "\"phase\":\"ready\",\"version\":\"1.5\"}"
                                                 ")"});
  }
  world.updater.installable = false;
  EXPECT_TRUE(finish().empty());
}

// The first page's load replaces the placeholder's before that one ends; the
// web view then reports the placeholder's end with the new address. Taken
// for the first page, it used the "done" banner up on a page about to go.
TEST(PageBannerTest, APlaceholderReplacedBeforeItsEndIsNoPage) {
  FlowWorld world;
  world.updater.updatedFrom = "1.3";
  world.page.uri = "http://127.0.0.1:8123/#/";
  world.page.document = "about:blank";
  world.page.events->didFinishLoad();
  EXPECT_TRUE(world.page.banners().empty());
  EXPECT_TRUE(world.updater.updatedFrom) << "kept for the page";

  world.page.document = "http://127.0.0.1:8123/";  // before the page's own route
  world.page.events->didFinishLoad();
  EXPECT_EQ(world.page.banners(), (std::vector<Json>{{{"phase", "done"}, {"version", "1.4"}}}));
}

// A background check's download shows nowhere while it runs, but the first
// server page shows where it stands; a failure or a staged update ends that.
TEST(PageBannerTest, TheLastDownloadOrVerificationShowsOnlyOnTheFirstServerPage) {
  struct Case {
    std::function<void(UpdateEvents&)> events;
    std::optional<Json> shown;
  };
  const Case cases[] = {
      {[](UpdateEvents& e) { e.downloadProgressed(kOffer, 0.5); },
       Json{{"phase", "download"}, {"fraction", 0.5}, {"version", "1.5"}, {"build", 15}, {"notes", "Faster"}}},
      {[](UpdateEvents& e) {
         e.downloadProgressed(kOffer, 1);
         e.verificationStarted(kOffer);
       },
       Json{{"phase", "verify"}, {"fraction", 0}, {"version", "1.5"}, {"build", 15}, {"notes", "Faster"}}},
      {[](UpdateEvents& e) {
         e.downloadProgressed(kOffer, 0.5);
         e.checkFailed(kOffer, updateError(UpdateFailure::downloadFailed, "The download failed"));
       },
       std::nullopt},
      {[](UpdateEvents& e) {
         e.verificationStarted(kOffer);
         e.updateReady(kOffer);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    FlowWorld world;
    c.events(world.flow);
    world.page.uri = "about:blank";
    world.page.events->didFinishLoad();  // the placeholder counts for nothing
    EXPECT_TRUE(world.page.banners().empty());
    world.page.uri = "http://127.0.0.1:8123/";
    world.page.events->didFinishLoad();
    world.page.events->didFinishLoad();
    if (c.shown) {
      EXPECT_EQ(world.page.banners(), std::vector<Json>{*c.shown});
    } else {
      EXPECT_TRUE(world.page.banners().empty()) << world.page.banners()[0].dump();
    }
  }
}

// ---------------------------------------------------------------------------
// The application's side: callbacks, the menu command, quit.

struct AppDelegateUpdatesTest : ::testing::Test, test::WindowWorld {
  AppDelegateUpdatesTest() {
    env.vars.clear();  // the default port, 7777
    updater.on = true;
    delegate = std::make_unique<AppDelegate>(
        clock, platform, updater, server, dockIcon,
        [this]() -> MainWindowController& {
          if (!controller) controller = std::make_unique<MainWindowController>(page, services());
          return *controller;
        },
        "/b/Contents/bin/quorvel");
    delegate->willFinishLaunching(false);
    delegate->didFinishLaunching();
    clock.advance(0.4);
    runner.finish(true);  // the server runs; the first page loads
    page.uri = "http://127.0.0.1:7777/#/notes";
    page.events->didFinishLoad();
    page.scripts.clear();
    page.alerts.clear();
  }

  test::FakePlatform platform;
  PageView page;
  std::unique_ptr<MainWindowController> controller;
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateUpdatesTest, DownloadProgressShowsOnlyWhileTheMenuCheckRuns) {
  ASSERT_TRUE(updater.events);
  auto& events = *updater.events;
  events.downloadProgressed(kOffer, 0);
  events.verificationStarted(kOffer);
  events.checkFailed(kOffer, updateError(UpdateFailure::downloadFailed, "The download failed"));
  EXPECT_EQ(page.phases(), Phases{"failed"});
  EXPECT_EQ(page.banners()[0]["error"], "The download failed");

  page.scripts.clear();
  delegate->checkForUpdatesMenu();
  EXPECT_TRUE(delegate->updates().showDownload());
  events.downloadProgressed(kOffer, 0.5);
  events.verificationStarted(kOffer);
  events.updateReady(kOffer);  // ends the download's display
  EXPECT_FALSE(delegate->updates().showDownload());
  events.downloadProgressed(kOffer, 0);
  EXPECT_EQ(page.phases(), (Phases{"download", "verify", "ready"}));
  EXPECT_EQ(page.banners()[0]["fraction"], 0.5);
  EXPECT_EQ(page.banners()[0]["version"], "1.5");

  updater.answerCheck(UpdateResult::upToDate());
  EXPECT_FALSE(delegate->updates().showDownload());
}

TEST_F(AppDelegateUpdatesTest, AReadyUpdateShowsInAShownWindowAndInstallsQuietlyBehindAHiddenOne) {
  updater.record = kOffer;
  updater.events->updateReady(kOffer);
  EXPECT_EQ(page.phases(), Phases{"ready"});
  EXPECT_EQ(updater.installs, 0);

  page.visible = false;
  page.dirty = true;  // a quiet wait ignores nothing but this...
  updater.events->updateReady(kOffer);
  EXPECT_TRUE(delegate->updates().waitingToInstall());
  page.dirty = false;
  clock.advance(3);
  EXPECT_EQ(updater.installs, 1);
  EXPECT_EQ(page.phases(), Phases{"ready"}) << "...and says nothing";
}

TEST_F(AppDelegateUpdatesTest, UpdateNowInThePageStartsAVisibleWait) {
  updater.record = kOffer;
  page.dirty = true;
  delegate->main().bridge().receive(
      {Json{{"type", "update-install"}}, true, "http://127.0.0.1:7777/"});
  EXPECT_EQ(page.phases(), Phases{"waiting"});
}

TEST_F(AppDelegateUpdatesTest, TheMenuCommandAnswersEachResult) {
  struct Case {
    UpdateResult result;
    bool installable;
    std::string version;
    std::vector<std::string> alerts;
    Phases phases;
  };
  const Case cases[] = {
      {UpdateResult::upToDate(),
       true,
       "1.4.2",
       {"Quorvel is up to date | You have version 1.4.2, the newest. (sheet)"},
       {}},
      {UpdateResult::upToDate(),
       true,
       "",
       {"Quorvel is up to date | You have version , the newest. (sheet)"},
       {}},
      {UpdateResult::failed(
           updateError(UpdateFailure::serverDidntAnswer, "The update server didn't answer")),
       true,
       "1.4",
       {"Couldn't check for updates | The update server didn't answer (sheet)"},
       {}},
      {UpdateResult::ready(), true, "1.4", {}, {"ready"}},
      {UpdateResult::ready(),
       false,
       "1.4",
       {std::string("Quorvel can't update itself here | ") + UpdateFlow::kCantUpdateHereText +
        " (sheet)"},
       {}},
      {UpdateResult::cantInstall("1.5"),
       false,
       "1.4",
       {std::string("Quorvel can't update itself here | Version 1.5 is available. ") +
        UpdateFlow::kCantUpdateHereText + " (sheet)"},
       {}},
  };
  for (const auto& c : cases) {
    page.scripts.clear();
    page.alerts.clear();
    int presented = page.presented;
    updater.installable = c.installable;
    updater.runningVersion = c.version;
    delegate->checkForUpdatesMenu();
    ASSERT_EQ(updater.checks.size(), 1u);
    updater.answerCheck(c.result);
    EXPECT_EQ(page.alerts, c.alerts) << c.result.error.message << c.result.offeredVersion;
    EXPECT_EQ(page.phases(), c.phases) << c.result.error.message << c.result.offeredVersion;
    EXPECT_EQ(page.presented, presented + (c.phases.empty() ? 0 : 1))
        << "the window comes forward for \"ready\"";
  }
}

// A bundle of the package manager, whatever its feed and key say: no check
// at launch, on the hour or on activation, and the menu command (disabled,
// yet reachable over D-Bus) asks nothing and says where updates come from.
TEST(UpdateFlowTest, APackagedBundleNeverAsksTheFeed) {
  test::WindowWorld world;
  world.updater.on = true;
  world.updater.packaged = true;
  PageView page;
  MainWindowController controller(page, world.services());
  UpdateFlow flow{world.clock, world.updater, world.server,
                  [&]() -> MainWindowController& { return controller; }};
  flow.start();
  world.clock.advance(UpdateFlow::kFirstCheckDelay + 3 * UpdateFlow::kCheckInterval);
  flow.activated();
  flow.checkFromMenu();
  EXPECT_TRUE(world.updater.checks.empty());
  EXPECT_EQ(world.updater.events, nullptr);
  EXPECT_EQ(page.alerts, std::vector<std::string>{std::string(UpdateFlow::kPackageManagedTitle) + " | " +
                                                   UpdateFlow::kPackageManagedText + " (modal)"});
}

// The advice fits a Linux desktop: nothing about an Applications folder.
TEST(UpdateTextsTest, SayWhatToDoOnLinux) {
  for (std::string text : {UpdateFlow::kCantUpdateHereText, UpdateFlow::kInstallFailedText}) {
    EXPECT_EQ(text.find("Applications"), std::string::npos) << text;
    EXPECT_NE(text.find("package manager"), std::string::npos) << text;
    EXPECT_NE(text.find("folder you own"), std::string::npos) << text;
  }
}

// A burst of the menu command while its check runs: one check, one answer
// (the real one), not an "up to date" for each extra request.
TEST_F(AppDelegateUpdatesTest, TheMenuCommandAskedAgainWhileItsCheckRunsGivesOneRealAnswer) {
  for (int i = 0; i < 100; ++i) delegate->checkForUpdatesMenu();
  ASSERT_EQ(updater.checks.size(), 1u);
  updater.answerCheck(UpdateResult::failed(
      updateError(UpdateFailure::serverDidntAnswer, "The update server didn't answer")));
  EXPECT_EQ(page.alerts, std::vector<std::string>{"Couldn't check for updates | The update server didn't answer (sheet)"});
  delegate->checkForUpdatesMenu();  // a new request once answered
  EXPECT_EQ(updater.checks.size(), 1u);
}

// A copy that cannot replace itself hears of a newer build from the
// background checks once per run, and no "ready" banner after each load.
TEST_F(AppDelegateUpdatesTest, ACopyThatCannotUpdateItselfIsToldOnce) {
  updater.installable = false;
  clock.advance(UpdateFlow::kFirstCheckDelay);
  ASSERT_EQ(updater.checks.size(), 1u);
  updater.answerCheck(UpdateResult::cantInstall("1.5"));
  ASSERT_EQ(page.phases(), Phases{"failed"});
  EXPECT_EQ(page.banners()[0]["error"],
            std::string("Quorvel 1.5 is available, but this copy can't update itself here. ") +
                UpdateFlow::kCantUpdateHereText);
  clock.advance(UpdateFlow::kCheckInterval);
  ASSERT_EQ(updater.checks.size(), 1u);
  updater.answerCheck(UpdateResult::cantInstall("1.5"));
  EXPECT_EQ(page.phases(), Phases{"failed"});

  // Even with a record of an update about, a load does not offer it.
  updater.record = kOffer;
  page.events->didFinishLoad();
  EXPECT_EQ(page.phases(), Phases{"failed"});
  EXPECT_TRUE(page.alerts.empty());
}

// The user's language is for the program's own alerts and notifications;
// the banner's texts go to the page, which may match them: English.
TEST_F(AppDelegateUpdatesTest, AlertsAndNoticesAreTranslatedAndThePageGetsEnglish) {
  test::MarkedTranslation marked;
  updater.installable = false;
  clock.advance(UpdateFlow::kFirstCheckDelay);
  updater.answerCheck(UpdateResult::cantInstall("1.5"));
  ASSERT_EQ(page.banners().size(), 1u);
  EXPECT_EQ(page.banners()[0]["error"],
            std::string("Quorvel 1.5 is available, but this copy can't update itself here. ") +
                UpdateFlow::kCantUpdateHereText);

  delegate->checkForUpdatesMenu();
  updater.answerCheck(UpdateResult::cantInstall("1.5"));
  EXPECT_EQ(page.alerts, std::vector<std::string>{std::string("[Quorvel can't update itself here] | [Version 1.5 is "
                                                              "available.] [") +
                                                  UpdateFlow::kCantUpdateHereText + "] (sheet)"});
  page.alerts.clear();
  updater.runningVersion = "1.4";
  delegate->checkForUpdatesMenu();
  updater.answerCheck(UpdateResult::upToDate());
  EXPECT_EQ(page.alerts, std::vector<std::string>{"[Quorvel is up to date] | [You have version 1.4, the newest.] (sheet)"});
}

TEST(UpdatesOffTest, NothingIsScheduledOrHeardButUpdateNowIsWired) {
  test::WindowWorld world;
  test::FakePlatform platform;
  std::unique_ptr<MainWindowController> controller;
  AppDelegate off(
      world.clock, platform, world.updater, world.server, world.dockIcon,
      [&]() -> MainWindowController& {
        if (!controller)
          controller = std::make_unique<MainWindowController>(world.view, world.services());
        return *controller;
      },
      "/b/Contents/bin/quorvel");
  off.willFinishLaunching(false);
  off.didFinishLaunching();
  EXPECT_FALSE(world.updater.events);
  world.clock.advance(2 * UpdateFlow::kCheckInterval);
  EXPECT_TRUE(world.updater.checks.empty());
  // The page's "Update now" reaches the flow all the same.
  world.updater.record = kOffer;
  controller->requestInstall();
  EXPECT_EQ(world.updater.installs, 1);
}

}  // namespace
}  // namespace qv
