#include "recording/recording_controls.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "recording_fakes.h"
#include "translation_fakes.h"

namespace qv {
namespace {

using namespace qv::test;

// Takes its answers from the public fields a test sets beforehand, and keeps what the controls
// told it in the others.
class FakeHost : public RecordingHost {
 public:
  std::vector<std::string> missingCaptureElements() override { return missing; }
  bool screenCaptureAvailable() override { return x11; }
  void launchServer(std::function<void(bool)> done) override {
    // Kept rather than called, which holds the controls in their starting state until the test
    // answers. Callbacks pile up over several recordings, so a test either clears the list or
    // answers the next index.
    launches.push_back(std::move(done));
  }
  void alert(const std::string& title, const std::string& text) override {
    alerts.push_back({title, text});
  }
  void showRoute(const std::string& route) override { routes.push_back(route); }
  void setBadge(const std::optional<std::string>& label) override { badge = label; }
  void recordingStateChanged() override { ++changes; }
  bool focused() override { return focus; }
  void notify(const Notice& notice) override { notices.push_back(notice); }

  std::vector<std::string> missing;
  // Answers screenCaptureAvailable. The alert for false names X11 or Wayland, so false means a
  // session with neither, not just one without X11.
  bool x11 = true;
  std::vector<std::function<void(bool)>> launches;
  std::vector<std::pair<std::string, std::string>> alerts;
  std::vector<std::string> routes;
  // Empty while no badge is shown; the controls clear it by setting nullopt.
  std::optional<std::string> badge;
  int changes = 0;
  // False unless a test sets it, so by default the end of a saved recording is told as a notice
  // and not as an alert.
  bool focus = false;
  std::vector<Notice> notices;
};

// A finish the server refused.
const Error kNotFound{"Quorvel", 404, "no such recording"};

class FakeSession : public RecordingSession {
 public:
  void start(std::function<void(Status)> done) override { startDone = std::move(done); }
  void stop() override { ++stops; }
  void cancel() override { ++cancels; }
  double started() const override { return startedAt; }
  void setOnStop(std::function<void(RecordingEnd)> fn) override { onStop = std::move(fn); }

  std::function<void(Status)> startDone;
  std::function<void(RecordingEnd)> onStop;
  double startedAt = 0;
  int stops = 0;
  int cancels = 0;
};

class RecordingControlsTest : public ::testing::Test {
 protected:
  // The factory hands ownership to the controls and keeps a bare pointer in last. Once a recording
  // has ended or failed to start, recorder() is empty, so last must not be used again before the
  // factory has made another session.
  RecordingControlsTest()
      : controls(clock, defaults, host, [this] {
          auto session = std::make_unique<FakeSession>();
          session->startedAt = clock.now();
          last = session.get();
          ++made;
          return session;
        }) {}

  // Index 4 is the recording item, after three entries and a separator; StatesAndTheirTrayItems
  // pins that layout.
  std::string recordingItem() const { return controls.trayMenu(false)[4].title; }

  void startRecording() {
    controls.toggleRecording();
    ASSERT_EQ(host.launches.size(), 1u);
    host.launches[0](true);
    ASSERT_TRUE(last && last->startDone);
    last->startDone({});
  }

  ManualClock clock;
  MemoryDefaults defaults;
  FakeHost host;
  FakeSession* last = nullptr;
  int made = 0;
  // Declared last because it is built from the clock, the defaults and the host, and its factory
  // writes last and made. Members are destroyed in reverse order, so it also goes before all of
  // them.
  RecordingControls controls;
};

// Seconds are cut off, not rounded: 5.99 gives 0:05. Hours appear from 3600 on, and minutes then
// take two digits: 3723 is 3600 + 2 * 60 + 3, so 1:02:03.
TEST(ClockTextTest, MinutesThenHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},     {5, "0:05"},       {5.99, "0:05"},    {65, "1:05"},       {754, "12:34"},
      {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}};
  for (auto [seconds, text] : cases) EXPECT_EQ(clockText(seconds), text) << seconds;
}

