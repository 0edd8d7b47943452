#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/deferred_updater.h"
#include "platform/linux/modules/program_module.h"
#include "util/defaults.h"
#include "util/log.h"
#include "util/poster.h"

namespace qv {

// What the updater is made from.
struct UpdaterConfig {
  nlohmann::json info = nlohmann::json::object();  // the running bundle's information dictionary
  std::filesystem::path bundle;                     // the running bundle, ".../Quorvel.app"
  std::filesystem::path caches;                     // the user's caches folder
  std::filesystem::path swapTool;                   // the after-quit script's swap program
  Defaults* defaults = nullptr;
  MainLoopPoster* post = nullptr;
};

// The entry points of the update module (Contents/lib/libquorvel-update.so):
// the updater with its HTTP transport and installer, and the libraries they
// need (libcurl and its TLS stack, libsodium, OpenSSL, libarchive). A start
// needs none of them: the program loads the module at the first update
// check or installation.
struct UpdateModuleApi {
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  // The program's log sink, for the module's own records.
  void (*setLogSink)(LogSink* sink) = nullptr;
  DeferredUpdater::Made (*makeUpdater)(const UpdaterConfig& config) = nullptr;
};

// The update module at `path`, loaded at the first update check or
// installation. Main thread only.
class UpdateModule : public posix::ProgramModule<UpdateModuleApi> {
 public:
  static constexpr const char* kFileName = "libquorvel-update.so";

  explicit UpdateModule(std::string path);
};

}  // namespace qv

extern "C" const qv::UpdateModuleApi* quorvel_update_module();
