#include "app/app_delegate.h"

#include "util/log.h"
#include "util/url.h"
#include "util/utf8.h"

namespace qv {

AppDelegate::AppDelegate(Clock& clock, AppPlatform& platform, UpdateService& updater,
                         Server& server, DockIcon& dockIcon, ControllerFactory makeMain,
                         std::string executablePath)
    : clock_(clock),
      platform_(platform),
      dockIcon_(dockIcon),
      makeMain_([this, make = std::move(makeMain)]() -> MainWindowController& {
        auto& controller = make();
        if (!mainCreated_) {
          mainCreated_ = true;
          // The page's "Update now", its loads and the closed window reach
          // the update flow whether or not updates are configured.
          controller.setUpdateListener(&updates_);
        }
        return controller;
      }),
      executablePath_(std::move(executablePath)),
      updates_(clock, updater, server, [this]() -> MainWindowController& { return main(); }) {}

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

void AppDelegate::toggleRecording() {
  if (recordingToggle_) return recordingToggle_();
  main().show("");
}

void AppDelegate::didFinishLaunching(bool hidden) {
  if (duplicate_) return;
  // A launch link comes with the start itself (handleURL has already run),
  // so there is no later link to wait for: the plain show happens at once.
  if (hidden && !openedByLink_) {
    main().loadHidden();
  } else if (!openedByLink_) {
    main().show("");
  }
  // After the window, whose placeholder starts the web process, the longest
  // wait of a start; the window is realised later, with its icon.
  dockIcon_.restore();
  logStartStep("application icon set");
  updates_.start();
}

void AppDelegate::checkForUpdatesMenu() { updates_.checkFromMenu(); }

void AppDelegate::didBecomeActive() {
  if (duplicate_) return;
  updates_.activated();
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