TEST_F(RecordingControlsTest, StatesAndTheirTrayItems) {
  auto menu = controls.trayMenu(false);
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0], (TrayItem{false, "Open Quorvel", "open-vault", true, "", std::nullopt}));
  EXPECT_EQ(menu[1], (TrayItem{false, "New Login", "new-login", true, "", std::nullopt}));
  EXPECT_EQ(menu[2], (TrayItem{false, "Open in Browser", "open-in-browser", true, "", std::nullopt}));
  EXPECT_TRUE(menu[3].separator);
  EXPECT_EQ(menu[4], (TrayItem{false, "Record Entire Screen", "toggle-recording", true, "", std::nullopt}));
  EXPECT_TRUE(menu[5].separator);
  EXPECT_EQ(menu[6], (TrayItem{false, "Restart Server", "restart-server", true,
                               "Picks up changes to Quorvel's code", std::nullopt}));
  EXPECT_TRUE(menu[7].separator);
  EXPECT_EQ(menu[8], (TrayItem{false, "Quit Quorvel", "quit", true, "", std::nullopt}));
  EXPECT_EQ(controls.trayMenu(true)[6],
            (TrayItem{false, "Working\u2026", "", false, "Picks up changes to Quorvel's code", std::nullopt}));
  // The program's settings come in a section of their own above the quit.
  TrayItem setting{false, "Open at Login", "open-at-login", true, "", true};
  auto withSettings = controls.trayMenu(false, {setting});
  ASSERT_EQ(withSettings.size(), 11u);
  EXPECT_TRUE(withSettings[7].separator);
  EXPECT_EQ(withSettings[8], setting);
  EXPECT_TRUE(withSettings[9].separator);
  EXPECT_EQ(withSettings[10].action, "quit");

  controls.toggleRecording();
  ASSERT_EQ(host.launches.size(), 1u);
  EXPECT_TRUE(controls.busy());
  // While it starts, the item cancels the start.
  EXPECT_EQ(controls.trayMenu(false)[4],
            (TrayItem{false, "Starting\u2026", "toggle-recording", true,
                      "Cancels the recording that is starting", std::nullopt}));
  host.launches[0](true);
  ASSERT_EQ(made, 1);
  last->startDone({});
  EXPECT_FALSE(controls.busy());
  EXPECT_EQ(host.badge, "\u25CF 0:00");
  EXPECT_EQ(controls.trayMenu(false)[4],
            (TrayItem{false, "Stop Recording (0:00)", "toggle-recording", true, "", std::nullopt}));

  int changes = host.changes;
  clock.advance(65);
  EXPECT_EQ(host.badge, "\u25CF 1:05");
  EXPECT_EQ(recordingItem(), "Stop Recording (1:05)");
  EXPECT_GE(host.changes - changes, 65);  // the tray is rebuilt every second

  controls.toggleRecording();
  EXPECT_EQ(last->stops, 1);
  EXPECT_EQ(controls.trayMenu(false)[4], (TrayItem{false, "Saving\u2026", "", false, "", std::nullopt}));
  controls.toggleRecording();  // ignored while saving
  EXPECT_EQ(last->stops, 1);

  last->onStop({});
  EXPECT_EQ(host.badge, std::nullopt);
  EXPECT_EQ(host.routes, std::vector<std::string>{"#/videos"});
  EXPECT_EQ(recordingItem(), "Record Entire Screen");
  EXPECT_FALSE(controls.recorder());
  clock.advance(5);
  EXPECT_EQ(host.badge, std::nullopt);  // the badge timer is gone
}

TEST_F(RecordingControlsTest, FailedFinishShowsWhyTheRecordingWasNotSaved) {
  startRecording();
  controls.toggleRecording();
  last->onStop({kNotFound, std::nullopt});
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].first, "The recording was not saved");
  EXPECT_EQ(host.alerts[0].second, "no such recording");
  EXPECT_TRUE(host.routes.empty());
  EXPECT_EQ(host.badge, std::nullopt);
  EXPECT_FALSE(controls.busy());
}

TEST_F(RecordingControlsTest, StartFailuresShowTheErrorWithTheHintForPermissionWords) {
  const std::pair<const char*, bool> cases[] = {
      {"The user declined capture", true},
      {"tcc refused", true},
      {"No PERMISSION to read the display", true},
      {"Could not open X display", false},
      {"no space left", false},
  };
  for (auto [message, hint] : cases) {
    host.alerts.clear();
    host.launches.clear();
    controls.toggleRecording();
    host.launches.at(0)(true);
    last->startDone(Error{"Quorvel", 500, message});
    EXPECT_FALSE(controls.busy());
    EXPECT_FALSE(controls.recorder());
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].first, "Could not start recording");
    std::string expected = message;
    if (hint) {
      expected +=
          "\n\nAllow Quorvel to record the screen in your desktop's privacy settings, then quit "
          "and reopen Quorvel.";
    }
    EXPECT_EQ(host.alerts[0].second, expected);
    EXPECT_EQ(recordingItem(), "Record Entire Screen");
  }
}

