#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "recording/pcm_mixer.h"
#include "recording/video_file.h"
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
  // Before start()'s `done` (the desktop ended the cast, or capture failed,
  // while it was starting), `ended` or `stopped` fails the start instead:
  // there is no video to keep.
  struct Events {
    std::function<void()> fileClosed;  // the video file is complete (or failed for good)
    // Capture failed while recording, before any stop asked for its end (the
    // sound server or the display went away, the disk is full): why, in
    // words for the user. What was captured until then stays in the file.
    std::function<void(std::string reason)> ended;
    // The desktop ended the capture as a user ends a recording (its "stop
    // sharing", the shared monitor gone): the recording stops and is kept.
    std::function<void()> stopped;
  };

  virtual ~Capture() = default;
  // Gets whatever consent the capture needs before anything is opened at the
  // server (the desktop's screen-cast portal and its chooser); `done` runs on
  // the main loop, with an error when capture cannot go on
  // (Recorder::cancelled() when the user said no). A capture that needs none
  // answers at once.
  virtual void prepare(std::function<void(Status)> done) { done({}); }
  // Withdraws a prepare() still waiting for the user (its dialog closes):
  // `done` then runs at once with Recorder::cancelled(). Nothing otherwise.
  virtual void cancelPrepare() {}
  // The sound server's name of the source to record as the microphone: one
  // that really is an input, never the monitor of an output, even when that
  // monitor is the default source. None when there is no such source.
  virtual std::optional<std::string> findMicrophone() = 0;
  // The monitor under the pointer, or the first one (or the one the user chose
  // in prepare()); none without any screen.
  virtual std::optional<ScreenArea> screenUnderPointer() = 0;
  // Starts writing the video into `file`, which it owns from here, and
  // feeding audio buffers to `mixer` (the system audio as side 1, the
  // `microphone` source as side 0 when there is one). `done` and the events
  // run on the main loop. Nothing here may wait on the desktop or the sound
  // server: a start that does not end in time is given up by the recorder,
  // whose owner then drops it with the capture (whose destructor must not
  // wait either).
  virtual void start(UniqueFd file, const ScreenArea& area,
                     const std::optional<std::string>& microphone, PcmMixer& mixer, Events events,
                     std::function<void(Status)> done) = 0;
  // Ends capture; `fileClosed` follows once the video file is finished.
  virtual void stop() = 0;
};

// How a recording ended, for its owner.
struct RecordingEnd {
  // The finish: failed with the server's reason when it did not keep the
  // recording.
  Status finished;
  // Capture failed before the user stopped the recording: why.
  std::optional<std::string> stoppedEarly;
};

// What the recording controls need of one recording.
class RecordingSession {
 public:
  virtual ~RecordingSession() = default;
  // `done` runs on the main loop, after start() has returned.
  virtual void start(std::function<void(Status)> done) = 0;
  virtual void stop() = 0;
  // Gives up a start still on its way: `done` follows soon with
  // Recorder::cancelled(), once what was opened at the server is deleted.
  // Nothing once the start has ended.
  virtual void cancel() = 0;
  virtual double started() const = 0;
  // Called once at the end of a stop, later on the main loop.
  virtual void setOnStop(std::function<void(RecordingEnd)> onStop) = 0;
};

