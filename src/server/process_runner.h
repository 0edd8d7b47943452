#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qv {

// Starts a program with an argument list (never a shell command line) and
// reports, on the main loop, whether it ran and exited with status 0.
class ProcessRunner {
 public:
  // A program that was started before the runner existed (by the program's
  // executable, before it loaded the rest of itself): its process id and the
  // reading end of the pipe that takes its standard output and error.
  struct Started {
    int pid = 0;
    int output = -1;
  };

  virtual ~ProcessRunner() = default;
  virtual void run(const std::vector<std::string>& argv, std::function<void(bool)> done) = 0;
  // Takes such a program (`argv` is what it runs) over, its pipe with it, and
  // reports its end as run() does.
  virtual void adopt(const Started& started, const std::vector<std::string>& argv,
                     std::function<void(bool)> done) = 0;
};

}  // namespace qv
