#pragma once

#include <functional>

#include "app/app_delegate.h"
#include "util/task.h"

namespace qv {

// A screen recording as the quit flow sees it.
class ActiveRecording {
 public:
  virtual ~ActiveRecording() = default;
  // A recording has started and its recorder is held.
  virtual bool running() const = 0;
  // Ends the capture and finishes the recording on the server, then calls
  // `finished`, whether or not that succeeded.
  virtual void stop(std::function<void()> finished) = 0;
};

// The updater as the quit flow sees it.
class AfterQuitInstaller {
 public:
  virtual ~AfterQuitInstaller() = default;
  // An update is downloaded, verified and waits to be installed.
  virtual bool hasReadyUpdate() const = 0;
  // An installation is running now.
  virtual bool installing() const = 0;
  // Starts the installer that replaces the application once this process has
  // gone; its outcome is not looked at.
  virtual void installAfterQuit() = 0;
};

// What the quit flow needs from the desktop.
class QuitPlatform {
 public:
  virtual ~QuitPlatform() = default;
  // Shows the unsaved-changes alert (QuitFlow's texts, Cancel the default);
  // answers true when the user chose to quit anyway.
  virtual void askUnsavedChanges(std::function<void(bool quitAnyway)> answer) = 0;
  // Answers a termination request that was answered Later; true ends the
  // application, false keeps it running.
  virtual void replyToTerminate(bool terminate) = 0;
};

// Decides whether and when the application may end: every quit asks here
// first, and willTerminate() runs once the end is under way.
class QuitFlow {
 public:
  enum class Reply { Now, Later };

  static constexpr const char* kAlertMessage = "Quorvel has unsaved changes";
  static constexpr const char* kAlertText = "Save them (Ctrl+S) first, or quit and lose them.";
  static constexpr const char* kCancel = "Cancel";
  static constexpr const char* kQuitAnyway = "Quit Anyway";

  QuitFlow(AppDelegate& app, QuitPlatform& platform, ActiveRecording& recording,
           AfterQuitInstaller& installer);

  // A request to end the application. Later means the answer follows through
  // QuitPlatform::replyToTerminate.
  Reply shouldTerminate();
  // The end is under way: remembers the route and hands a ready update to
  // the after-quit installer. Runs once; a duplicate does nothing.
  void willTerminate();

  bool confirmedQuit() const { return confirmedQuit_; }

 private:
  Task<> confirm();

  AppDelegate& app_;
  QuitPlatform& platform_;
  ActiveRecording& recording_;
  AfterQuitInstaller& installer_;
  bool confirmedQuit_ = false;
  bool confirming_ = false;
  bool terminated_ = false;
  TaskGroup tasks_;  // last member: its tasks end before the fields they use
};

}  // namespace qv
