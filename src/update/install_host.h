#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qv {

// What the installers need from the system. A fake stands in for it in unit
// tests; LinuxInstallHost is the real one.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  virtual bool isWritable(const std::string& path) const = 0;
  virtual bool onReadOnlyFileSystem(const std::string& path) const = 0;
  virtual std::optional<std::string> getenv(const std::string& name) const = 0;
  // Starts a program in a session of its own that outlives this process;
  // whether it started.
  virtual bool spawnDetached(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual long processId() const = 0;
};

class LinuxInstallHost : public InstallHost {
 public:
  bool isWritable(const std::string& path) const override;
  bool onReadOnlyFileSystem(const std::string& path) const override;
  std::optional<std::string> getenv(const std::string& name) const override;
  bool spawnDetached(const std::string& program, const std::vector<std::string>& args) override;
  long processId() const override;
};

// Runs a program by path with an argument list and its output discarded;
// waits for it and returns its exit status (128 + the signal when a signal
// ended it), or -1 when it cannot be started.
int runProgram(const std::string& program, const std::vector<std::string>& args);

// Whether the bundle may replace itself: not from a translocated copy, a
// mounted volume, an AppImage-style temporary mount or a read-only file
// system, and both its folder and the bundle are writable.
bool canInstallFrom(const std::string& bundle, const InstallHost& host);

// The script that the after-quit installer runs with /bin/sh -c. Its
// arguments: $1 the process to wait for, $2 the running bundle, $3 the
// staged bundle, $4 the program that checks and swaps them, $5 the mark that
// the check left beside the staged bundle. Without the mark, or when the
// swap program's checks fail, nothing moves.
const char* installScript();

}  // namespace qv
