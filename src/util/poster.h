#pragma once

#include <functional>

namespace qv {

// Hands work from any thread to the main loop. Work posted runs there, in the
// order posted; posting never blocks.
class MainLoopPoster {
 public:
  virtual ~MainLoopPoster() = default;
  virtual void post(std::function<void()> fn) = 0;
};

}  // namespace qv
