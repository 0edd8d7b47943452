#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dock/tray_menu.h"
#include "recording/recorder.h"
#include "util/clock.h"
#include "util/defaults.h"
#include "util/lifetime.h"
#include "util/notifier.h"
#include "util/task.h"
#include "util/translate.h"

namespace qv {

// The time since a moment as the badge and the menu show it: "0:05",
// "59:59", from an hour on "1:00:00".
std::string clockText(double seconds);

// What the controls need from the desktop.
class RecordingHost {
 public:
  virtual ~RecordingHost() = default;
  // The capture elements that are not installed; empty when recording can work.
  virtual std::vector<std::string> missingCaptureElements() = 0;
  // Whether the screen can be captured in this session (an X11 display, or
  // the desktop's screen-cast portal).
  virtual bool screenCaptureAvailable() = 0;
  // Makes sure the server runs; `done` with true when it does.
  virtual void launchServer(std::function<void(bool)> done) = 0;
  // An alert with one default button, brought to the front.
  virtual void alert(const std::string& title, const std::string& text) = 0;
  virtual void showRoute(const std::string& route) = 0;
  // The badge next to the tray icon; none removes it.
  virtual void setBadge(const std::optional<std::string>& label) = 0;
  // The state the tray menu shows has changed.
  virtual void recordingStateChanged() = 0;
  // Whether one of the application's windows has the keyboard focus: the
  // user is looking at Quorvel.
  virtual bool focused() = 0;
  // A desktop notification.
  virtual void notify(const Notice& notice) = 0;
};

// Starting and stopping a screen recording from outside the page: the one
// toggle (tray menu, "record" links, the application action), the badge with
// the elapsed time, and the end of a recording. Main loop only.
class RecordingControls {
 public:
  using SessionFactory = std::function<std::unique_ptr<RecordingSession>()>;

  static constexpr const char* kAskedScreenAccess = "askedScreenAccess";
  static constexpr const char* kVideosRoute = "#/videos";
  static constexpr const char* kCouldNotStart = N_("Could not start recording");
  static constexpr const char* kStoppedEarly = N_("The recording stopped early");
  // The notification of a recording that has ended saved, and the
  // application action that activating it runs: the window at kVideosRoute.
  static constexpr const char* kEndedNotice = "recording-ended";
  static constexpr const char* kShowVideosAction = "show-videos";
  static constexpr const char* kSavedTitle = N_("Recording saved");
  static constexpr const char* kSavedText = N_("It is with your videos in Quorvel.");
  static constexpr const char* kCancelled = N_("Recording was cancelled");
  // The notification of a recording that is running where no tray shows it,
  // with its one button: kStopAction, whose target names the recording it
  // stops (recordingNotice()).
  static constexpr const char* kRunningNotice = "recording";
  static constexpr const char* kRunningTitle = N_("Quorvel is recording the screen");
  static constexpr const char* kRunningText = N_("Stop the recording here or from Quorvel's window.");
  static constexpr const char* kStopRecording = N_("Stop Recording");
  static constexpr const char* kStopAction = "stop-recording";
  static constexpr const char* kCancelTip = N_("Cancels the recording that is starting");
  // How long a start may wait for the launch script.
  static constexpr double kLaunchWait = 30;
  // How long a quit lets a start go on before it cancels it, and how long it
  // then waits for the cancelled start to end before it goes on regardless.
  static constexpr double kQuitStartWait = 5;
  static constexpr double kQuitCancelWait = 3;

  RecordingControls(Clock& clock, Defaults& defaults, RecordingHost& host,
                    SessionFactory makeSession);
  ~RecordingControls();

  // Starts a recording, stops the running one, or cancels the one that is
  // starting (the tray's "Starting…" item).
  void toggleRecording();
  // A recording has started and its recorder is held.
  bool recording() const { return recordStarted_.has_value() && recorder_ != nullptr; }
  // A recording is starting (the server's launch included), running or
  // being saved: the server must not go away now.
  bool startingOrRunning() const { return busy_ || recorder_ != nullptr; }
  // Stops the recording for a quit and calls `finished` once it has ended,
  // saved or not. A recording that is still starting is let start for
  // kQuitStartWait, then stopped, or cancelled when it has not started by
  // then; a start that still waits for the launch script or the desktop's
  // chooser is given up at once. `finished` runs at once when none starts or
  // runs, and never later than kQuitStartWait + kQuitCancelWait for a start.
  void stopForQuit(std::function<void()> finished);

  bool busy() const { return busy_; }
  std::optional<double> recordStarted() const { return recordStarted_; }
  RecordingSession* recorder() { return recorder_.get(); }

  // The time elapsed since `since` on this clock, as clockText() writes it.
  std::string clock(double since) const;

  // The notice of the running recording named `recording`: the desktop keeps
  // it until it is withdrawn, and its button stops that recording only.
  static Notice runningNotice(const std::string& recording);

  // The tray menu for the current state; `working` while a server restart
  // runs; `settings`, the program's checkable settings, in a section above
  // the quit.
  std::vector<TrayItem> trayMenu(bool working, std::vector<TrayItem> settings = {}) const;

 private:
  Task<> runStart(unsigned run);
  void cancelStart();
  void startEnded();
  void quitTimedOut();
  bool screenAccess();
  void recordingEnded(const RecordingEnd& end);
  void stopRunning();
  void releaseQuitWaiters();
  void paintBadge();

  Clock& clock_;
  Defaults& defaults_;
  RecordingHost& host_;
  SessionFactory makeSession_;
  std::unique_ptr<RecordingSession> recorder_;
  std::unique_ptr<RecordingSession> starting_;
  std::optional<double> recordStarted_;
  bool busy_ = false;
  bool cancelling_ = false;
  // Counts the starts: a launch that answers after its start was given up
  // finds another number here and does nothing.
  unsigned run_ = 0;
  std::optional<Clock::TimerId> badgeTimer_;
  std::optional<Clock::TimerId> quitTimer_;
  bool quitCancelled_ = false;
  std::vector<std::function<void()>> quitWaiters_;
  Lifetime lifetime_;
  TaskGroup tasks_;
};

}  // namespace qv
