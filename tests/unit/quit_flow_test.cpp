#include "app/quit_flow.h"

#include <gtest/gtest.h>

#include "fakes.h"

namespace qv {
namespace {

// Records the order of what the quit flow does; the test answers the alert
// and finishes the recording when it likes.
struct QuitWorld : QuitPlatform, ActiveRecording {
  void askUnsavedChanges(std::function<void(bool)> answer) override {
    steps.push_back("alert");
    pendingAlert = std::move(answer);
  }
  void replyToTerminate(bool terminate) override { steps.push_back(terminate ? "yes" : "no"); }
  bool running() const override { return recording; }
  void stop(std::function<void()> finished) override {
    steps.push_back("stop recording");
    pendingStop = std::move(finished);
  }

  std::vector<std::string> steps;
  std::function<void(bool)> pendingAlert;
  std::function<void()> pendingStop;
  bool recording = false;
};

struct QuitFlowTest : ::testing::Test, test::WindowWorld, QuitWorld {
  QuitFlowTest() {
    env.vars.clear();  // the default port, 7777
    updater.onInstallAfterQuit = [this] { steps.push_back("install after quit"); };
  }
  void updateReady() { updater.record = UpdateOffer{"1.5", 15, "Faster"}; }

  // A first instance whose page has loaded at "#/videos".
  void startFirstInstance() {
    // The argument is false for a first instance and true for a duplicate, which the duplicate
    // test relies on.
    app.willFinishLaunching(false);
    app.didFinishLaunching();
    clock.advance(0.4);
    runner.finish(true);
    // The port must agree with the default that the cleared environment leaves in force, and the
    // part from the hash on is the route the tests later expect to be remembered.
    view.uri = "http://127.0.0.1:7777/#/videos";
    view.events->didFinishLoad();
  }
  // The page answers the unsaved-changes question.
  void pageAnswers(std::optional<bool> dirty) {
    ASSERT_TRUE(view.pendingBool);
    EXPECT_NE(view.scripts.back().find("dirty-flag"), std::string::npos);
    EXPECT_EQ(view.scripts.back().find("textarea"), std::string::npos);  // focus does not count
    // The slot is emptied before the callback runs, because a moved-from std::function has an
    // unspecified state and tests read the slot to see whether a new question was asked.
    auto answer = std::move(view.pendingBool);
    view.pendingBool = nullptr;
    answer(dirty);
  }
  // The platform's side: a Now answer, or a yes reply, ends the process.
  void request() {
    if (quit->shouldTerminate() == QuitFlow::Reply::Now) steps.push_back("now");
  }
  std::optional<std::string> remembered() const {
    return defaults.string(MainWindowController::kLastRouteKey);
  }

  test::FakePlatform platform;
  std::unique_ptr<MainWindowController> controller;
  AppDelegate app{clock,
                  platform,
                  updater,  // updates off
                  server,
                  dockIcon,
                  [this]() -> MainWindowController& {
                    // The controller is made on first demand, so a null pointer afterwards proves
                    // that the flow never needed a window.
                    if (!controller)
                      controller = std::make_unique<MainWindowController>(view, services());
                    return *controller;
                  },
                  "/b/Contents/bin/quorvel"};
  std::optional<QuitFlow> quit{std::in_place, app, *this, *this, updater};
};

TEST_F(QuitFlowTest, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<bool> dirty;  // none: the page gives no Boolean
    bool quitAnyway;
    bool recording;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"clean", false, false, false, {"yes"}},
      {"no Boolean answer", std::nullopt, false, false, {"yes"}},
      {"dirty, cancelled", true, false, false, {"alert", "no"}},
      {"dirty, quit anyway", true, true, false, {"alert", "yes"}},
      {"clean, recording", false, false, true, {"stop recording", "yes"}},
      {"dirty, quit anyway, recording", true, true, true, {"alert", "stop recording", "yes"}},
      {"dirty, cancelled, recording", true, false, true, {"alert", "no"}},
  };
  startFirstInstance();
  for (const auto& c : cases) {
    quit.emplace(app, *this, *this,
                 updater);  // confirmed once is confirmed for good: a fresh flow per row
    steps.clear();
    recording = c.recording;
    int presented = view.presented;
    request();
    EXPECT_TRUE(steps.empty()) << c.name << ": nothing happens before the page answers";
    pageAnswers(c.dirty);
    if (c.dirty.value_or(false)) {
      EXPECT_EQ(view.presented, presented + 1) << c.name << ": the window comes forward";
      pendingAlert(c.quitAnyway);
    }
    if (pendingStop) {
      EXPECT_EQ(steps.back(), "stop recording") << c.name << ": the reply waits for the recording";
      std::exchange(pendingStop, nullptr)();
    }
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(quit->confirmedQuit(), c.steps.back() == "yes") << c.name;
  }
}

