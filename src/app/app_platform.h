#pragma once

#include <string>
#include <vector>

namespace qv {

// What the application delegate needs from the desktop session.
class AppPlatform {
 public:
  virtual ~AppPlatform() = default;
  // A duplicate hands its link (or the empty text) to the running instance.
  virtual void postShow(const std::string& link) = 0;
  // Ends the process at once with this status, without the quit flow.
  virtual void exitNow(int status) = 0;
  // Starts a program that outlives this process; failures are ignored.
  virtual void spawnDetached(const std::vector<std::string>& argv) = 0;
  // Ends the application through its normal quit path.
  virtual void terminate() = 0;
};

}  // namespace qv
