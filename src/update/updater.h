#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/archive_check.h"
#include "update/bundle_check.h"
#include "update/install_host.h"
#include "update/transport.h"
#include "update/unpack.h"
#include "update/update_service.h"
#include "update/update_settings.h"
#include "util/defaults.h"
#include "util/poster.h"
#include "util/serial_queue.h"
#include "util/translate.h"

namespace qv {

// For test failure messages.
void PrintTo(const UpdateResult& result, std::ostream* out);

// The one object that the update machinery shares: configuration and
// running numbers, the update being fetched or staged, the flags that keep
// checks and installations from overlapping, and the receiver of the events
// through which the user interface learns of progress and of a staged update.
//
// Each check unpacks into a folder of its own below the staging folder and
// marks it verified once every check on it has passed; only then does the
// staged record point at it. A failed check removes its own folder and
// nothing else, so an update staged earlier stays intact and installable.
// Both installers check the staged bundle again right before the swap.
//
// Threads: check() runs its work on the updater's own worker thread; the
// blocking installInPlace() on whichever thread calls it; the main thread
// reads the state. Every field is guarded by one mutex, and `busy` and
// `installing` are tested and set under it in one step. Events and answers
// are never delivered with the mutex held, and always on the main loop,
// through `post`, in the order in which they happened.
class Updater : public UpdateService {
 public:
  // The user-defaults key under which installAfterQuit() keeps the version
  // that was running, until takeUpdatedFrom() reads it once the new one runs.
  static constexpr const char* kUpdatedFromKey = UpdateSettings::kUpdatedFromKey;

  static constexpr double kFeedTimeout = 30;
  // The whole feed request, however steadily it trickles: a feed is a few
  // hundred bytes, and every check asked for meanwhile joins this one.
  static constexpr double kFeedTotalTimeout = 60;
  static constexpr double kArchiveTimeout = 900;
  // A feed is a few hundred bytes; anything near this is not one.
  static constexpr std::uint64_t kFeedLimit = 1 << 20;
  // Free space kept beyond what the download and its unpacked copy need.
  static constexpr std::uint64_t kSpaceMargin = 16ull << 20;

  static constexpr const char* kServerDidntAnswer = N_("The update server didn't answer");
  static constexpr const char* kServerTooSlow = N_("The update server took too long to answer");
  static constexpr const char* kMissingSignature = N_("The update is missing its signature");
  static constexpr const char* kDownloadFailed = N_("The download failed");
  static constexpr const char* kChecksumMismatch = kChecksumMismatchText;
  static constexpr const char* kSignatureMismatch = kSignatureMismatchText;
  static constexpr const char* kCouldntUnpack = N_("The update couldn't be unpacked");
  static constexpr const char* kNotTheApp = kNotTheAppText;
  static constexpr const char* kSealBroken = kSealBrokenText;
  static constexpr const char* kFeedTooLarge = N_("The update server's answer is larger than 1 MiB: not read");
  static constexpr const char* kInstalling = N_("An update is being installed; check again once it has finished");
  static constexpr const char* kOutOfMemory = N_("Not enough memory to check for updates");
  static constexpr const char* kStopped = N_("The update check was stopped");

  struct Setup {
    nlohmann::json info = nlohmann::json::object();  // the running bundle's information dictionary
    std::filesystem::path bundle;                     // the running bundle, ".../Quorvel.app"
    std::filesystem::path staging;                    // "<caches>/Quorvel/update"
    Transport* transport = nullptr;
    InstallHost* host = nullptr;
    Defaults* defaults = nullptr;  // where `updatedFrom` goes
    // The main loop, where events and answers are delivered. Events need one.
    MainLoopPoster* post = nullptr;
    UnpackLimits limits;
    // The program that the after-quit script swaps the bundles with.
    std::filesystem::path swapTool;
    // Free bytes on the file system of a path; freeSpaceAt() unless a test
    // stands in for it.
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> freeSpace;
  };

  explicit Updater(Setup setup);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The staging folder inside a caches folder.
  static std::filesystem::path stagingIn(const std::filesystem::path& caches);

  // Configuration, read from the information dictionary at every read.
  std::optional<std::string> feed() const;
  bool enabled() const override;
  bool packageManaged() const override;
  // Running numbers, computed on first read; an in-place installation moves
  // them to the installed update's.
  std::int64_t build() const;
  std::string version() const override;