// In the user's language: the tray, the alerts and the notices, each text
// one message with its value in it; what the recorder says stays its own.
TEST_F(RecordingControlsTest, TheTrayAlertsAndNoticesAreTranslated) {
  MarkedTranslation marked;
  EXPECT_EQ(controls.trayMenu(false)[0], (TrayItem{false, "[Open Quorvel]", "open-vault", true, "", std::nullopt}));
  EXPECT_EQ(controls.trayMenu(true)[6],
            (TrayItem{false, "[Working\u2026]", "", false, "[Picks up changes to Quorvel's code]", std::nullopt}));
  controls.toggleRecording();
  host.launches.at(0)(true);
  last->startDone(Error{"Quorvel", 500, "The user declined capture"});
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0],
            (std::pair<std::string, std::string>{
                "[Could not start recording]",
                "The user declined capture\n\n[Allow Quorvel to record the screen in your desktop's privacy "
                "settings, then quit and reopen Quorvel.]"}));

  controls.toggleRecording();
  host.launches.at(1)(true);
  last->startDone({});
  clock.advance(65);
  EXPECT_EQ(recordingItem(), "[Stop Recording (1:05)]");
  Notice running = RecordingControls::runningNotice("r1");
  EXPECT_EQ(running.title, "[Quorvel is recording the screen]");
  ASSERT_EQ(running.buttons.size(), 1u);
  EXPECT_EQ(running.buttons[0].label, "[Stop Recording]");
}

// Declining in the desktop's chooser is the user's choice: a short alert,
// no hint, and the next toggle starts afresh.
TEST_F(RecordingControlsTest, ACancelledChooserSaysSoBrieflyAndTheAppGoesOn) {
  controls.toggleRecording();
  host.launches.at(0)(true);
  last->startDone(Recorder::cancelled());
  EXPECT_FALSE(controls.busy());
  EXPECT_FALSE(controls.recorder());
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].first, "Recording was cancelled");
  EXPECT_EQ(host.alerts[0].second, "Nothing was recorded.");
  EXPECT_EQ(recordingItem(), "Record Entire Screen");

  host.launches.clear();
  startRecording();
  EXPECT_TRUE(controls.recording());
}

// Only the recording's own cancel is one: the server's error of the same
// number, or the portal's refusal, is a failure that says why.
TEST_F(RecordingControlsTest, ACancelIsTheRecordingsOwnErrorNotAnyOfItsNumber) {
  for (const Error& error : {Error{"Quorvel", Recorder::kCancelled, "refused by the server"},
                             Error{domain::kScreenCast, 2, "refused by the portal"}}) {
    host.alerts.clear();
    host.launches.clear();
    controls.toggleRecording();
    host.launches.at(0)(true);
    last->startDone(error);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].first, "Could not start recording");
    EXPECT_EQ(host.alerts[0].second, error.message);
  }
}

TEST_F(RecordingControlsTest, NothingStartsWithoutServerCaptureElementsOrX11) {
  controls.toggleRecording();
  // A server that did not start leaves no session behind, and the controls add no alert of their
  // own.
  host.launches.at(0)(false);
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(controls.busy());
  EXPECT_TRUE(host.alerts.empty());

  host.launches.clear();
  // Missing elements are found before the server is launched, so the launches stay empty, and the
  // alert names them joined by a comma.
  host.missing = {"ximagesrc", "x264enc"};
  controls.toggleRecording();
  EXPECT_TRUE(host.launches.empty());
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_NE(host.alerts[0].second.find("ximagesrc, x264enc"), std::string::npos);

  host.missing.clear();
  host.x11 = false;
  for (int i = 0; i < 2; ++i) controls.toggleRecording();  // asked again each time
  EXPECT_TRUE(host.launches.empty());
  // One alert from the missing elements plus one for each of the two toggles. The stored
  // askedScreenAccess does not silence the second.
  ASSERT_EQ(host.alerts.size(), 3u);
  EXPECT_EQ(host.alerts[1].first, "Recording needs an X11 or Wayland session");
  EXPECT_EQ(host.alerts[2].first, "Recording needs an X11 or Wayland session");
  EXPECT_EQ(defaults.get("askedScreenAccess"), nlohmann::json(true));
  EXPECT_FALSE(controls.busy());
}

