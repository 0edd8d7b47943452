#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/server.h"
#include "update/update_service.h"
#include "util/clock.h"
#include "util/lifetime.h"
#include "util/notifier.h"
#include "util/task.h"
#include "window/main_window_controller.h"
#include "util/translate.h"

namespace qv {

// The update experience, all of it: when checks run, what "Check for
// Updates…" answers, which banner the page shows for each event of the
// updater, and installing a ready update once the page is idle. The updater
// does the work and tells what happened through its events; the window draws
// the banners and answers questions about its page. Main thread only.
class UpdateFlow : public UpdateEvents, public WindowUpdateListener {
 public:
  using MainWindow = std::function<MainWindowController&()>;

  static constexpr double kFirstCheckDelay = 20;
  static constexpr double kCheckInterval = 3600;
  static constexpr double kActivationCheckGap = 900;
  static constexpr double kInstallTick = 3;
  static constexpr double kInstallFraction = 0.3;

  // The answers of "Check for Updates…".
  static constexpr const char* kUpToDateTitle = N_("Quorvel is up to date");
  static constexpr const char* kCheckFailedTitle = N_("Couldn't check for updates");
  static constexpr const char* kCantUpdateHereTitle = N_("Quorvel can't update itself here");
  static constexpr const char* kCantUpdateHereText =
      N_("Its folder is read-only or belongs to another user. Install the new version with your package manager, "
      "or move Quorvel to a folder you own and start it from there.");
  // The menu command of a bundle that the package manager updates (its
  // action is disabled; this answers a call that arrives all the same).
  static constexpr const char* kPackageManagedTitle = N_("Updates come from your package manager");
  static constexpr const char* kPackageManagedText =
      N_("This copy of Quorvel was installed by your package manager, which also installs its updates.");
  // The notification of an update installed while the window was hidden;
  // activating it shows the window.
  static constexpr const char* kInstalledNotice = "update-installed";
  static constexpr const char* kInstalledTitle = N_("Quorvel has been updated");
  static constexpr const char* kInstalledAction = "open-vault";
  // The banner of a failed installation in place.
  static constexpr const char* kInstallFailedText =
      "Quorvel can't update itself where it is. Move it to a folder you own, or install the new version with "
      "your package manager.";

  // `main` gives the main window controller, creating it on first use;
  // `server` is restarted from the new bundle after an installation in place.
  UpdateFlow(Clock& clock, UpdateService& updater, Server& server, MainWindow main);
  ~UpdateFlow() override;
  UpdateFlow(const UpdateFlow&) = delete;
  UpdateFlow& operator=(const UpdateFlow&) = delete;

  // At the end of the launch: when updates are configured, listens to the
  // updater and checks kFirstCheckDelay later, then every kCheckInterval.
  void start();
  // The user activated the application: a check when more than
  // kActivationCheckGap has passed since the last one this started.
  void activated();
  // "Check for Updates…": a check whose download shows in the banner, then
  // an alert with the answer, or the window with the "ready" banner. Asked
  // for again while its check runs, it waits for that check's one answer.
  // A bundle of the package manager asks nothing and says where updates
  // come from.
  void checkFromMenu();
  // Installs a ready update in place once the page says it holds no unsaved
  // work (or is gone), restarts the server from the new bundle, then reloads
  // the page at its route; a page that does
  // not answer is asked again at the next tick. A visible wait (quiet false) also
  // waits for open dialogs and focused text fields and says once that it
  // waits; a quiet one says nothing. Returns at once; a second call while a
  // wait runs changes nothing.
  void installWhenIdle(bool quiet);

  bool waitingToInstall() const { return installTimer_.has_value(); }
  // The next finished page says "done".
  bool pendingDone() const { return pendingDone_; }
  // A check started from the menu runs: its download and verification show
  // in the banner.
  bool showDownload() const { return showDownload_; }

  // Whether a screen recording is starting or running. A quiet installation
  // waits while it is: installing restarts the server that the recording
  // talks to. Unset: nothing records.
  std::function<bool()> recordingActive;
  // Where the news of a quiet installation behind a hidden window goes.
  // Null: nowhere.
  Notifier* notifier = nullptr;

  // WindowUpdateListener
  void pageLoaded(bool firstPage) override;
  void windowClosed() override;
  void installRequested() override;

  // UpdateEvents
  void downloadProgressed(const UpdateOffer& offer, double fraction) override;
  void verificationStarted(const UpdateOffer& offer) override;
  void checkFailed(const UpdateOffer& offer, const Error& error) override;
  void updateReady(const UpdateOffer& offer) override;

 private:
  struct InstallWait;
  // A banner about the update announced last, as the updater knows it.
  UpdateBanner about(UpdatePhase phase, double fraction = 0,
                     const std::optional<std::string>& error = std::nullopt) const;
  void checkInBackground();
  void backgroundCheckAnswered(const UpdateResult& result);
  void menuCheckAnswered(const UpdateResult& result);
  void installTick(const std::shared_ptr<InstallWait>& wait);
  Task<> probeAndInstall(std::shared_ptr<InstallWait> wait);
  void endInstallWait();
  void installed(bool ok, bool quiet);
  void serverRestarted(bool quiet);

  Clock& clock_;
  UpdateService& updater_;
  Server& server_;
  MainWindow main_;
  bool listening_ = false;
  double lastCheck_;
  std::optional<Clock::TimerId> checkTimer_;
  bool showDownload_ = false;
  // A check asked for by the menu command has not answered yet.
  bool menuCheckRuns_ = false;
  // The user was told that this copy cannot install the offered update.
  bool toldCantInstall_ = false;
  // The last download or verification event: the first page that loads
  // shows it.
  std::optional<UpdateBanner> lastProgress_;
  bool pendingDone_ = false;
  // Present while an install-when-idle wait runs, with the wait it ticks.
  std::optional<Clock::TimerId> installTimer_;
  std::shared_ptr<InstallWait> installWait_;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last member: its tasks end before the fields they use
};

}  // namespace qv
