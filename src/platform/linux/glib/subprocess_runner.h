#pragma once

#include <memory>

#include "server/process_runner.h"

namespace qv::glib {

// Runs programs: the argument list is passed as it is (the program looked up
// in PATH when it names no folder), the environment and folder are inherited,
// standard input is /dev/null, the output (standard output and error together)
// goes into the log line by line, and the exit is logged (a failure with the
// last output) and watched on the main loop, which is never blocked. Waits
// still pending when the runner goes are dropped (the programs themselves
// keep running).
class SubprocessRunner : public ProcessRunner {
 public:
  SubprocessRunner() = default;
  SubprocessRunner(const SubprocessRunner&) = delete;
  SubprocessRunner& operator=(const SubprocessRunner&) = delete;

  void run(const std::vector<std::string>& argv, std::function<void(bool)> done) override;

 private:
  // The waits of programs still running hold it weakly: once the runner has
  // gone, their ends are reaped without a word.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv::glib
