#pragma once

#include <functional>
#include <memory>
#include <string>

#include "recording/recorder.h"
#include "util/clock.h"

namespace qv {

// The recording's way to the server: the HTTP client and the upload thread,
// made at the first recording and kept. Each recording is a session over
// them with a capture of its own. Main thread only.
class RecordingUplink {
 public:
  virtual ~RecordingUplink() = default;
  virtual std::unique_ptr<RecordingSession> newSession(Clock& clock) = 0;
};

}  // namespace qv