TEST_F(RecordingControlsTest, QuitWaitsForTheRunningRecordingToEnd) {
  int finished = 0;
  controls.stopForQuit([&] { ++finished; });
  EXPECT_EQ(finished, 1);  // nothing records: at once

  startRecording();
  ASSERT_TRUE(controls.recording());
  controls.stopForQuit([&] { ++finished; });
  controls.stopForQuit([&] { ++finished; });  // a second quit joins the same stop
  EXPECT_EQ(last->stops, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(controls.startingOrRunning());  // still saving
  last->onStop({Error{"Quorvel", 500, "The server refused"}, std::nullopt});
  EXPECT_EQ(finished, 3);
  EXPECT_FALSE(controls.recording());
  EXPECT_FALSE(controls.startingOrRunning());
}

// A quit while the recording starts waits for the start, then stops the
// recording and waits for that; a start that fails lets the quit go on. A
// start still waiting for the launch script is given up at once: nothing was
// opened, and the script may hang.
TEST_F(RecordingControlsTest, QuitDuringTheStartWaitsForItThenStops) {
  int finished = 0;
  controls.toggleRecording();
  host.launches.at(0)(true);
  ASSERT_TRUE(last);
  controls.stopForQuit([&] { ++finished; });
  EXPECT_TRUE(controls.startingOrRunning());
  EXPECT_EQ(finished, 0);
  clock.advance(RecordingControls::kQuitStartWait - 1);
  last->startDone({});
  EXPECT_EQ(last->stops, 2);  // the chooser's withdrawal, then the stop
  EXPECT_EQ(last->cancels, 0);
  EXPECT_EQ(controls.trayMenu(false)[4].title, "Saving\u2026");
  clock.advance(10);  // the start's bound is gone with it
  EXPECT_EQ(finished, 0);
  last->onStop({});
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(host.routes, std::vector<std::string>{"#/videos"});

  controls.toggleRecording();
  host.launches.at(1)(true);
  controls.stopForQuit([&] { ++finished; });
  // A start that fails drops its session; the quit goes on without a stop.
  last->startDone(Error{"Quorvel", 500, "no space"});
  EXPECT_EQ(finished, 2);
  EXPECT_FALSE(controls.startingOrRunning());

  int sessions = made;
  controls.toggleRecording();
  controls.stopForQuit([&] { ++finished; });
  EXPECT_EQ(finished, 3);
  EXPECT_FALSE(controls.startingOrRunning());
  host.launches.at(2)(true);  // the script's late answer starts nothing
  EXPECT_EQ(made, sessions);
  EXPECT_FALSE(controls.busy());
}

// A start that does not get there within kQuitStartWait is cancelled for the
// quit, and the quit waits kQuitCancelWait more at the most for its end.
TEST_F(RecordingControlsTest, AQuitCancelsAStartThatTakesTooLongAndGoesOnSoonAfter) {
  for (bool endsInTime : {true, false}) {
    SCOPED_TRACE(endsInTime ? "the cancelled start ends" : "it does not end");
    host.launches.clear();
    int finished = 0;
    controls.toggleRecording();
    host.launches.at(0)(true);
    FakeSession* session = last;
    controls.stopForQuit([&] { ++finished; });
    clock.advance(RecordingControls::kQuitStartWait - 0.1);
    EXPECT_EQ(session->cancels, 0);
    clock.advance(0.1);
    EXPECT_EQ(session->cancels, 1);
    EXPECT_EQ(finished, 0);
    if (endsInTime) {
      session->startDone(Recorder::cancelled());
      EXPECT_EQ(finished, 1);
      EXPECT_FALSE(controls.startingOrRunning());
    } else {
      clock.advance(RecordingControls::kQuitCancelWait - 0.1);
      EXPECT_EQ(finished, 0);
      clock.advance(0.1);
      EXPECT_EQ(finished, 1);
      session->startDone(Recorder::cancelled());
    }
    EXPECT_TRUE(host.alerts.empty());
    EXPECT_FALSE(controls.busy());
  }
}

// The "Starting…" item (the same toggle) cancels the start: while the launch
// script runs at once, later through the session, which ends its start after
// deleting what it opened. A cancel of Quorvel's own says nothing.
TEST_F(RecordingControlsTest, TheStartingItemCancelsTheStart) {
  controls.toggleRecording();
  controls.toggleRecording();
  EXPECT_FALSE(controls.busy());
  EXPECT_EQ(recordingItem(), "Record Entire Screen");
  host.launches.at(0)(true);
  EXPECT_EQ(made, 0);

  controls.toggleRecording();
  host.launches.at(1)(true);
  ASSERT_EQ(made, 1);
  controls.toggleRecording();
  EXPECT_EQ(last->cancels, 1);
  EXPECT_EQ(controls.trayMenu(false)[4], (TrayItem{false, "Cancelling\u2026", "", false, "", std::nullopt}));
  controls.toggleRecording();  // already cancelling
  EXPECT_EQ(last->cancels, 1);
  last->startDone(Recorder::cancelled());
  EXPECT_FALSE(controls.busy());
  EXPECT_EQ(recordingItem(), "Record Entire Screen");
  EXPECT_TRUE(host.alerts.empty());

  // The next toggle starts afresh.
  host.launches.clear();
  startRecording();
  EXPECT_TRUE(controls.recording());
}

// A launch script that never ends fails the start after kLaunchWait, said
// in an alert; its answer after that starts nothing.
TEST_F(RecordingControlsTest, AHungLaunchScriptFailsTheStartInThirtySeconds) {
  controls.toggleRecording();
  clock.advance(RecordingControls::kLaunchWait - 0.1);
  EXPECT_TRUE(controls.busy());
  clock.advance(0.1);
  EXPECT_FALSE(controls.busy());
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].first, "Could not start recording");
  EXPECT_EQ(host.alerts[0].second, "Quorvel's server did not start within 30 seconds.");
  host.launches.at(0)(true);
  EXPECT_EQ(made, 0);
}

