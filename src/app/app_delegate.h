#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_platform.h"
#include "dock/dock_icon.h"
#include "update/update_service.h"
#include "util/clock.h"
#include "util/lifetime.h"
#include "window/main_window_controller.h"

namespace qv {

// The application shell: single instance, links, update scheduling and the
// start of the quit path. Lives for the whole process, on the main thread.
class AppDelegate {
 public:
  using ControllerFactory = std::function<MainWindowController&()>;

  static constexpr double kLinkWait = 0.3;        // a duplicate waits this long for a link
  static constexpr double kExitAfterHandOff = 0.2;
  static constexpr double kFirstCheckDelay = 20;
  static constexpr double kCheckInterval = 3600;
  static constexpr double kActivationCheckGap = 900;
  static constexpr const char* kNewLoginRoute = "#/c/login?new=1";

  // The answers of "Check for Updates…".
  static constexpr const char* kUpToDateTitle = "Quorvel is up to date";
  static constexpr const char* kCheckFailedTitle = "Couldn't check for updates";
  static constexpr const char* kCantUpdateHereTitle = "Quorvel can't update itself here";
  static constexpr const char* kCantUpdateHereText =
      "Its folder is read-only or belongs to another user. Install the new version with your package manager, "
      "or move Quorvel to a folder you own and start it from there.";

  // `makeMain` creates the main window controller on first use.
  AppDelegate(Clock& clock, AppPlatform& platform, UpdateService& updater, DockIcon& dockIcon,
              ControllerFactory makeMain, std::string executablePath);

  // Start-up, in this order: willFinishLaunching, possibly handleURL (a
  // launch link), didFinishLaunching.
  void willFinishLaunching(bool anotherInstanceRuns);
  void handleURL(const std::optional<std::string>& link);
  void didFinishLaunching();

  // A duplicate received a link of its own.
  void forwardURL(const std::optional<std::string>& link);
  // The running instance received a duplicate's hand-over.
  void showNote(const std::string& link);
  // The user activated the application (its window became active).
  void didBecomeActive();
  // The user started the application again while it runs.
  bool shouldHandleReopen();
  // Routes a link by its host.
  void go(const std::string& link);
  // Quits and starts the application again a second later.
  void relaunch();
  // Starts or stops a screen recording through the recording controls, once
  // they are wired (until then: shows the window unchanged).
  void toggleRecording();
  // "Check for Updates…": a check whose download shows in the banner, then
  // an alert with the answer, or the window with the "ready" banner. Asked
  // for again while its check runs, it waits for that check's one answer.
  void checkForUpdatesMenu();
  void setRecordingToggle(std::function<void()> toggle) { recordingToggle_ = std::move(toggle); }

  // The normal quit path: everything that must happen before the process ends.
  void willTerminate();

  MainWindowController& main() { return makeMain_(); }
  // Whether the main window controller has been created.
  bool hasMain() const { return mainCreated_; }
  bool duplicate() const { return duplicate_; }
  bool openedByLink() const { return openedByLink_; }
  bool showDownload() const { return showDownload_; }

 private:
  void handOff(const std::optional<std::string>& link);
  void wireUpdates();
  void checkInBackground();
  void backgroundCheckAnswered(const UpdateResult& result);
  void checkAnswered(const UpdateResult& result);

  Clock& clock_;
  AppPlatform& platform_;
  UpdateService& updater_;
  DockIcon& dockIcon_;
  ControllerFactory makeMain_;
  std::string executablePath_;
  bool mainCreated_ = false;
  std::function<void()> recordingToggle_;

  bool openedByLink_ = false;
  bool duplicate_ = false;
  bool handedOff_ = false;
  double lastUpdateCheck_;
  std::optional<Clock::TimerId> updateTimer_;
  // A check started from the menu runs: its download and verification show
  // in the banner.
  bool showDownload_ = false;
  // A check asked for by the menu command has not answered yet.
  bool menuCheckRuns_ = false;
  // The user was told that this copy cannot install the offered update.
  bool toldCantInstall_ = false;
  Lifetime lifetime_;
};

}  // namespace qv
