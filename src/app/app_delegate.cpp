#include "app/app_delegate.h"

#include "util/url.h"
#include "util/utf8.h"

namespace qv {

AppDelegate::AppDelegate(Clock& clock, AppPlatform& platform, UpdateService& updater,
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

void AppDelegate::toggleRecording() {
  if (recordingToggle_) return recordingToggle_();
  main().show("");
}

void AppDelegate::didFinishLaunching() {
  if (duplicate_) return;
  dockIcon_.restore();
  // A launch link comes with the start itself (handleURL has already run),
  // so there is no later link to wait for: the plain show happens at once.
  if (!openedByLink_) main().show("");
  main().onInstallRequest = lifetime_.guard([this] { main().installWhenIdle(false); });
  if (!updater_.enabled()) return;
  wireUpdates();
  clock_.after(kFirstCheckDelay, lifetime_.guard([this] { checkInBackground(); }));
  updateTimer_ = clock_.every(kCheckInterval, lifetime_.guard([this] { checkInBackground(); }));
}

void AppDelegate::checkInBackground() {
  updater_.check(lifetime_.guard([this](UpdateResult result) { backgroundCheckAnswered(result); }));
}

void AppDelegate::backgroundCheckAnswered(const UpdateResult& result) {
  // This copy cannot replace itself, so nothing was downloaded; the banner
  // says so once in this run rather than after every check (and a later
  // check tries again while no page is there to show it).
  if (result.kind != UpdateResult::Kind::cantInstall || toldCantInstall_ || !main().pageShown())
    return;
  toldCantInstall_ = true;
  std::string what =
      result.message.empty() ? "A new version of Quorvel" : "Quorvel " + result.message;
  main().banner({{"phase", "failed"},
                 {"fraction", 0},
                 {"version", result.message},
                 {"error", what + " is available, but this copy can't update itself here. " +
                               kCantUpdateHereText}});
}

void AppDelegate::wireUpdates() {
  updater_.setOnReady(lifetime_.guard([this](const nlohmann::json&) {
    if (main().isShown()) {
      main().banner(updater_.progress("ready"));
    } else {
      main().installWhenIdle(true);
    }
  }));
  updater_.setOnProgress(lifetime_.guard([this](const nlohmann::json& state) {
    std::string phase;
    if (auto it = state.find("phase"); it != state.end() && it->is_string())
      phase = it->get<std::string>();
    if ((phase == "download" || phase == "verify") && !showDownload_) return;
    if (phase == "ready") {
      // The "ready" banner comes from onReady, which knows whether the
      // window is shown.
      showDownload_ = false;
      return;
    }
    main().banner(state);
  }));
}

void AppDelegate::checkForUpdatesMenu() {
  // The running check's answer is this request's answer too: one alert.
  if (menuCheckRuns_) return;
  menuCheckRuns_ = true;
  showDownload_ = true;
  updater_.check(lifetime_.guard([this](UpdateResult result) {
    menuCheckRuns_ = false;
    showDownload_ = false;
    checkAnswered(result);
  }));
}

void AppDelegate::checkAnswered(const UpdateResult& result) {
  switch (result.kind) {
    case UpdateResult::Kind::upToDate:
      main().alert(kUpToDateTitle, "You have version " + updater_.version() + ", the newest.");
      break;
    case UpdateResult::Kind::failed:
      main().alert(kCheckFailedTitle, result.message);
      break;
    case UpdateResult::Kind::ready:
      if (updater_.canInstall()) {
        main().show("");
        main().banner(updater_.progress("ready"));
      } else {
        main().alert(kCantUpdateHereTitle, kCantUpdateHereText);
      }
      break;
    case UpdateResult::Kind::cantInstall:
      toldCantInstall_ = true;
      main().alert(kCantUpdateHereTitle,
                   (result.message.empty() ? "A new version" : "Version " + result.message) +
                       " is available. " + kCantUpdateHereText);
      break;
  }
}

void AppDelegate::didBecomeActive() {
  if (duplicate_ || !updater_.enabled()) return;
  double now = clock_.now();
  if (now - lastUpdateCheck_ > kActivationCheckGap) {
    lastUpdateCheck_ = now;
    checkInBackground();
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
