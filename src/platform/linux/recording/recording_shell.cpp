#include "platform/linux/recording/recording_shell.h"

#include <unistd.h>

#include "platform/linux/glib/glib_callback.h"
#include "platform/linux/window/alert.h"
#include "recording/recorder.h"
#include "util/translate.h"

namespace qv::gtk {
namespace {

// Stands for the recorder where the recording module cannot be loaded: a
// damaged installation, or one updated under the running program (the
// module on disk is of another build). The start fails and says so.
class UnavailableSession : public RecordingSession {
 public:
  UnavailableSession(MainLoopPoster& mainLoop, bool otherBuild) : mainLoop_(mainLoop), otherBuild_(otherBuild) {}
  void start(std::function<void(Status)> done) override {
    std::string text = otherBuild_ ? std::string(tr("Quorvel was updated. Restart it to record the screen."))
                                   // TRANSLATORS: %s is the file name of the recording module.
                                   : fillText(tr("The recorder is missing from this copy of Quorvel (%s). "
                                                 "Reinstall Quorvel to record."),
                                              {RecordingModule::kFileName});
    mainLoop_.post([done = std::move(done), text = std::move(text)] {
      done(Recorder::error(Recorder::kUnavailable, text));
    });
  }
  void stop() override {}
  void cancel() override {}
  double started() const override { return 0; }
  void setOnStop(std::function<void(RecordingEnd)>) override {}

 private:
  MainLoopPoster& mainLoop_;
  bool otherBuild_;
};

}  // namespace

RecordingShell::RecordingShell(Wiring wiring) : wiring_(std::move(wiring)) {
  controls_ = std::make_unique<RecordingControls>(
      wiring_.clock, wiring_.defaults, *this, [this]() -> std::unique_ptr<RecordingSession> {
        const RecordingModuleApi* recorder = wiring_.recorder.api();
        if (!recorder) {
          return std::make_unique<UnavailableSession>(wiring_.mainLoop, wiring_.recorder.otherBuild());
        }
        // The HTTP client's set-up (TLS library included), its thread and the
        // upload thread wait for the first recording: most runs never record.
        if (!uplink_) {
          uplink_ = recorder->makeRecordingUplink(
              wiring_.mainLoop, [server = &wiring_.server] { return server->base(); }, wiring_.defaults);
        }
        return uplink_->newSession(wiring_.clock);
      });
  // The restart item's "Working…" state belongs to the server commands,
  // which report it through their own action state once they exist.
  tray_ = std::make_unique<Tray>(
      G_APPLICATION(wiring_.app), wiring_.icon.iconFile(),
      [this] {
        return controls_->trayMenu(wiring_.working(),
                                   wiring_.settingItems ? wiring_.settingItems() : std::vector<TrayItem>{});
      },
      wiring_.trayItem, wiring_.trayMenuOpens);
  wiring_.icon.setOnIconFile(
      [tray = tray_.get()](const std::string& path) { tray->setIcon(path); });
  // The watch answers from the main loop, never while it is being built.
  hosts_ = std::make_unique<glib::TrayHostWatch>([this](bool) {
    if (wiring_.trayShown) wiring_.trayShown(trayShown());
    showStandIns();
  });
  if (wiring_.trayShown) wiring_.trayShown(false);
}

RecordingShell::~RecordingShell() {
  wiring_.icon.setOnIconFile(nullptr);
  hosts_.reset();
  if (notified_) wiring_.notifier.withdraw(RecordingControls::kRunningNotice);
  tray_.reset();
  controls_.reset();  // a running recording's capture ends here
  uplink_.reset();
}

// Without the module these say nothing is missing: the start then fails
// with the reason.
std::vector<std::string> RecordingShell::missingCaptureElements() {
  const RecordingModuleApi* recorder = wiring_.recorder.api();
  return recorder ? recorder->missingCaptureElements() : std::vector<std::string>{};
}

bool RecordingShell::screenCaptureAvailable() {
  const RecordingModuleApi* recorder = wiring_.recorder.api();
  return !recorder || recorder->screenCaptureAvailable();
}

void RecordingShell::launchServer(std::function<void(bool)> done) {
  wiring_.server.launch(std::move(done));
}

void RecordingShell::alert(const std::string& title, const std::string& text) {
  // The same alert as every other one of the application's, so that one of a
  // kind stays the rule here too.
  showAlert(wiring_.visibleWindow(), wiring_.app, {.title = title, .text = text});
}

void RecordingShell::showRoute(const std::string& route) {
  // The window comes forward for a user who looks at Quorvel. For one who
  // is elsewhere (the recording was stopped from the tray, the notification
  // or over D-Bus) a window brought up without the user's activation token
  // makes the desktop tell "Quorvel is ready" beside the recording's own
  // notice: the page moves to the route behind, and the notice brings it.
  wiring_.showRoute(route, focused());
}

void RecordingShell::setBadge(const std::optional<std::string>& label) {
  if (tray_) tray_->setLabel(label);
  badge_ = label;
  showStandIns();
}

void RecordingShell::showStandIns() {
  bool standIn = badge_ && hosts_ && !trayShown();
  if (wiring_.headerIndicator) wiring_.headerIndicator(standIn ? badge_ : std::nullopt);
  if (standIn && !notified_) {
    auto started = controls_->recordStarted();
    if (noticeRecording_.empty() || started != noticeStarted_) {
      noticeStarted_ = started;
      noticeRecording_ = std::to_string(::getpid()) + "-" + std::to_string(++recordings_);
    }
    // Sent once per recording: the desktop keeps it until it is withdrawn,
    // and its button works whether the window is shown or not. The button
    // names its recording: a click that comes late, after that recording
    // ended, starts no other one.
    wiring_.notifier.notify(RecordingControls::runningNotice(noticeRecording_));
    notified_ = true;
  } else if (!standIn && notified_) {
    wiring_.notifier.withdraw(RecordingControls::kRunningNotice);
    notified_ = false;
  }
}

void RecordingShell::stopRecording(const std::string& recording) {
  if (recording.empty() || recording != noticeRecording_ || !controls_->recording() ||
      controls_->recordStarted() != noticeStarted_) {
    return;
  }
  controls_->toggleRecording();
}

void RecordingShell::recordingStateChanged() {
  if (tray_) tray_->refresh();
}

bool RecordingShell::focused() {
  // Any window of the application: an alert or a pop-up in front of the
  // main window is Quorvel too.
  for (GList* w = gtk_application_get_windows(wiring_.app); w; w = w->next) {
    if (gtk_window_is_active(GTK_WINDOW(w->data))) return true;
  }
  return false;
}

void RecordingShell::notify(const Notice& notice) { wiring_.notifier.notify(notice); }

}  // namespace qv::gtk
