#pragma once

#include "server/process_runner.h"

namespace qv::gtk {

// Runs programs with GSubprocess: the argument list is passed as it is, the
// environment, folder and standard streams are inherited, and the exit is
// watched on the main loop, which is never blocked.
class SubprocessRunner : public ProcessRunner {
 public:
  void run(const std::vector<std::string>& argv, std::function<void(bool)> done) override;
};

}  // namespace qv::gtk
