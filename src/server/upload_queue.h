#pragma once

#include <functional>

#include "server/api_client.h"

namespace qv {

// Uploads sent one at a time and in order on a worker of their own, each
// given up after a fixed time; replies and failures are not looked at.
class UploadQueue {
 public:
  virtual ~UploadQueue() = default;
  virtual void enqueue(ApiRequest request) = 0;
  // `done` runs on the main loop once every request queued before it is over.
  virtual void drain(std::function<void()> done) = 0;
};

}  // namespace qv
