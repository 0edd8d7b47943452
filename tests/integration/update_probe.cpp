// Drives the real updater (libcurl, the system's certificate store, the real
// file system and processes) for the end-to-end tests, without the window:
//
//   update_probe BUNDLE STEP...
//
// with the steps "check", "wait" (reads one line from standard input, so
// that the test can change the feed between checks), "install-in-place"
// (then, as the application does, the server's restart from the new bundle)
// and "install-after-quit" [LINGER_SECONDS]. A first step other than "check"
// has a check run before it. BUNDLE plays the running bundle. Every report,
// the ready record and each result (with the probe's peak memory so far)
// are printed as one JSON line; the exit status is 0 when the last step
// succeeded.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "update/bundle_info.h"
#include "update/curl_transport.h"
#include "update/install_host.h"
#include "update/updater.h"
#include "util/defaults.h"
#include "util/poster.h"
#include "window/page_scripts.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The main loop: work posted from any thread, run here in order.
class MainLoop : public qv::MainLoopPoster {
 public:
  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    wake_.notify_one();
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

// Every event, as the state the page's banner would be given.
class PrintedEvents : public qv::UpdateEvents {
 public:
  void downloadProgressed(const qv::UpdateOffer& offer, double fraction) override {
    report({qv::UpdatePhase::download, fraction, offer, std::nullopt, std::nullopt});
  }
  void verificationStarted(const qv::UpdateOffer& offer) override {
    report({qv::UpdatePhase::verify, 0.0, offer, std::nullopt, std::nullopt});
  }
  void checkFailed(const qv::UpdateOffer& offer, const qv::Error& error) override {
    report({qv::UpdatePhase::failed, 0.0, offer, std::nullopt, error.message});
  }
  void updateReady(const qv::UpdateOffer& offer) override {
    report({qv::UpdatePhase::ready, 0.0, offer, std::nullopt, std::nullopt});
    print({{"ready", {{"version", offer.version}, {"build", offer.build}, {"notes", offer.notes}}}});
  }

 private:
  static void report(const qv::UpdateBanner& state) { print({{"report", qv::bannerState(state)}}); }
};

// The most resident memory this process has had, in KiB.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: update_probe BUNDLE check|wait|install-in-place|install-after-quit [LINGER]...\n";
    return 2;
  }
  fs::path bundle = argv[1];
  std::vector<std::string> steps(argv + 2, argv + argc);
  if (steps.front() != "check") steps.insert(steps.begin(), "check");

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
  setup.post = &loop;
  setup.swapTool = bundle / "Contents" / "bin" / "quorvel-swap";
  qv::Updater updater(std::move(setup));
  PrintedEvents events;
  updater.setEvents(&events);

  bool ok = false;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step == "check") {
      bool done = false;
      qv::UpdateResult result;
      updater.check([&](qv::UpdateResult r) {
        result = r;
        done = true;
      });
      loop.runUntil(done);
      static const char* kKinds[] = {"failed", "upToDate", "ready", "cantInstall"};
      print({{"result", kKinds[static_cast<int>(result.kind)]},
             {"message", result.kind == qv::UpdateResult::Kind::failed ? result.error.message
                                                                       : result.offeredVersion},
             {"peakKiB", peakKiB()}});
      ok = result.kind == qv::UpdateResult::Kind::ready;
    } else if (step == "wait") {
      std::string line;
      std::getline(std::cin, line);
    } else if (step == "install-in-place") {
      bool finished = false;
      bool installed = false;
      updater.installInPlace([&](bool result) {
        installed = result;
        finished = true;
      });
      loop.runUntil(finished);
      if (installed) {
        qv::runProgram("/bin/sh", {(bundle / "Contents" / "Resources" / "launch.sh").string(),
                                   "--restart", "--no-open"});
      }
      print({{"installed", installed}, {"build", updater.build()}, {"version", updater.version()}});
      ok = installed;
    } else if (step == "install-after-quit") {
      ok = updater.installAfterQuit();
      print({{"afterQuit", ok}, {"pid", ::getpid()}});
      if (i + 1 < steps.size() && std::isdigit(static_cast<unsigned char>(steps[i + 1][0]))) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(steps[++i].c_str())));
      }
    } else {
      std::cerr << "unknown step " << step << "\n";
      return 2;
    }
  }
  return ok ? 0 : 1;
}
