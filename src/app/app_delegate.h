#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_platform.h"
#include "app/update_flow.h"
#include "dock/dock_icon.h"
#include "update/update_service.h"
#include "util/clock.h"
#include "util/lifetime.h"
#include "window/main_window_controller.h"

namespace qv {

// The application shell: single instance, links, the start of the quit path,
// and the way into the update experience (`UpdateFlow`). Lives for the whole
// process, on the main thread.
class AppDelegate {
 public:
  using ControllerFactory = std::function<MainWindowController&()>;

  static constexpr double kLinkWait = 0.3;        // a duplicate waits this long for a link
  static constexpr double kExitAfterHandOff = 0.2;
  static constexpr const char* kNewLoginRoute = "#/c/login?new=1";

  // `makeMain` creates the main window controller on first use.
  AppDelegate(Clock& clock, AppPlatform& platform, UpdateService& updater, Server& server,
              DockIcon& dockIcon, ControllerFactory makeMain, std::string executablePath);

  // Start-up, in this order: willFinishLaunching, possibly handleURL (a
  // launch link), didFinishLaunching.
  void willFinishLaunching(bool anotherInstanceRuns);
  void handleURL(const std::optional<std::string>& link);
  // `hidden`: a start at login, which loads the page behind a window that
  // stays hidden (the tray or the next launch brings it).
  void didFinishLaunching(bool hidden = false);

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
  // "Check for Updates…" (see UpdateFlow::checkFromMenu).
  void checkForUpdatesMenu();
  void setRecordingToggle(std::function<void()> toggle) { recordingToggle_ = std::move(toggle); }

  // The normal quit path: everything that must happen before the process ends.
  void willTerminate();

  MainWindowController& main() { return makeMain_(); }
  // Whether the main window controller has been created.
  bool hasMain() const { return mainCreated_; }
  bool duplicate() const { return duplicate_; }
  bool openedByLink() const { return openedByLink_; }
  UpdateFlow& updates() { return updates_; }

 private:
  void handOff(const std::optional<std::string>& link);

  Clock& clock_;
  AppPlatform& platform_;
  DockIcon& dockIcon_;
  ControllerFactory makeMain_;
  std::string executablePath_;
  bool mainCreated_ = false;
  std::function<void()> recordingToggle_;

  bool openedByLink_ = false;
  bool duplicate_ = false;
  bool handedOff_ = false;
  UpdateFlow updates_;
  Lifetime lifetime_;
};

}  // namespace qv
