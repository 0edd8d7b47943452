#pragma once

#include <glib.h>

#include <memory>
#include <vector>

#include "server/process_runner.h"

namespace qv::glib {

// Runs programs: the argument list is passed as it is (the program looked up
// in PATH when it names no folder), the environment and folder are inherited,
// standard input is /dev/null, and standard output and error go into one
// pipe that the main loop reads, keeping the last of it. The exit is watched
// on the main loop, which is never blocked, and logged: a failure as an error
// with the last output, a success as a debug record. No line of the output is
// logged on its own: a server that the program leaves behind writes into the
// same pipe, and its output is not ours to put in the user's log.
//
// A program's end does not end the pipe while anything it started holds it:
// a server started in the background without its own output. Once the
// program has ended, or once the runner goes (the application quits), the
// pipe's reading end is handed to a small process of its own session that
// reads and drops whatever still comes (`/bin/cat` into /dev/null), so that such a
// server never writes into a pipe without a reader (SIGPIPE, EPIPE). That
// process ends when the last writer has closed the pipe.
class SubprocessRunner : public ProcessRunner {
 public:
  // How much of a program's output goes into the record of its exit.
  static constexpr std::size_t kOutputTail = 2048;
  // The most read from one pipe per turn of the main loop, so that a program
  // that writes without pause does not starve the loop.
  static constexpr std::size_t kReadPerTurn = 1024 * 1024;

  SubprocessRunner() = default;
  SubprocessRunner(const SubprocessRunner&) = delete;
  SubprocessRunner& operator=(const SubprocessRunner&) = delete;
  ~SubprocessRunner() override;

  void run(const std::vector<std::string>& argv, std::function<void(bool)> done) override;
  void adopt(const Started& started, const std::vector<std::string>& argv,
             std::function<void(bool)> done) override;

  struct Run;

 private:
  // The waits of programs still running hold it weakly: once the runner has
  // gone, their ends are reaped without a word.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The runs whose pipe is still read here.
  std::vector<std::weak_ptr<Run>> runs_;
};

// Hands the reading end of a program's output pipe to the process that reads
// and drops it (above), for a program whose end this process does not wait
// for: a launch started ahead when the program turns out to be a second copy.
void dropOutput(int output);

// Reaps a started program through GLib's child watch once it ends, without a
// word: for programs whose end nobody waits for.
void reapWhenEnded(GPid pid);

}  // namespace qv::glib
