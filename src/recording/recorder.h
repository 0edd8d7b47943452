#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recording/pcm_mixer.h"
#include "server/api_client.h"
#include "server/upload_queue.h"
#include "util/clock.h"
#include "util/lifetime.h"
#include "util/task.h"

namespace qv {

// A part of the desktop in global coordinates.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The platform's capture of one recording: the screen into a video file, the
// system audio and the microphone into the mixer.
class Capture {
 public:
  struct Events {
    std::function<void()> fileClosed;  // the video file is complete (or failed for good)
    std::function<void()> ended;       // capture stopped on its own
  };

  virtual ~Capture() = default;
  // Whether a microphone can be recorded (a default source exists).
  virtual bool microphoneAvailable() = 0;
  // The monitor under the pointer, or the first one; none without any screen.
  virtual std::optional<ScreenArea> screenUnderPointer() = 0;
  // Starts writing the video to `file` and feeding audio buffers to `mixer`
  // (the system audio as side 1, the microphone as side 0 when `microphone`).
  // `done` and the events run on the main loop.
  virtual void start(const std::string& file, const ScreenArea& area, bool microphone,
                     PcmMixer& mixer, Events events,
                     std::function<void(std::optional<ApiError>)> done) = 0;
  // Ends capture; `fileClosed` follows once the video file is finished.
  virtual void stop() = 0;
};

// What the recording controls need of one recording.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  // `done` runs on the main loop, after start() has returned.
  virtual void start(std::function<void(std::optional<ApiError>)> done) = 0;
  virtual void stop() = 0;
  virtual double started() const = 0;
  // Called once at the end of a stop, later on the main loop: no text when
  // the server kept the recording, the error's message otherwise.
  virtual void setOnStop(std::function<void(std::optional<std::string>)> onStop) = 0;
};

// Runs one screen recording: opens it on the server, lets the capture write
// the video into the file the server names, uploads the mixed audio every
// two seconds while it runs, and on stop waits for the file, sends the last
// audio and finishes the recording. Lives on the main loop; only the audio
// buffers (capture threads, into the thread-safe mixer) and the uploads
// (their own worker) run elsewhere.
class Recorder : public RecordingSession {
 public:
  static constexpr double kPumpInterval = 2;
  static constexpr double kFileWait = 5;
  static constexpr long kNoScreen = 1;
  static constexpr long kNoRecording = 2;

  Recorder(Clock& clock, ApiClient& api, UploadQueue& uploads, std::unique_ptr<Capture> capture);
  ~Recorder() override;

  void start(std::function<void(std::optional<ApiError>)> done) override;
  // Does nothing unless the recording runs.
  void stop() override;
  double started() const override { return started_; }
  void setOnStop(std::function<void(std::optional<std::string>)> onStop) override {
    onStop_ = std::move(onStop);
  }

  bool recording() const { return recording_; }
  const std::string& id() const { return id_; }
  PcmMixer& mixer() { return mixer_; }

  // The start request's body.
  static nlohmann::json startBody(bool microphone);

 private:
  Task runStart();
  Task runStop();
  void finishStart(std::optional<ApiError> error);
  void send(std::string chunk);
  void wake();
  std::string path(const std::string& tail) const;

  Clock& clock_;
  ApiClient& api_;
  UploadQueue& uploads_;
  std::unique_ptr<Capture> capture_;
  PcmMixer mixer_;
  double started_;
  std::string id_;
  bool recording_ = false;
  std::optional<Clock::TimerId> pump_;
  std::optional<Clock::TimerId> fileWait_;
  std::function<void()> finished_;  // the pending wake-up of a running stop
  std::function<void(std::optional<ApiError>)> startDone_;
  std::function<void(std::optional<std::string>)> onStop_;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last: suspended flows go first
};

}  // namespace qv
