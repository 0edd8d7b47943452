// Drives the real updater (libcurl, the system's certificate store, the real
// file system and processes) for the end-to-end tests, without the window:
//
//   update_probe BUNDLE check
//   update_probe BUNDLE install-in-place
//   update_probe BUNDLE install-after-quit LINGER_SECONDS
//
// BUNDLE plays the running bundle. Every report, the ready record and each
// result are printed as one JSON line.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "update/bundle_info.h"
#include "update/curl_transport.h"
#include "update/install_host.h"
#include "update/updater.h"
#include "util/defaults.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The main loop: work posted from any thread, run here in order.
class MainLoop {
 public:
  qv::Updater::MainQueue poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
      wake_.notify_one();
    };
  }
  void runUntil(const bool& done) {
    while (!done) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

fs::path xdg(const char* name, const char* fallback) {
  if (const char* value = std::getenv(name); value && *value) return value;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / fallback;
}

void print(const json& line) { std::cout << line.dump() << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: update_probe BUNDLE check|install-in-place|install-after-quit [LINGER]\n";
    return 2;
  }
  fs::path bundle = argv[1];
  std::string action = argv[2];

  qv::CurlUpdateTransport transport;
  qv::LinuxInstallHost host;
  qv::FileDefaults defaults(xdg("XDG_CONFIG_HOME", ".config") / "quorvel" / "defaults.json");
  MainLoop loop;
  qv::Updater::Setup setup;
  setup.info = qv::readBundleInfo(bundle).value_or(json::object());
  setup.bundle = bundle;
  setup.staging = qv::Updater::stagingIn(xdg("XDG_CACHE_HOME", ".cache"));
  setup.transport = &transport;
  setup.host = &host;
  setup.defaults = &defaults;
  setup.post = loop.poster();
  setup.swapTool = bundle / "Contents" / "bin" / "quorvel-swap";
  qv::Updater updater(std::move(setup));
  updater.setOnProgress([](const json& state) { print({{"report", state}}); });
  updater.setOnReady([](const json& record) { print({{"ready", record}}); });

  bool done = false;
  qv::UpdateResult result;
  updater.check([&](qv::UpdateResult r) {
    result = r;
    done = true;
  });
  loop.runUntil(done);
  static const char* kKinds[] = {"failed", "upToDate", "ready"};
  print({{"result", kKinds[static_cast<int>(result.kind)]}, {"message", result.message}});
  if (result.kind != qv::UpdateResult::Kind::ready) return 1;

  if (action == "install-in-place") {
    bool finished = false;
    bool installed = false;
    updater.installInPlace([&](bool ok) {
      installed = ok;
      finished = true;
    });
    loop.runUntil(finished);
    print({{"installed", installed}, {"build", updater.build()}, {"version", updater.version()}});
    return installed ? 0 : 1;
  }
  if (action == "install-after-quit") {
    bool started = updater.installAfterQuit();
    print({{"afterQuit", started}, {"pid", ::getpid()}});
    if (argc > 3) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    return started ? 0 : 1;
  }
  return 0;
}
