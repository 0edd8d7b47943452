#include "recording/recorder.h"

#include "util/json_member.h"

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
  if (pump_) clock_.cancel(*pump_);
  if (fileWait_) clock_.cancel(*fileWait_);
  if (uploadWait_) clock_.cancel(*uploadWait_);
  if (recording_) capture_->stop();
  // Capture threads feed the mixer until the capture is gone.
  capture_.reset();
}

nlohmann::json Recorder::startBody(bool microphone) {
  return {{"action", "start"},
          {"native", true},
          {"mimeType", "video/mp4"},
          {"transcribe", {{"mic", microphone}, {"system", true}}}};
}

ApiPath Recorder::path(const std::string& tail) const {
  // The id was checked when the start reply came.
  return *ApiPath::withSegment("/api/screen-recordings/", id_, tail);
}

void Recorder::start(std::function<void(std::optional<ApiError>)> done) {
  startDone_ = std::move(done);
  tasks_.spawn(runStart());
}

Task Recorder::runStart() {
  // Consent first: a user who declines leaves nothing at the server.
  preparing_ = true;
  std::optional<ApiError> refused = co_await awaitCallback<std::optional<ApiError>>(
      [this](std::function<void(std::optional<ApiError>)> done) {
        capture_->prepare(std::move(done));
      });
  preparing_ = false;
  if (refused) {
    finishStart(refused);
    co_return;
  }
  std::optional<std::string> microphone = capture_->findMicrophone();
  auto area = capture_->screenUnderPointer();
  if (!area) {
    finishStart(ApiError{kApiDomain, kNoScreen, "No screen to record"});
    co_return;
  }

  std::string method = "POST";
  ApiPath open = "/api/screen-recordings";
  std::optional<nlohmann::json> body = startBody(microphone.has_value());
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, open, body, std::move(done)); });
  if (!reply.ok()) {
    finishStart(reply.error());
    co_return;
  }
  auto id = textMember(reply.value(), "id");
  auto file = textMember(reply.value(), "file");
  // An id that cannot be one level of a path could not name this recording
  // in any later request.
  if (!id || !file || !ApiPath::withSegment("", *id, "")) {
    finishStart(ApiError{kApiDomain, kNoRecording, "The server did not start a recording"});
    co_return;
  }
  id_ = *id;

  VideoFile video = openVideoFile(*file);
  std::optional<ApiError> failed;
  if (!video.fd) {
    failed = ApiError{kApiDomain, kRefusedFile, video.problem};
  } else {
    Capture::Events events{lifetime_.guard([this] { wake(); }),
                           lifetime_.guard([this](std::string reason) { endedEarly(reason); }),
                           lifetime_.guard([this] { stop(); })};
    failed = co_await awaitCallback<std::optional<ApiError>>(
        [&](std::function<void(std::optional<ApiError>)> done) {
          capture_->start(std::move(video.fd), *area, microphone, mixer_, std::move(events),
                          std::move(done));
        });
  }
  if (failed) {
    // The server opened a recording that will never have a video.
    api_.call("DELETE", this->path(""), std::nullopt, [](ApiResult) {});
    finishStart(failed);
    co_return;
  }

  recording_ = true;
  started_ = clock_.now();
  // The stream keeps pace with the clock from here: starting the capture
  // (the encoder, the sound server) can take longer than the mixer's lag,
  // and audio that arrives that much after the clock started would be
  // padded with silence at every chunk.
  mixer_.restartClock();
  pump_ = clock_.every(kPumpInterval, lifetime_.guard([this] { send(mixer_.take(false)); }));
  finishStart(std::nullopt);
}

void Recorder::finishStart(std::optional<ApiError> error) {
  // Reported from the main loop, not from inside this flow, so that the owner
  // may drop the recorder in its callback.
  clock_.after(0, lifetime_.guard([this, error] {
    if (auto done = std::move(startDone_)) done(error);
  }));
}

void Recorder::send(std::string chunk) {
  uploads_.enqueue(api_.request("PUT", path("/audio"), std::nullopt, std::move(chunk)));
}

void Recorder::stop() {
  if (preparing_) capture_->cancelPrepare();
  if (!recording_) return;
  recording_ = false;
  if (pump_) clock_.cancel(*pump_);
  pump_.reset();
  tasks_.spawn(runStop());
}

void Recorder::endedEarly(std::string reason) {
  if (!recording_) return;  // a stop was already on its way
  stoppedEarly_ = std::move(reason);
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

Task Recorder::runStop() {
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
    if (log_) {
      log_("Recording " + id_ + ": dropped " + std::to_string(dropped) +
           " audio chunk(s) that the server had not taken " + std::to_string(int(kUploadWait)) +
           " s after the stop");
    }
  }

  double duration = clock_.now() - started_;
  std::string method = "POST";
  ApiPath finish = this->path("/finish");
  std::optional<nlohmann::json> body = nlohmann::json{{"duration", duration}};
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, finish, body, std::move(done)); });
  RecordingEnd end;
  if (!reply.ok()) end.error = reply.error().message;
  end.stoppedEarly = stoppedEarly_;
  clock_.after(0, lifetime_.guard([this, end] {
    // A copy: the owner may drop this recorder from inside its callback.
    auto onStop = onStop_;
    if (onStop) onStop(end);
  }));
}

}  // namespace qv
