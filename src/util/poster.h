#pragma once

#include <functional>

namespace qv {

// Hands work from any thread to the main loop: the program's one way there.
// Work posted runs on the main loop, in the order posted, and never inside
// the call that posted it, also when that call is made on the main thread.
// Posting never blocks. Work still queued when the loop ends is destroyed
// without running.
class MainLoopPoster {
 public:
  virtual ~MainLoopPoster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace qv