// A quit while the desktop's chooser is open withdraws it rather than wait
// for an answer that may never come, and says nothing of the cancel.
TEST_F(RecordingControlsTest, AQuitWithdrawsTheChooserStillOpen) {
  int finished = 0;
  controls.toggleRecording();
  host.launches.at(0)(true);
  ASSERT_TRUE(last && last->startDone);
  controls.stopForQuit([&] { ++finished; });
  EXPECT_EQ(last->stops, 1);
  EXPECT_EQ(finished, 0);
  last->startDone(Recorder::cancelled());
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(host.alerts.empty());
  EXPECT_FALSE(controls.startingOrRunning());
}

// A recording that capture ended early is saved, shown, and explained; one
// whose finish then failed says both.
TEST_F(RecordingControlsTest, ARecordingThatStoppedEarlyIsShownWithWhy) {
  const std::string why = "The sound could not be recorded any more (Disconnected).";
  host.focus = true;
  startRecording();
  last->onStop({{}, why});
  EXPECT_EQ(host.routes, std::vector<std::string>{"#/videos"});
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0].first, "The recording stopped early");
  EXPECT_EQ(host.alerts[0].second, why + "\n\nWhat was recorded until then has been saved.");
  EXPECT_EQ(host.badge, std::nullopt);
  EXPECT_FALSE(controls.startingOrRunning());

  host.launches.clear();
  startRecording();
  last->onStop({kNotFound, why});
  ASSERT_EQ(host.alerts.size(), 2u);
  EXPECT_EQ(host.alerts[1].first, "The recording was not saved");
  EXPECT_EQ(host.alerts[1].second, "no such recording\n\nIt had stopped early: " + why);
  EXPECT_EQ(host.routes.size(), 1u);
}

// The end of a recording is told once: in the window (the videos, and the
// alert of one that stopped early) to a user who looks at Quorvel, and as a
// notification that opens the videos to one who is elsewhere. A finish that
// failed is always an alert.
TEST_F(RecordingControlsTest, TheEndIsToldInTheWindowOrAsANotificationOnce) {
  const std::string why = "The screen could not be recorded any more (Disconnected).";
  struct Case {
    bool focused;
    RecordingEnd end;
    std::vector<std::string> alerts;
    std::optional<Notice> notice;
  };
  const Case cases[] = {
      {true, {}, {}, std::nullopt},
      {false,
       {},
       {},
       Notice{"recording-ended", "Recording saved", "It is with your videos in Quorvel.",
              "show-videos"}},
      {true, {{}, why}, {"The recording stopped early"}, std::nullopt},
      {false,
       {{}, why},
       {},
       Notice{"recording-ended", "The recording stopped early",
              why + " What was recorded until then has been saved.", "show-videos"}},
      {false, {kNotFound, why}, {"The recording was not saved"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "focused " << c.focused << ", stopped early " << c.end.stoppedEarly.has_value()
                 << ", error " << (c.end.finished.ok() ? "none" : c.end.finished.error().message));
    host.launches.clear();
    host.alerts.clear();
    host.notices.clear();
    host.focus = c.focused;
    startRecording();
    last->onStop(c.end);
    std::vector<std::string> titles;
    for (const auto& alert : host.alerts) titles.push_back(alert.first);
    EXPECT_EQ(titles, c.alerts);
    EXPECT_EQ(host.notices, c.notice ? std::vector<Notice>{*c.notice} : std::vector<Notice>{});
  }
}

}  // namespace
}  // namespace qv