  void setEvents(UpdateEvents* events) override;

  std::optional<UpdateOffer> announced() const override;
  std::optional<UpdateOffer> ready() const override;
  std::optional<std::filesystem::path> staged() const;
  bool busy() const;
  bool installing() const override;

  // Starts a check on the worker thread; `done` receives its result on the
  // main loop. A check asked for while one runs joins it and receives its
  // result; one asked for while an installation runs is refused.
  void check(std::function<void(UpdateResult)> done) override;
  void check() { check(nullptr); }
  // The whole check on the calling thread; while another check runs, waits
  // for it and answers its result.
  UpdateResult checkNow();

  // Installation.
  bool canInstall() const override;
  // Checks the staged bundle again and swaps it in; blocks. The server is
  // not touched: it is restarted by whoever asked for the installation.
  bool installInPlace();
  // installInPlace() on the updater's install thread, the result on the main loop.
  void installInPlace(std::function<void(bool)> done) override;
  // Starts the script that swaps the bundles once this process has ended.
  bool installAfterQuit() override;
  std::optional<std::string> takeUpdatedFrom() override;

 private:
  // Outlives the updater in the jobs it posted: a job that runs after the
  // updater has gone finds it expired and delivers nothing.
  struct Receiver {
    std::mutex mutex;
    UpdateEvents* events = nullptr;
  };

  class CheckFolder;
  UpdateResult guardedCheck();
  void endCheck(const UpdateResult& result);
  void answer(std::function<void(UpdateResult)> done, const UpdateResult& result);
  UpdateResult runChecked();
  // Logs the failure with the stage the check was in, reports it when an
  // update was announced, and answers it.
  UpdateResult fail(Error error);
  UpdateResult fail(UpdateFailure code, std::string message) {
    return fail(updateError(code, std::move(message)));
  }
  // A request that got no answer: a time-out is told as the server's
  // slowness, anything else in the transport's words.
  UpdateResult transportFailed(const Error& error);
  // The stages of a check; each failure's text is what the user sees.
  Result<std::filesystem::path> makeCheckFolder();
  // Whether the staging file system has room for `bytesToCome` more bytes
  // and the margin.
  Status roomFor(const std::filesystem::path& folder, std::uint64_t bytesToCome) const;
  Error notEnoughSpace(const std::string& why) const;
  Status unpackAndInspect(std::string_view archive, const std::filesystem::path& folder,
                          std::int64_t offered, std::string_view key);
  // Whether the staged bundle may still go in: its mark, identifier, build
  // and seal. A bundle that fails is withdrawn.
  bool stillInstallable(const std::filesystem::path& bundle, const std::filesystem::path& folder,
                        const UpdateOffer& record, std::int64_t running);
  void withdraw(const std::filesystem::path& folder);
  // Queues the event of `phase` (download, verify, failed or ready) about the
  // announced update for the main loop. Any thread.
  void report(UpdatePhase phase, double fraction = 0, const Error& error = {});
  std::int64_t buildLocked() const;
  std::string versionLocked() const;
  void post(std::function<void()> job);

  Setup setup_;
  mutable std::mutex mutex_;
  mutable std::optional<std::int64_t> build_;
  mutable std::optional<std::string> version_;
  std::optional<UpdateOffer> announced_;
  std::optional<UpdateOffer> ready_;
  std::optional<std::filesystem::path> staged_;
  // The check's folder that holds the staged bundle and its mark.
  std::filesystem::path stagedFolder_;
  bool busy_ = false;
  bool installing_ = false;
  // Those waiting for the running check's result.
  std::vector<std::function<void(UpdateResult)>> waiters_;
  std::condition_variable checkEnded_;
  std::uint64_t checksEnded_ = 0;
  UpdateResult lastResult_;

  std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
  // Set when the updater goes: the request in flight stops, and the check
  // with it, so that its worker, which the destructor waits for, ends soon.
  std::atomic<bool> stopping_{false};
  // The stage the running check is in, for the log: "feed", "download",
  // "verify", "unpack", "stage". Used on the check queue only.
  const char* checkStage_ = "feed";
  // Declared last: destroyed first, so their jobs end before the state goes.
  SerialQueue installQueue_;
  SerialQueue checkQueue_;
};

}  // namespace qv
