#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/deferred_updater.h"
#include "recording/recorder.h"
#include "util/clock.h"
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

// The recording's way to the server: the HTTP client and the upload thread,
// made at the first recording and kept. Each recording is a session over
// them with a capture of its own. Main thread only.
class RecordingUplink {
 public:
  virtual ~RecordingUplink() = default;
  virtual std::unique_ptr<RecordingSession> newSession(Clock& clock) = 0;
};

// The entry points of the network module (Contents/lib/libquorvel-network.so):
// the parts of the program that talk to the network or do an update's or a
// recording's heavy work, with the libraries they need (libcurl and its TLS
// stack, OpenSSL, libarchive, libsoxr). Most runs never check for an update
// or record before they end, and a start needs none of them: the program
// loads the module the first time it does.
struct NetworkModuleApi {
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  // The program's log sink, for the module's own records.
  void (*setLogSink)(LogSink* sink) = nullptr;
  DeferredUpdater::Made (*makeUpdater)(const UpdaterConfig& config) = nullptr;
  std::vector<std::string> (*missingCaptureElements)() = nullptr;
  bool (*screenCaptureAvailable)() = nullptr;
  std::unique_ptr<RecordingUplink> (*makeRecordingUplink)(MainLoopPoster& mainLoop,
                                                          std::function<std::string()> base,
                                                          Defaults& defaults) = nullptr;
};

// Loads the network module on first use and keeps it for the process's
// life. Main thread only.
class NetworkModule {
 public:
  static constexpr const char* kFileName = "libquorvel-network.so";

  explicit NetworkModule(std::string path) : path_(std::move(path)) {}
  NetworkModule(const NetworkModule&) = delete;
  NetworkModule& operator=(const NetworkModule&) = delete;

  // The module's entry points; null when it cannot be loaded (logged once).
  const NetworkModuleApi* api();
  // Whether it was refused for being of another build than the program:
  // the bundle was updated under the running program.
  bool otherBuild() const { return otherBuild_; }

 private:
  std::string path_;
  bool tried_ = false;
  bool otherBuild_ = false;
  const NetworkModuleApi* api_ = nullptr;
};

}  // namespace qv

extern "C" const qv::NetworkModuleApi* quorvel_network_module();
