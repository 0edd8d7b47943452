#pragma once

#include <functional>

#include "app/app_delegate.h"
#include "update/update_service.h"
#include "util/task.h"
#include "util/translate.h"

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

  static constexpr const char* kAlertMessage = N_("Quorvel has unsaved changes");
  static constexpr const char* kAlertText = N_("Save them (Ctrl+S) first, or quit and lose them.");
  static constexpr const char* kCancel = N_("Cancel");
  static constexpr const char* kQuitAnyway = N_("Quit Anyway");

  QuitFlow(AppDelegate& app, QuitPlatform& platform, ActiveRecording& recording,
           UpdateService& updater);

  // A request to end the application. Later means the answer follows through
  // QuitPlatform::replyToTerminate.
  Reply shouldTerminate();
  // The end is under way: remembers the route and hands a ready update to
  // the after-quit installer, whose outcome is not looked at. Runs once; a
  // duplicate does nothing.
  void willTerminate();

  bool confirmedQuit() const { return confirmedQuit_; }

 private:
  Task<> confirm();

  AppDelegate& app_;
  QuitPlatform& platform_;
  ActiveRecording& recording_;
  UpdateService& updater_;
  bool confirmedQuit_ = false;
  bool confirming_ = false;
  bool terminated_ = false;
  TaskGroup tasks_;  // last member: its tasks end before the fields they use
};

}  // namespace qv