TEST_F(QuitFlowTest, APageThatNeverAnswersDoesNotHoldTheQuitBack) {
  startFirstInstance();
  recording = true;
  request();
  ASSERT_TRUE(view.pendingBool);  // e.g. a script stuck in an endless loop
  // One tenth of a second before the limit nothing has happened; at the limit the silence is taken
  // as clean, so the recording is stopped without an alert.
  clock.advance(MainWindowController::kBusyAnswerTimeout - 0.1);
  EXPECT_TRUE(steps.empty());
  clock.advance(0.1);
  ASSERT_EQ(steps, std::vector<std::string>{"stop recording"});
  std::exchange(pendingStop, nullptr)();
  EXPECT_EQ(steps, (std::vector<std::string>{"stop recording", "yes"}));
  quit->willTerminate();
  EXPECT_EQ(remembered(), "#/videos");
}

TEST_F(QuitFlowTest, AQuitWhoseWebProcessIsGoneTakesTheSamePath) {
  // A log-out ends every process of the session at once, the web process
  // among them.
  startFirstInstance();
  recording = true;
  updateReady();
  view.events->webProcessTerminated(true, [] {});
  view.uri.reset();  // WebKit forgets the address of a page whose process is gone
  view.events->navigationChanged();
  request();
  ASSERT_EQ(steps, std::vector<std::string>{"stop recording"});
  std::exchange(pendingStop, nullptr)();
  quit->willTerminate();
  EXPECT_EQ(steps, (std::vector<std::string>{"stop recording", "yes", "install after quit"}));
  EXPECT_EQ(remembered(), "#/videos");
}

TEST_F(QuitFlowTest, OnceConfirmedEveryLaterRequestIsGrantedAtOnce) {
  startFirstInstance();
  request();
  pageAnswers(false);
  steps.clear();
  request();
  EXPECT_EQ(steps, std::vector<std::string>{"now"});
  // The page is not asked a second time, since new edits could not take back a quit already
  // confirmed.
  EXPECT_FALSE(view.pendingBool);
}

TEST_F(QuitFlowTest, ACancelledQuitAsksAgainNextTime) {
  startFirstInstance();
  request();
  pageAnswers(true);
  pendingAlert(false);
  EXPECT_FALSE(quit->confirmedQuit());
  // A cancelled quit leaves no confirmation behind, so the page is questioned afresh; pageAnswers
  // fails if no new question is pending.
  request();
  pageAnswers(true);
  pendingAlert(true);
  EXPECT_EQ(steps, (std::vector<std::string>{"alert", "no", "alert", "yes"}));
}

TEST_F(QuitFlowTest, ARequestDuringTheAlertJoinsIt) {
  startFirstInstance();
  request();
  pageAnswers(true);
  request();  // e.g. SIGTERM while the alert is up
  // The second request neither asks the page again nor gets "now", and one answer to the alert
  // yields a single reply for both.
  EXPECT_FALSE(view.pendingBool);
  pendingAlert(true);
  EXPECT_EQ(steps, (std::vector<std::string>{"alert", "yes"}));
}

TEST_F(QuitFlowTest, WillTerminateRemembersTheRouteThenHandsAReadyUpdateOverOnce) {
  struct Case {
    bool ready;
    bool installing;
    bool installs;
  };
  for (const auto& c :
       {Case{false, false, false}, Case{true, true, false}, Case{true, false, true}}) {
    defaults.remove(MainWindowController::kLastRouteKey);
    steps.clear();
    updater.record.reset();
    if (c.ready) updateReady();
    updater.installingNow = c.installing;
    QuitFlow flow{app, *this, *this, updater};
    if (!controller) startFirstInstance();
    flow.willTerminate();
    flow.willTerminate();
    EXPECT_EQ(remembered(), "#/videos");
    EXPECT_EQ(steps, c.installs ? std::vector<std::string>{"install after quit"}
                                : std::vector<std::string>{});
  }
}

TEST_F(QuitFlowTest, ADuplicateEndsAtOnceWithoutAnyStep) {
  updateReady();
  recording = true;
  app.willFinishLaunching(true);
  request();
  quit->willTerminate();
  EXPECT_EQ(steps, std::vector<std::string>{"now"});
  EXPECT_FALSE(controller);  // the page was never asked
  EXPECT_FALSE(remembered());
}

// With no page to ask, the reply comes within the request itself, yet through replyToTerminate,
// hence "yes" and not "now".
TEST_F(QuitFlowTest, QuitBeforeAnyWindowAsksNothing) {
  request();
  EXPECT_EQ(steps, std::vector<std::string>{"yes"});
  EXPECT_FALSE(controller);
}

}  // namespace
}  // namespace qv
