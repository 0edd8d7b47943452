#pragma once

#include <gio/gio.h>

#include "server/process_runner.h"

namespace qv::glib {

// Runs programs with GSubprocess: the argument list is passed as it is, the
// environment and folder are inherited, the output (standard output and
// error together) goes into the log line by line, the exit is logged (a
// failure with the last output), and the exit is
// watched on the main loop, which is never blocked. Waits still pending when
// the runner goes are cancelled (the programs themselves keep running).
class SubprocessRunner : public ProcessRunner {
 public:
  SubprocessRunner() : cancellable_(g_cancellable_new()) {}
  ~SubprocessRunner() override;
  SubprocessRunner(const SubprocessRunner&) = delete;
  SubprocessRunner& operator=(const SubprocessRunner&) = delete;

  void run(const std::vector<std::string>& argv, std::function<void(bool)> done) override;

 private:
  GCancellable* cancellable_;
};

}  // namespace qv::glib
