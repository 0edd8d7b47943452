#pragma once

#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "util/build_id.h"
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

// Maps the module at `path` ahead of its first use and returns its entry
// point `symbol`, on any thread: only a module whose file carries this
// build's stamp is loaded, and nothing is logged or reported, which is left
// to the first use on the main thread. Null when it is not loaded.
void* preloadProgramModule(const std::string& path, const char* symbol);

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
  // A module being loaded ahead is waited for: the loader's own work, a
  // few hundredths of a second.
  ~ProgramModule() {
    if (ahead_.joinable()) ahead_.join();
  }

  // Loads the module on a thread of its own, so that its first use finds it
  // loaded, and runs `then` there with its table: only this build's, and
  // only when the module has not been used yet. The first api() waits for
  // that thread and takes its table; where it found none, api() loads the
  // module itself and reports whatever there is to report. Once at the
  // most. The thread reads only `path_` and `symbol_`, which never change.
  void loadAhead(std::function<void(const Api&)> then) {
    if (tried_ || ahead_.joinable()) return;
    try {
      ahead_ = std::thread([this, then = std::move(then)] {
        pthread_setname_np(pthread_self(), "qv-load-ahead");
        auto entry = reinterpret_cast<const Api* (*)()>(preloadProgramModule(path_, symbol_));
        const Api* api = entry ? entry() : nullptr;
        if (!api || !api->buildId || std::strcmp(api->buildId, buildId()) != 0) return;
        if constexpr (requires { api->setLogSink; }) api->setLogSink(logSink());
        then(*api);
        // Read once the thread has been joined.
        aheadApi_ = api;
      });
    } catch (const std::system_error&) {
      // No thread to spare: the module loads at its first use.
    }
  }

  // The module's table; null when it cannot be loaded (logged once).
  const Api* api() {
    if (tried_) return api_;
    tried_ = true;
    // A module loaded ahead was checked there: its table is taken as it is.
    if (ahead_.joinable()) ahead_.join();
    api_ = aheadApi_ ? aheadApi_ : programModuleApi<Api>(path_, symbol_, what_, &otherBuild_);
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
  std::thread ahead_;
  const Api* aheadApi_ = nullptr;  // written by `ahead_`, read after its join
};

}  // namespace qv::posix
