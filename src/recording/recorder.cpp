#include "recording/recorder.h"

#include "util/json_member.h"
#include "util/log.h"

namespace qv {

namespace {

using ApiDone = CallbackAwaiter<ApiResult>::Done;

}  // namespace

Recorder::Recorder(Clock& clock, ApiClient& api, UploadQueue& uploads,
                   std::unique_ptr<Capture> capture)
    : clock_(clock),
      api_(api),
      uploads_(uploads),
      capture_(std::move(capture)),
      mixer_(clock),
      started_(clock.now()) {}

Recorder::~Recorder() {
  for (auto timer : {pump_, fileWait_, uploadWait_, stepWait_}) {
    if (timer) clock_.cancel(*timer);
  }
  if (phase_ == Phase::Recording) capture_->stop();
  // Capture threads feed the mixer until the capture is gone.
  capture_.reset();
}

nlohmann::json Recorder::startBody(bool microphone) {
  return {{"action", "start"},
          {"native", true},
          {"mimeType", "video/mp4"},
          {"transcribe", {{"mic", microphone}, {"system", true}}}};
}

Error Recorder::error(long code, std::string message) {
  return makeError(domain::kRecording, code, std::move(message));
}

Error Recorder::cancelled() { return error(kCancelled, "Recording was cancelled"); }

bool Recorder::isCancelled(const Error& error) {
  return error.domain == domain::kRecording && error.code == kCancelled;
}

ApiPath Recorder::path(const std::string& tail) const {
  // The id was checked when the start reply came.
  return *ApiPath::withSegment("/api/screen-recordings/", id_, tail);
}

void Recorder::start(std::function<void(Status)> done) {
  if (phase_ != Phase::Created) return;
  startDone_ = std::move(done);
  tasks_.spawn(runStart());
}

Task<> Recorder::runStart() {
  // Consent first: a user who declines leaves nothing at the server.
  phase_ = Phase::Preparing;
  Status consent = co_await awaitCallback<Status>([this](std::function<void(Status)> done) {
    capture_->prepare(boundStep(std::move(done), kConsentWait,
                                "The desktop's screen-sharing dialog got no answer within 3 "
                                "minutes."));
  });
  if (consent = stepEnded(std::move(consent)); !consent.ok()) {
    finishStart(std::move(consent));
    co_return;
  }
  std::optional<std::string> microphone = capture_->findMicrophone();
  auto area = capture_->screenUnderPointer();
  if (!area) {
    finishStart(error(kNoScreen, "No screen to record"));
    co_return;
  }

  // A cancel from here on waits for the server's reply (bounded by the API
  // client's time-out), so that a recording it opened can be deleted.
  phase_ = Phase::Opening;
  std::string method = "POST";
  ApiPath open = "/api/screen-recordings";
  std::optional<nlohmann::json> body = startBody(microphone.has_value());
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, open, body, std::move(done)); });
  if (!reply.ok()) {
    finishStart(givenUp_ ? *givenUp_ : reply.error());
    co_return;
  }
  auto id = textMember(reply.value(), "id");
  auto file = textMember(reply.value(), "file");
  // An id that cannot be one level of a path could not name this recording
  // in any later request.
  if (!id || !file || !ApiPath::withSegment("", *id, "")) {
    finishStart(givenUp_ ? *givenUp_ : error(kNoRecording, "The server did not start a recording"));
    co_return;
  }
  id_ = *id;

  Status started = givenUp_ ? Status(*givenUp_) : Status();
  if (started.ok()) {
    Result<UniqueFd> video = openVideoFile(*file);
    if (!video.ok()) {
      started = video.error();
    } else {
      phase_ = Phase::Starting;
      Capture::Events events{lifetime_.guard([this] { wake(); }),
                             lifetime_.guard([this](std::string reason) { endedEarly(reason); }),
                             lifetime_.guard([this] { desktopStopped(); })};
      started = co_await awaitCallback<Status>([&](std::function<void(Status)> done) {
        capture_->start(std::move(video).value(), *area, microphone, mixer_, std::move(events),
                        boundStep(std::move(done), kCaptureWait,
                                  "The screen capture sent no picture within 10 seconds."));
      });
      started = stepEnded(std::move(started));
    }
  }
  if (!started.ok()) {
    // The server opened a recording that will never have a video. The start
    // ends once the server took the DELETE, or a little later at the most:
    // a quit that follows must not cut the request off.
    co_await awaitCallback<bool>(
        [this](std::function<void(bool)> done) { deleteRecording(std::move(done)); });
    finishStart(std::move(started));
    co_return;
  }

  phase_ = Phase::Recording;
  started_ = clock_.now();
  // The stream keeps pace with the clock from here: starting the capture
  // (the encoder, the sound server) can take longer than the mixer's lag,
  // and audio that arrives that much after the clock started would be
  // padded with silence at every chunk.
  mixer_.restartClock();
  pump_ = clock_.every(kPumpInterval, lifetime_.guard([this] { send(mixer_.take(false)); }));
  finishStart({});
}

