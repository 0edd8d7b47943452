#include "recording/recording_controls.h"

#include <cmath>
#include <cstdio>

#include "util/text.h"
#include "util/translate.h"

namespace qv {

std::string clockText(double seconds) {
  auto s = static_cast<long long>(std::trunc(std::max(0.0, seconds)));
  char text[32];
  if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
  }
  return text;
}

RecordingControls::RecordingControls(Clock& clock, Defaults& defaults, RecordingHost& host,
                                     SessionFactory makeSession)
    : clock_(clock), defaults_(defaults), host_(host), makeSession_(std::move(makeSession)) {}

RecordingControls::~RecordingControls() {
  if (badgeTimer_) clock_.cancel(*badgeTimer_);
  if (quitTimer_) clock_.cancel(*quitTimer_);
}

std::string RecordingControls::clock(double since) const { return clockText(clock_.now() - since); }

void RecordingControls::toggleRecording() {
  // Where the platform check asks for a system version, this build asks for
  // the capture elements that it builds its pipeline from.
  auto missing = host_.missingCaptureElements();
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    host_.alert(tr("Recording needs GStreamer elements that are not installed"),
                // TRANSLATORS: %s lists the missing GStreamer elements, e.g. "ximagesrc, x264enc".
                fillText(tr("Missing: %s. Install the GStreamer plug-ins that provide them, then try again."),
                         {names}));
    return;
  }
  if (busy_) {
    // "Starting…" cancels the start; a recording being saved is left to end.
    if (!recordStarted_) cancelStart();
    return;
  }
  if (recorder_) {
    stopRunning();
    return;
  }
  if (!screenAccess()) return;
  busy_ = true;
  host_.recordingStateChanged();
  tasks_.spawn(runStart(++run_));
}

void RecordingControls::cancelStart() {
  if (!busy_ || recordStarted_ || cancelling_) return;
  if (starting_) {
    // The session ends its start soon, after deleting what it opened.
    cancelling_ = true;
    host_.recordingStateChanged();
    starting_->cancel();
    return;
  }
  // Still waiting for the launch script: nothing was opened anywhere, and
  // the launch's answer, whenever it comes, is for a start that is over.
  ++run_;
  startEnded();
  releaseQuitWaiters();
}

void RecordingControls::startEnded() {
  busy_ = false;
  cancelling_ = false;
  quitCancelled_ = false;
  if (quitTimer_) clock_.cancel(*quitTimer_);
  quitTimer_.reset();
  host_.recordingStateChanged();
}

void RecordingControls::stopRunning() {
  busy_ = true;
  host_.recordingStateChanged();
  recorder_->stop();
}

void RecordingControls::stopForQuit(std::function<void()> finished) {
  if (!startingOrRunning()) {
    finished();
    return;
  }
  quitWaiters_.push_back(std::move(finished));
  if (!busy_) return stopRunning();
  // A stop is on its way: its end releases the waiters.
  if (recordStarted_) return;
  // A start is on its way: one that succeeds is stopped for these waiters,
  // one that fails releases them. A start still waiting for the launch
  // script, or in the desktop's chooser, is given up: the quit does not wait
  // on a script that hangs, a dialog the user may never answer, or a portal
  // that hangs. Any other start has kQuitStartWait to get there.
  if (!starting_) return cancelStart();
  starting_->stop();
  if (!quitTimer_) {
    quitTimer_ = clock_.after(kQuitStartWait, lifetime_.guard([this] { quitTimedOut(); }));
  }
}

void RecordingControls::quitTimedOut() {
  quitTimer_.reset();
  if (quitWaiters_.empty()) return;
  if (!quitCancelled_) {
    quitCancelled_ = true;
    cancelStart();
    quitTimer_ = clock_.after(kQuitCancelWait, lifetime_.guard([this] { quitTimedOut(); }));
    return;
  }
  // The cancelled start has not ended yet (a server that does not answer its
  // start): the quit goes on without it.
  releaseQuitWaiters();
}

void RecordingControls::releaseQuitWaiters() {
  for (auto& finished : std::exchange(quitWaiters_, {})) finished();
}

bool RecordingControls::screenAccess() {
  if (host_.screenCaptureAvailable()) return true;
  // There is no system request to make yet; the flag still records that the
  // user has been told once.
  defaults_.set(kAskedScreenAccess, true);
  host_.alert(tr("Recording needs an X11 or Wayland session"),
              tr("Quorvel records the screen of an X11 session, or through the desktop's screen-cast "
                 "portal. Log in to a graphical session to record the screen."));
  return false;
}

