#include "app/update_flow.h"

#include "util/translate.h"

namespace qv {

UpdateFlow::UpdateFlow(Clock& clock, UpdateService& updater, Server& server, MainWindow main)
    : clock_(clock),
      updater_(updater),
      server_(server),
      main_(std::move(main)),
      lastCheck_(clock.now()) {}

UpdateFlow::~UpdateFlow() {
  if (listening_) updater_.setEvents(nullptr);
}

UpdateBanner UpdateFlow::about(UpdatePhase phase, double fraction,
                               const std::optional<std::string>& error) const {
  return {phase, fraction, updater_.announced(), std::nullopt, error};
}

// ---------------------------------------------------------------------------
// The schedule

void UpdateFlow::start() {
  if (!updater_.enabled()) return;
  updater_.setEvents(this);
  listening_ = true;
  clock_.after(kFirstCheckDelay, lifetime_.guard([this] { checkInBackground(); }));
  checkTimer_ = clock_.every(kCheckInterval, lifetime_.guard([this] { checkInBackground(); }));
}

void UpdateFlow::activated() {
  if (!updater_.enabled()) return;
  double now = clock_.now();
  if (now - lastCheck_ > kActivationCheckGap) {
    lastCheck_ = now;
    checkInBackground();
  }
}

void UpdateFlow::checkInBackground() {
  updater_.check(lifetime_.guard([this](UpdateResult result) { backgroundCheckAnswered(result); }));
}

void UpdateFlow::backgroundCheckAnswered(const UpdateResult& result) {
  // This copy cannot replace itself, so nothing was downloaded; the banner
  // says so once in this run rather than after every check (and a later
  // check tries again while no page is there to show it).
  if (result.kind != UpdateResult::Kind::cantInstall || toldCantInstall_ || !main_().pageShown())
    return;
  toldCantInstall_ = true;
  std::string what = result.offeredVersion.empty() ? "A new version of Quorvel"
                                                   : "Quorvel " + result.offeredVersion;
  main_().banner(
      {UpdatePhase::failed, 0.0, std::nullopt, result.offeredVersion,
       what + " is available, but this copy can't update itself here. " + kCantUpdateHereText});
}

// ---------------------------------------------------------------------------
// "Check for Updates…"

void UpdateFlow::checkFromMenu() {
  // The running check's answer is this request's answer too: one alert.
  if (menuCheckRuns_) return;
  if (updater_.packageManaged()) {
    main_().alert(tr(kPackageManagedTitle), tr(kPackageManagedText));
    return;
  }
  menuCheckRuns_ = true;
  showDownload_ = true;
  updater_.check(lifetime_.guard([this](UpdateResult result) {
    menuCheckRuns_ = false;
    showDownload_ = false;
    menuCheckAnswered(result);
  }));
}

void UpdateFlow::menuCheckAnswered(const UpdateResult& result) {
  auto& main = main_();
  switch (result.kind) {
    case UpdateResult::Kind::upToDate:
      main.alert(tr(kUpToDateTitle),
                 // TRANSLATORS: %s is the running version, e.g. "1.4.2".
                 fillText(tr("You have version %s, the newest."), {updater_.version()}));
      break;
    case UpdateResult::Kind::failed:
      main.alert(tr(kCheckFailedTitle), tr(result.error.message));
      break;
    case UpdateResult::Kind::ready:
      if (updater_.canInstall()) {
        main.show("");
        main.banner(about(UpdatePhase::ready));
      } else {
        main.alert(tr(kCantUpdateHereTitle), tr(kCantUpdateHereText));
      }
      break;
    case UpdateResult::Kind::cantInstall:
      toldCantInstall_ = true;
      main.alert(tr(kCantUpdateHereTitle),
                 std::string(result.offeredVersion.empty()
                                 ? tr("A new version is available.")
                                 // TRANSLATORS: %s is the version offered, e.g. "1.5.0".
                                 : fillText(tr("Version %s is available."), {result.offeredVersion})) +
                     " " + tr(kCantUpdateHereText));
      break;
  }
}

// ---------------------------------------------------------------------------
// The updater's events

void UpdateFlow::downloadProgressed(const UpdateOffer& offer, double fraction) {
  lastProgress_ = UpdateBanner{UpdatePhase::download, fraction, offer, std::nullopt, std::nullopt};
  // A background check downloads without a word; only the menu's shows it.
  if (showDownload_) main_().banner(*lastProgress_);
}

void UpdateFlow::verificationStarted(const UpdateOffer& offer) {
  lastProgress_ = UpdateBanner{UpdatePhase::verify, 0.0, offer, std::nullopt, std::nullopt};
  if (showDownload_) main_().banner(*lastProgress_);
}

void UpdateFlow::checkFailed(const UpdateOffer& offer, const Error& error) {
  lastProgress_.reset();
  // The banner tells the error in its words; its domain and code are the
  // log's.
  main_().banner({UpdatePhase::failed, 0.0, offer, std::nullopt, error.message});
}

void UpdateFlow::updateReady(const UpdateOffer& offer) {
  lastProgress_.reset();
  // The menu's check has nothing more to show while it downloads.
  showDownload_ = false;
  auto& main = main_();
  if (main.isShown()) {
    main.banner({UpdatePhase::ready, 0.0, offer, std::nullopt, std::nullopt});
  } else {
    installWhenIdle(true);
  }
}

// ---------------------------------------------------------------------------
// The window

void UpdateFlow::pageLoaded(bool firstPage) {
  auto& main = main_();
  // An update that was installed after the last quit: say so once. A stored
  // version equal to the running one means the update did not take effect.
  if (auto from = updater_.takeUpdatedFrom()) {
    if (*from != updater_.version()) pendingDone_ = true;
  }
  if (pendingDone_) {
    pendingDone_ = false;
    main.banner({UpdatePhase::done, std::nullopt, std::nullopt, updater_.version(), std::nullopt});
  } else if (updater_.ready() && updater_.canInstall()) {
    // Offered only where it can go in: "Update now" would only fail.
    main.banner(about(UpdatePhase::ready));
  } else if (firstPage && lastProgress_) {
    main.banner(*lastProgress_);
  }
}

void UpdateFlow::windowClosed() {
  if (updater_.ready()) installWhenIdle(true);
}

void UpdateFlow::installRequested() { installWhenIdle(false); }

// ---------------------------------------------------------------------------
// Installing when the page is idle

struct UpdateFlow::InstallWait {
  bool quiet;
  // "waiting" is said at most once per wait, whichever tick finds the page busy.
  bool waitingSent = false;
  // One question at a time: a tick while the page has not answered the last
  // one asks nothing more (each answers within the controller's time-out).
  bool asking = false;
};

void UpdateFlow::installWhenIdle(bool quiet) {
  if (installTimer_) return;  // the running wait keeps its own mode
  if (!updater_.ready()) return;
  auto wait = std::make_shared<InstallWait>(InstallWait{quiet});
  installWait_ = wait;
  installTimer_ = clock_.every(kInstallTick, lifetime_.guard([this, wait] { installTick(wait); }));
  installTick(wait);
}

void UpdateFlow::installTick(const std::shared_ptr<InstallWait>& wait) {
  if (!updater_.ready()) {  // installed or withdrawn meanwhile
    endInstallWait();
    return;
  }
  if (updater_.installing() || wait->asking) return;
  // Installing restarts the server: a quiet installation, which nobody asked
  // for just now, does not cut a recording off. It goes on once the
  // recording has ended, at the next tick.
  if (wait->quiet && recordingActive && recordingActive()) return;
  tasks_.spawn(probeAndInstall(wait));
}

void UpdateFlow::endInstallWait() {
  if (installTimer_) clock_.cancel(*installTimer_);
  installTimer_.reset();
  installWait_.reset();
}

Task<> UpdateFlow::probeAndInstall(std::shared_ptr<InstallWait> wait) {
  using PageAnswer = MainWindowController::PageAnswer;
  bool quiet = wait->quiet;
  wait->asking = true;
  PageAnswer answer = co_await main_().askPage(!quiet);
  wait->asking = false;
  // Reloading is what loses unsaved work: a page that gave no answer (slow,
  // or its web process unresponsive for a while) counts as busy and is asked
  // again at the next tick. Only a page that is gone has nothing to lose.
  bool busy = answer == PageAnswer::busy || answer == PageAnswer::none;
  // The wait may have ended while the page answered (the update was
  // withdrawn or installed meanwhile).
  if (installWait_ != wait) co_return;
  // A recording that started while the page answered holds a quiet
  // installation back as well.
  if (quiet && recordingActive && recordingActive()) co_return;
  auto& main = main_();
  if (busy) {
    if (!quiet && !wait->waitingSent) {
      wait->waitingSent = true;
      main.banner(about(UpdatePhase::waiting));
    }
    co_return;
  }
  endInstallWait();
  if (!quiet) main.banner(about(UpdatePhase::install, kInstallFraction));
  main.rememberRoute();
  updater_.installInPlace(lifetime_.guard([this, quiet](bool ok) { installed(ok, quiet); }));
}

void UpdateFlow::installed(bool ok, bool quiet) {
  if (!ok) {
    // Whatever went wrong, the user can do the same about it.
    main_().banner(about(UpdatePhase::failed, 0, std::string(kInstallFailedText)));
    return;
  }
  // The server still runs from the bundle that was swapped out: the new
  // bundle's launch script restarts it. The page loads once the script has
  // ended, whatever its status (a server that did not start fails the load).
  server_.run({"--restart", "--no-open"},
              lifetime_.guard([this, quiet](bool) { serverRestarted(quiet); }));
}

void UpdateFlow::serverRestarted(bool quiet) {
  auto& main = main_();
  main.loadRememberedRoute();
  // A quiet installation behind a hidden window shows no "done" in a page
  // that nobody sees: the desktop tells the news instead.
  pendingDone_ = quiet ? main.isShown() : true;
  if (!pendingDone_ && notifier) {
    notifier->notify({kInstalledNotice, tr(kInstalledTitle),
                      // TRANSLATORS: %s is the version now installed, e.g. "1.5.0".
                      fillText(tr("Version %s is installed."), {updater_.version()}), kInstalledAction});
  }
}

}  // namespace qv