std::function<void(Status)> Recorder::boundStep(std::function<void(Status)> done, double bound,
                                                const char* timedOut) {
  // Whichever comes first resumes the step: the capture's answer, the bound,
  // or giveUp(); the awaiter takes the first and drops the others.
  stepDone_ = done;
  stepWait_ = clock_.after(bound, lifetime_.guard([this, timedOut] {
    stepWait_.reset();
    giveUp(error(kTimedOut, timedOut));
  }));
  return done;
}

Status Recorder::stepEnded(Status outcome) {
  if (stepWait_) clock_.cancel(*stepWait_);
  stepWait_.reset();
  stepDone_ = nullptr;
  if (givenUp_) return *givenUp_;
  return outcome;
}

void Recorder::giveUp(Error why) {
  bool starting =
      phase_ == Phase::Preparing || phase_ == Phase::Opening || phase_ == Phase::Starting;
  if (!starting || givenUp_) return;
  givenUp_ = std::move(why);
  // Closing the chooser answers the step itself (cancelled); the reason
  // given here is what the start reports.
  if (phase_ == Phase::Preparing) capture_->cancelPrepare();
  if (auto resume = std::exchange(stepDone_, nullptr)) resume(*givenUp_);
}

void Recorder::deleteRecording(std::function<void(bool)> done) {
  // The reply and the bound may both come: the awaiter takes the first.
  auto wait = clock_.after(kDeleteWait, [done] { done(false); });
  api_.call("DELETE", path(""), std::nullopt, lifetime_.guard([this, done, wait](ApiResult) {
    clock_.cancel(wait);
    done(true);
  }));
}

void Recorder::cancel() { giveUp(cancelled()); }

void Recorder::finishStart(Status outcome) {
  if (!outcome.ok()) {
    phase_ = Phase::Ended;
    const Error& why = outcome.error();
    if (!isCancelled(why)) {
      logError("A recording did not start", {{"RECORDING", id_},
                                             {"ERROR_DOMAIN", why.domain},
                                             {"ERROR_CODE", std::to_string(why.code)},
                                             {"ERROR", why.message}});
    }
  }
  // Reported from the main loop, not from inside this flow, so that the owner
  // may drop the recorder in its callback.
  clock_.whenIdle(lifetime_.guard([this, outcome = std::move(outcome)] {
    if (auto done = std::move(startDone_)) done(outcome);
  }));
}

void Recorder::send(std::string chunk) {
  uploads_.enqueue(api_.request("PUT", path("/audio"), std::nullopt, std::move(chunk)));
}

void Recorder::stop() {
  if (phase_ == Phase::Preparing) return cancel();
  if (phase_ != Phase::Recording) return;
  phase_ = Phase::Stopping;
  if (pump_) clock_.cancel(*pump_);
  pump_.reset();
  tasks_.spawn(runStop());
}

void Recorder::endedEarly(std::string reason) {
  if (phase_ == Phase::Starting) return giveUp(error(kCaptureEnded, reason));
  if (phase_ != Phase::Recording) return;  // a stop was already on its way
  stoppedEarly_ = std::move(reason);
  stop();
}

void Recorder::desktopStopped() {
  if (phase_ == Phase::Starting) {
    return giveUp(
        error(kCaptureEnded, "The desktop ended the screen cast before the recording started."));
  }
  stop();
}

void Recorder::wake() {
  if (fileWait_) clock_.cancel(*fileWait_);
  fileWait_.reset();
  if (auto finished = std::move(finished_)) {
    finished_ = nullptr;
    finished();
  }
}

Task<> Recorder::runStop() {
  // Continues when the video file is closed, or at the latest after a few
  // seconds: a capture that never reports the end does not hold the finish.
  co_await awaitCallback<bool>([this](std::function<void(bool)> done) {
    finished_ = [done = std::move(done)] { done(true); };
    fileWait_ = clock_.after(kFileWait, lifetime_.guard([this] { wake(); }));
    capture_->stop();
  });

  std::string last = mixer_.take(true);
  if (!last.empty()) send(std::move(last));
  // A server that takes the audio slowly, or not at all, delays the finish
  // by at most this much in all; what it has not taken by then is dropped.
  bool drained = co_await awaitCallback<bool>([this](std::function<void(bool)> done) {
    uploads_.drain([done] { done(true); });
    uploadWait_ = clock_.after(kUploadWait, lifetime_.guard([this, done] {
      uploadWait_.reset();
      done(false);
    }));
  });
  if (uploadWait_) clock_.cancel(*uploadWait_);
  uploadWait_.reset();
  if (!drained) {
    std::size_t dropped = uploads_.abandon();
    logInfo("Recording " + id_ + ": dropped " + std::to_string(dropped) +
            " audio chunk(s) that the server had not taken " + std::to_string(int(kUploadWait)) +
            " s after the stop");
  }

  double duration = clock_.now() - started_;
  std::string method = "POST";
  ApiPath finish = this->path("/finish");
  std::optional<nlohmann::json> body = nlohmann::json{{"duration", duration}};
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, finish, body, std::move(done)); });
  RecordingEnd end;
  if (!reply.ok()) end.finished = reply.error();
  end.stoppedEarly = stoppedEarly_;
  clock_.whenIdle(lifetime_.guard([this, end] {
    // A copy: the owner may drop this recorder from inside its callback.
    auto onStop = onStop_;
    if (onStop) onStop(end);
  }));
}

}  // namespace qv
