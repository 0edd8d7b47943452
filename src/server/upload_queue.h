#pragma once

#include <cstddef>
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
  // Gives up every request queued so far, the one in flight included, and
  // answers how many of them had not been sent; queued drains still run.
  virtual std::size_t abandon() = 0;
};

}  // namespace qv
