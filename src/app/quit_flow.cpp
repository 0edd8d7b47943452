#include "app/quit_flow.h"

namespace qv {

QuitFlow::QuitFlow(AppDelegate& app, QuitPlatform& platform, ActiveRecording& recording,
                   UpdateService& updater)
    : app_(app), platform_(platform), recording_(recording), updater_(updater) {}

QuitFlow::Reply QuitFlow::shouldTerminate() {
  if (app_.duplicate() || confirmedQuit_) return Reply::Now;
  // A request while one is being confirmed (a second Quit, a signal) joins
  // it: the one answer covers both, and no second alert stacks on the first.
  if (!confirming_) {
    confirming_ = true;
    tasks_.spawn(confirm());
  }
  return Reply::Later;
}

Task<> QuitFlow::confirm() {
  bool busy = false;
  if (app_.hasMain()) {
    // Only the unsaved-changes marker counts, not an open dialog or focus.
    busy = co_await app_.main().pageIsBusy(false);
  }
  if (busy) {
    app_.main().show("");
    bool quit =
        co_await awaitCallback<bool>([this](auto done) { platform_.askUnsavedChanges(done); });
    if (!quit) {
      confirming_ = false;
      platform_.replyToTerminate(false);
      co_return;
    }
  }
  if (recording_.running()) {
    co_await awaitCallback<bool>([this](auto done) { recording_.stop([done] { done(true); }); });
  }
  confirmedQuit_ = true;
  confirming_ = false;
  platform_.replyToTerminate(true);
}

void QuitFlow::willTerminate() {
  if (terminated_ || app_.duplicate()) return;
  terminated_ = true;
  app_.willTerminate();
  if (updater_.ready() && !updater_.installing()) updater_.installAfterQuit();
}

}  // namespace qv