Task<> RecordingControls::runStart(unsigned run) {
  // The launch's answer, or none after kLaunchWait: a script that hangs must
  // not leave the recording starting for ever.
  std::optional<bool> running = co_await awaitCallback<std::optional<bool>>(
      [this](std::function<void(std::optional<bool>)> done) {
        clock_.after(kLaunchWait, [done] { done(std::nullopt); });
        host_.launchServer([done](bool ok) { done(ok); });
      });
  if (run != run_) co_return;  // given up while the script ran
  if (!running || !*running) {
    startEnded();
    if (!running) {
      // TRANSLATORS: %s is a number of seconds, 30.
      host_.alert(tr(kCouldNotStart), fillText(tr("Quorvel's server did not start within %s seconds."),
                                               {std::to_string(int(kLaunchWait))}));
    }
    releaseQuitWaiters();
    co_return;
  }
  starting_ = makeSession_();
  starting_->setOnStop(lifetime_.guard([this](RecordingEnd end) { recordingEnded(end); }));
  Status started = co_await awaitCallback<Status>(
      [this](std::function<void(Status)> done) { starting_->start(std::move(done)); });
  bool cancelled = cancelling_;
  if (started.ok()) {
    recorder_ = std::move(starting_);
    recordStarted_ = recorder_->started();
    startEnded();
    badgeTimer_ = clock_.every(1, lifetime_.guard([this] { paintBadge(); }));
    paintBadge();
    // A quit came while the recording started: it ends now, saved.
    if (!quitWaiters_.empty()) stopRunning();
    co_return;
  }
  starting_.reset();
  startEnded();
  if (Recorder::isCancelled(started.error())) {
    // The user's own choice: said briefly, and nothing was opened anywhere.
    // A cancel from Quorvel itself (its "Starting…" item, a quit) needs no
    // word.
    if (quitWaiters_.empty() && !cancelled) host_.alert(tr(kCancelled), tr("Nothing was recorded."));
    releaseQuitWaiters();
    co_return;
  }
  std::string message = started.error().message;
  auto lower = toLower(message);
  if (lower.find("declined") != std::string::npos ||
      lower.find("permission") != std::string::npos || lower.find("tcc") != std::string::npos) {
    message += "\n\n";
    message += tr(
        "Allow Quorvel to record the screen in your desktop's privacy settings, then quit and reopen "
        "Quorvel.");
  }
  host_.alert(tr(kCouldNotStart), message);
  releaseQuitWaiters();
}

void RecordingControls::recordingEnded(const RecordingEnd& end) {
  // Asked before the videos are shown, which brings the window forward.
  bool looking = host_.focused();
  recorder_.reset();
  recordStarted_.reset();
  busy_ = false;
  if (badgeTimer_) clock_.cancel(*badgeTimer_);
  badgeTimer_.reset();
  host_.setBadge(std::nullopt);
  host_.recordingStateChanged();
  if (!end.finished.ok()) {
    std::string text = end.finished.error().message;
    // TRANSLATORS: %s is why the recording stopped, as the recorder says it.
    if (end.stoppedEarly) text += "\n\n" + fillText(tr("It had stopped early: %s"), {*end.stoppedEarly});
    host_.alert(tr("The recording was not saved"), text);
  } else {
    host_.showRoute(kVideosRoute);
    // Whoever looks at Quorvel sees the videos, and an alert says why a
    // recording stopped early. Anyone elsewhere (the recording was stopped
    // from the tray or the notification, or ended by itself behind other
    // windows) gets the news where the desktop keeps it, and only there.
    static constexpr const char* kSavedUntilThen = N_("What was recorded until then has been saved.");
    if (!end.stoppedEarly) {
      if (!looking) {
        host_.notify({kEndedNotice, tr(kSavedTitle), tr(kSavedText), kShowVideosAction});
      }
    } else if (looking) {
      host_.alert(tr(kStoppedEarly), *end.stoppedEarly + "\n\n" + tr(kSavedUntilThen));
    } else {
      host_.notify({kEndedNotice, tr(kStoppedEarly), *end.stoppedEarly + " " + tr(kSavedUntilThen),
                    kShowVideosAction});
    }
  }
  releaseQuitWaiters();
}

void RecordingControls::paintBadge() {
  if (!recordStarted_) return;
  host_.setBadge("\u25CF " + clock(*recordStarted_));
  // The tray menu's stop item shows the same time.
  host_.recordingStateChanged();
}

Notice RecordingControls::runningNotice(const std::string& recording) {
  return {.id = kRunningNotice,
          .title = tr(kRunningTitle),
          .body = tr(kRunningText),
          .buttons = {{tr(kStopRecording), kStopAction, recording}},
          .ongoing = true};
}

std::vector<TrayItem> RecordingControls::trayMenu(bool working, std::vector<TrayItem> settings) const {
  const std::string serverTip = tr("Picks up changes to Quorvel's code");
  std::vector<TrayItem> items;
  items.push_back({false, tr("Open Quorvel"), "open-vault", true, "", std::nullopt});
  items.push_back({false, tr("New Login"), "new-login", true, "", std::nullopt});
  items.push_back({false, tr("Open in Browser"), "open-in-browser", true, "", std::nullopt});
  items.push_back({true, "", "", true, "", std::nullopt});
  if (busy_ && recordStarted_) {
    items.push_back({false, tr("Saving\u2026"), "", false, "", std::nullopt});
  } else if (busy_ && cancelling_) {
    items.push_back({false, tr("Cancelling\u2026"), "", false, "", std::nullopt});
  } else if (busy_) {
    items.push_back({false, tr("Starting\u2026"), "toggle-recording", true, tr(kCancelTip), std::nullopt});
  } else if (recordStarted_) {
    // TRANSLATORS: %s is the time the recording has run, e.g. "01:05".
    items.push_back({false, fillText(tr("Stop Recording (%s)"), {clock(*recordStarted_)}), "toggle-recording", true,
                     "", std::nullopt});
  } else {
    items.push_back({false, tr("Record Entire Screen"), "toggle-recording", true, "", std::nullopt});
  }
  items.push_back({true, "", "", true, "", std::nullopt});
  if (working) {
    items.push_back({false, tr("Working\u2026"), "", false, serverTip, std::nullopt});
  } else {
    items.push_back({false, tr("Restart Server"), "restart-server", true, serverTip, std::nullopt});
  }
  if (!settings.empty()) {
    items.push_back({true, "", "", true, "", std::nullopt});
    items.insert(items.end(), settings.begin(), settings.end());
  }
  // Where the window is hidden, the tray is the only way to end the program.
  items.push_back({true, "", "", true, "", std::nullopt});
  items.push_back({false, tr("Quit Quorvel"), "quit", true, "", std::nullopt});
  return items;
}

}  // namespace qv
