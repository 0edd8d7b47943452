#include "recording/recorder.h"

namespace qv {

namespace {

using ApiDone = CallbackAwaiter<ApiResult>::Done;

std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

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

std::string Recorder::path(const std::string& tail) const {
  return "/api/screen-recordings/" + id_ + tail;
}

void Recorder::start(std::function<void(std::optional<ApiError>)> done) {
  startDone_ = std::move(done);
  tasks_.spawn(runStart());
}

Task Recorder::runStart() {
  bool microphone = capture_->microphoneAvailable();
  auto area = capture_->screenUnderPointer();
  if (!area) {
    finishStart(ApiError{ApiError::kDomain, kNoScreen, "No screen to record"});
    co_return;
  }

  std::string method = "POST", path = "/api/screen-recordings";
  std::optional<nlohmann::json> body = startBody(microphone);
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, path, body, std::move(done)); });
  if (reply.error) {
    finishStart(reply.error);
    co_return;
  }
  auto id = textMember(reply.value, "id");
  auto file = textMember(reply.value, "file");
  if (!id || !file) {
    finishStart(ApiError{ApiError::kDomain, kNoRecording, "The server did not start a recording"});
    co_return;
  }
  id_ = *id;

  Capture::Events events{lifetime_.guard([this] { wake(); }), lifetime_.guard([this] { stop(); })};
  std::optional<ApiError> failed = co_await awaitCallback<std::optional<ApiError>>(
      [&](std::function<void(std::optional<ApiError>)> done) {
        capture_->start(*file, *area, microphone, mixer_, std::move(events), std::move(done));
      });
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
  if (!recording_) return;
  recording_ = false;
  if (pump_) clock_.cancel(*pump_);
  pump_.reset();
  tasks_.spawn(runStop());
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
  co_await awaitCallback<bool>([this](std::function<void(bool)> done) {
    uploads_.drain([done = std::move(done)] { done(true); });
  });

  double duration = clock_.now() - started_;
  std::string method = "POST", path = this->path("/finish");
  std::optional<nlohmann::json> body = nlohmann::json{{"duration", duration}};
  ApiResult reply = co_await awaitCallback<ApiResult>(
      [&](ApiDone done) { api_.call(method, path, body, std::move(done)); });
  std::optional<std::string> message;
  if (reply.error) message = reply.error->message;
  clock_.after(0, lifetime_.guard([this, message] {
    // A copy: the owner may drop this recorder from inside its callback.
    auto onStop = onStop_;
    if (onStop) onStop(message);
  }));
}

}  // namespace qv
