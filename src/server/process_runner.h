#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv {

// Starts a program with an argument list (never a shell command line) and
// reports, on the main loop, whether it ran and exited with status 0.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual void run(const std::vector<std::string>& argv, std::function<void(bool)> done) = 0;
};

}  // namespace qv
