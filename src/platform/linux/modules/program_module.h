#pragma once

#include <functional>
#include <string>
#include <utility>

#include "util/log.h"

namespace qv::posix {

// Loads one of the program's own modules (a shared object in the bundle's
// Contents/lib) and returns the address of its entry point `symbol`; null
// when either is missing or the module is of another build, logged as
// `what`. The module's build stamp is read from its file before it is
// loaded, so that no code of another build runs in the process. Loaded
// local, so the module's symbols stay its own, and never unloaded: what it
// makes may live as long as the process. `otherBuild`, when given, says
// whether the module was refused for its build.
void* programModuleEntry(const std::string& path, const char* symbol, const char* what,
                         bool* otherBuild = nullptr);

// Whether `id`, the identifier a part of the program gave of its build, is
// this build's; when it is not, logs it and tells the listener.
bool sameBuild(const char* id, const std::string& path, const char* what);

// Logs a part of the program refused for its build (`theirs`) and tells the
// listener.
void reportOtherBuild(const std::string& path, const char* what, const std::string& theirs);

// What hears of each part refused for being of another build: the
// application, which tells the user to restart. Set once at start; main
// thread only, as every module is loaded there.
void setOtherBuildListener(std::function<void()> listener);

// For a module whose entry point returns its table of functions: the table,
// or null when the module is missing or of another build. The table's
// `buildId` is compared again once it is loaded, as its file may have been
// replaced between the reading and the loading.
template <typename Api>
const Api* programModuleApi(const std::string& path, const char* symbol, const char* what,
                            bool* otherBuild = nullptr) {
  auto entry = reinterpret_cast<const Api* (*)()>(programModuleEntry(path, symbol, what, otherBuild));
  const Api* api = entry ? entry() : nullptr;
  if (!api) return nullptr;
  if (!sameBuild(api->buildId, path, what)) {
    if (otherBuild) *otherBuild = true;
    return nullptr;
  }
  return api;
}

// One of the program's modules whose entry point returns its table: loaded
// on first use, the program's log sink handed to it where its table takes
// one, and kept for the process's life. Main thread only.
template <typename Api>
class ProgramModule {
 public:
  ProgramModule(std::string path, const char* symbol, const char* what)
      : path_(std::move(path)), symbol_(symbol), what_(what) {}
  ProgramModule(const ProgramModule&) = delete;
  ProgramModule& operator=(const ProgramModule&) = delete;

  // The module's table; null when it cannot be loaded (logged once).
  const Api* api() {
    if (tried_) return api_;
    tried_ = true;
    api_ = programModuleApi<Api>(path_, symbol_, what_, &otherBuild_);
    if constexpr (requires { api_->setLogSink; }) {
      if (api_) api_->setLogSink(logSink());
    }
    return api_;
  }
  // Whether it was refused for being of another build than the program:
  // the bundle was updated under the running program.
  bool otherBuild() const { return otherBuild_; }

 private:
  std::string path_;
  const char* symbol_;
  const char* what_;
  bool tried_ = false;
  bool otherBuild_ = false;
  const Api* api_ = nullptr;
};

}  // namespace qv::posix