// Runs one screen recording: opens it on the server, lets the capture write
// the video into the file the server names, uploads the mixed audio every
// two seconds while it runs, and on stop waits for the file, sends the last
// audio and finishes the recording. A capture that fails while recording
// ends it the same way. Every step of a start has a bound: the desktop's
// consent, the server's reply (the API client's time-out) and the capture's
// first picture; a start that fails or is given up after the server opened
// the recording deletes it there. Lives on the main loop; only the audio buffers
// (capture threads, into the thread-safe mixer) and the uploads (their own
// worker) run elsewhere.
class Recorder : public RecordingSession {
 public:
  static constexpr double kPumpInterval = 2;
  static constexpr double kFileWait = 5;
  // How long a stop waits, in all, for the audio still queued for upload.
  static constexpr double kUploadWait = 20;
  // The codes of the recording's own errors (domain::kRecording); the
  // server's replies and the capture's failures keep the domain of their
  // source.
  static constexpr long kNoScreen = 1;
  static constexpr long kNoRecording = 2;
  static constexpr long kRefusedFile = kRefusedVideoFile;
  // The user declined the capture in the desktop's own dialog, or the start
  // was cancelled.
  static constexpr long kCancelled = 4;
  // A step of the start took longer than its bound.
  static constexpr long kTimedOut = 5;
  // The desktop ended the capture before it had started.
  static constexpr long kCaptureEnded = 6;
  // This copy of the program cannot record (its recorder cannot be loaded).
  static constexpr long kUnavailable = 7;
  // How long the desktop's consent may take: its chooser left open, or a
  // portal that never answers.
  static constexpr double kConsentWait = 180;
  // How long the capture may take from its start to the first picture in
  // the file.
  static constexpr double kCaptureWait = 10;
  // How long a start that failed after the server opened the recording
  // waits for the server to take its DELETE.
  static constexpr double kDeleteWait = 2;

  Recorder(Clock& clock, ApiClient& api, UploadQueue& uploads, std::unique_ptr<Capture> capture);
  ~Recorder() override;

  // An error of the recording's own, `code` one of the above.
  static Error error(long code, std::string message);
  // The start was cancelled, by the user in the desktop's chooser or from
  // the program: nothing was recorded, and nothing is left at the server.
  static Error cancelled();
  static bool isCancelled(const Error& error);

  void start(std::function<void(Status)> done) override;
  // Does nothing unless the recording runs, or the capture still waits for
  // the user's consent, which it withdraws (the start then ends cancelled).
  void stop() override;
  // In the consent step the chooser is withdrawn and the start ends at once;
  // while the server opens the recording, the start ends with its reply (and
  // the DELETE of what it opened); while the capture starts, at once with
  // the DELETE.
  void cancel() override;
  double started() const override { return started_; }
  void setOnStop(std::function<void(RecordingEnd)> onStop) override { onStop_ = std::move(onStop); }

  bool recording() const { return phase_ == Phase::Recording; }
  const std::string& id() const { return id_; }
  PcmMixer& mixer() { return mixer_; }

  // The start request's body.
  static nlohmann::json startBody(bool microphone);

 private:
  enum class Phase { Created, Preparing, Opening, Starting, Recording, Stopping, Ended };

  Task<> runStart();
  Task<> runStop();
  // Hands `done` to a step that the start may give up early (the consent, the
  // capture's start), bounded by `bound` seconds after which it fails with
  // `timedOut`.
  std::function<void(Status)> boundStep(std::function<void(Status)> done, double bound,
                                        const char* timedOut);
  // The outcome of the step that just ended: the reason it was given up, if
  // it was.
  Status stepEnded(Status outcome);
  void giveUp(Error why);
  void deleteRecording(std::function<void(bool)> done);
  void finishStart(Status outcome);
  void send(std::string chunk);
  void wake();
  void endedEarly(std::string reason);
  void desktopStopped();
  ApiPath path(const std::string& tail) const;

  Clock& clock_;
  ApiClient& api_;
  UploadQueue& uploads_;
  std::unique_ptr<Capture> capture_;
  PcmMixer mixer_;
  double started_;
  std::string id_;
  Phase phase_ = Phase::Created;
  // Why the start on its way ends, once it was given up.
  std::optional<Error> givenUp_;
  // Resumes the start's current step early, and that step's bound.
  std::function<void(Status)> stepDone_;
  std::optional<Clock::TimerId> stepWait_;
  std::optional<Clock::TimerId> pump_;
  std::optional<Clock::TimerId> fileWait_;
  std::optional<Clock::TimerId> uploadWait_;
  std::function<void()> finished_;  // the pending wake-up of a running stop
  std::optional<std::string> stoppedEarly_;
  std::function<void(Status)> startDone_;
  std::function<void(RecordingEnd)> onStop_;
  Lifetime lifetime_;
  TaskGroup tasks_;  // last: suspended flows go first
};

}  // namespace qv
