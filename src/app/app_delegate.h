#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_platform.h"
#include "dock/dock_icon.h"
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

  // `makeMain` creates the main window controller on first use.
  AppDelegate(Clock& clock, AppPlatform& platform, UpdateChecker& updater, DockIcon& dockIcon,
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
  // Starts the recording flow (until it exists: shows the window unchanged).
  void toggleRecording();

  // The normal quit path: everything that must happen before the process ends.
  void willTerminate();

  MainWindowController& main() { return makeMain_(); }
  bool duplicate() const { return duplicate_; }
  bool openedByLink() const { return openedByLink_; }

 private:
  void handOff(const std::optional<std::string>& link);

  Clock& clock_;
  AppPlatform& platform_;
  UpdateChecker& updater_;
  DockIcon& dockIcon_;
  ControllerFactory makeMain_;
  std::string executablePath_;
  bool mainCreated_ = false;

  bool openedByLink_ = false;
  bool duplicate_ = false;
  bool handedOff_ = false;
  double lastUpdateCheck_;
  std::optional<Clock::TimerId> updateTimer_;
  Lifetime lifetime_;
};

}  // namespace qv
