#include "app/app_delegate.h"

#include "util/url.h"

namespace qv {

AppDelegate::AppDelegate(Clock& clock, AppPlatform& platform, UpdateChecker& updater,
                         DockIcon& dockIcon, ControllerFactory makeMain, std::string executablePath)
    : clock_(clock),
      platform_(platform),
      updater_(updater),
      dockIcon_(dockIcon),
      makeMain_([this, make = std::move(makeMain)]() -> MainWindowController& {
        mainCreated_ = true;
        return make();
      }),
      executablePath_(std::move(executablePath)),
      lastUpdateCheck_(clock.now()) {}

void AppDelegate::willFinishLaunching(bool anotherInstanceRuns) {
  if (!anotherInstanceRuns) return;
  duplicate_ = true;
  clock_.after(kLinkWait, lifetime_.guard([this] { handOff(std::nullopt); }));
}

void AppDelegate::forwardURL(const std::optional<std::string>& link) { handOff(link); }

void AppDelegate::handOff(const std::optional<std::string>& link) {
  if (handedOff_) return;
  handedOff_ = true;
  // The hand-over carries UTF-8 text only; a link with other bytes would be
  // lost on the way, so they go over percent-encoded.
  platform_.postShow(escapeInvalidUtf8(link.value_or("")));
  clock_.after(kExitAfterHandOff, lifetime_.guard([this] { platform_.exitNow(0); }));
}

void AppDelegate::showNote(const std::string& link) {
  if (!link.empty()) {
    go(link);
  } else {
    main().show("");
  }
}

void AppDelegate::handleURL(const std::optional<std::string>& link) {
  openedByLink_ = true;
  go(link.value_or(""));
}

void AppDelegate::go(const std::string& link) {
  std::string host = hostOf(link);
  if (host == "new-login") {
    main().show(kNewLoginRoute);
  } else if (host == "record") {
    toggleRecording();
  } else {
    main().show("");
  }
}

void AppDelegate::toggleRecording() { main().show(""); }

void AppDelegate::didFinishLaunching() {
  if (duplicate_) return;
  dockIcon_.restore();
  clock_.after(kFirstShowDelay, lifetime_.guard([this] {
                 if (!openedByLink_) main().show("");
               }));
  // Creating the controller now lets the web process start while the delay
  // runs; the window itself appears with the first show.
  main();
  if (!updater_.enabled()) return;
  clock_.after(kFirstCheckDelay, lifetime_.guard([this] { updater_.check(); }));
  updateTimer_ = clock_.every(kCheckInterval, lifetime_.guard([this] { updater_.check(); }));
}

void AppDelegate::didBecomeActive() {
  if (duplicate_ || !updater_.enabled()) return;
  double now = clock_.now();
  if (now - lastUpdateCheck_ > kActivationCheckGap) {
    lastUpdateCheck_ = now;
    updater_.check();
  }
}

bool AppDelegate::shouldHandleReopen() {
  main().show("");
  return false;
}

void AppDelegate::relaunch() {
  // The shell outlives this process: it waits for the quit to finish, then
  // starts the bundle's executable, whose path it gets as $0.
  platform_.spawnDetached({"/bin/sh", "-c", "sleep 1; exec \"$0\"", executablePath_});
  platform_.terminate();
}

void AppDelegate::willTerminate() {
  if (duplicate_) return;
  if (mainCreated_) main().rememberRoute();
}

}  // namespace qv
