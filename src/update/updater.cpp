#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>

#include "bridge/base64.h"
#include "update/address.h"
#include "update/archive_check.h"
#include "update/bundle_info.h"
#include "update/download_progress.h"
#include "update/feed.h"
#include "update/seal.h"
#include "update/swap.h"
#include "update/update_settings.h"

namespace qv {
namespace fs = std::filesystem;

void PrintTo(const UpdateResult& result, std::ostream* out) {
  static const char* kNames[] = {"failed", "upToDate", "ready"};
  *out << kNames[static_cast<int>(result.kind)];
  if (!result.message.empty()) *out << "(\"" << result.message << "\")";
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  wake_.notify_one();
}

void SerialQueue::loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

namespace {

// A temporary file for the download, removed from the folder at once: the
// open descriptor is all that is needed, and nothing is left behind.
int openTemporaryFile(std::string& error) {
  std::error_code ec;
  fs::path folder = fs::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  std::string name = (folder / "quorvel-update-XXXXXX").string();
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

std::optional<std::string> writeBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return "Cannot write " + file.string() + ": " + std::strerror(errno);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return "Cannot write " + file.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

Updater::Updater(Setup setup) : setup_(std::move(setup)) {}

Updater::~Updater() { stopping_ = true; }

fs::path Updater::stagingIn(const fs::path& caches) { return caches / "Quorvel" / "update"; }

std::optional<std::string> Updater::feed() const { return UpdateSettings::feed(setup_.info); }

bool Updater::enabled() const { return UpdateSettings::enabled(setup_.info); }

std::int64_t Updater::buildLocked() const {
  if (!build_) build_ = UpdateSettings::build(setup_.info);
  return *build_;
}

std::string Updater::versionLocked() const {
  if (!version_) version_ = UpdateSettings::version(setup_.info);
  return *version_;
}

std::int64_t Updater::build() const {
  std::lock_guard lock(mutex_);
  return buildLocked();
}

std::string Updater::version() const {
  std::lock_guard lock(mutex_);
  return versionLocked();
}

void Updater::setOnProgress(ProgressCallback callback) {
  std::lock_guard lock(callbacks_->mutex);
  callbacks_->onProgress = std::move(callback);
}

void Updater::setOnReady(ReadyCallback callback) {
  std::lock_guard lock(callbacks_->mutex);
  callbacks_->onReady = std::move(callback);
}

nlohmann::json Updater::progressLocked(const std::string& phase, double fraction,
                                       const std::optional<std::string>& error) const {
  nlohmann::json state = current_;
  state["phase"] = phase;
  state["fraction"] = fraction;
  if (error) state["error"] = *error;
  return state;
}

nlohmann::json Updater::progress(const std::string& phase, double fraction,
                                 const std::optional<std::string>& error) const {
  std::lock_guard lock(mutex_);
  return progressLocked(phase, fraction, error);
}

void Updater::deliver(std::function<void(Callbacks&)> call) {
  if (!setup_.post) return;
  setup_.post([weak = std::weak_ptr<Callbacks>(callbacks_), call = std::move(call)] {
    if (auto callbacks = weak.lock()) call(*callbacks);
  });
}

void Updater::report(const std::string& phase, double fraction, const std::optional<std::string>& error) {
  // Queued while the state is updated, so that the main loop sees the
  // reports in the order in which `lastProgress` changed.
  std::lock_guard lock(mutex_);
  auto state = progressLocked(phase, fraction, error);
  if (phase == "download" || phase == "verify") {
    lastProgress_ = state;
  } else {
    lastProgress_.reset();
  }
  deliver([state = std::move(state)](Callbacks& callbacks) {
    ProgressCallback onProgress;
    {
      std::lock_guard lock(callbacks.mutex);
      onProgress = callbacks.onProgress;
    }
    if (onProgress) onProgress(state);
  });
}

std::optional<nlohmann::json> Updater::lastProgress() const {
  std::lock_guard lock(mutex_);
  return lastProgress_;
}

std::optional<nlohmann::json> Updater::ready() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

std::optional<fs::path> Updater::staged() const {
  std::lock_guard lock(mutex_);
  return staged_;
}

bool Updater::busy() const {
  std::lock_guard lock(mutex_);
  return busy_;
}

bool Updater::installing() const {
  std::lock_guard lock(mutex_);
  return installing_;
}

// ---------------------------------------------------------------------------
// The check

std::optional<UpdateResult> Updater::enter() {
  if (!enabled()) return UpdateResult::upToDate();
  std::lock_guard lock(mutex_);
  if (busy_) return ready_ ? UpdateResult::ready() : UpdateResult::upToDate();
  busy_ = true;
  return std::nullopt;
}

void Updater::check(std::function<void(UpdateResult)> done) {
  auto finish = [this, done](UpdateResult result) {
    if (!done || !setup_.post) return;
    setup_.post([weak = std::weak_ptr<Callbacks>(callbacks_), done, result] {
      if (!weak.expired()) done(result);
    });
  };
  if (auto early = enter()) {
    finish(*early);
    return;
  }
  checkQueue_.post([this, finish] { finish(runChecked()); });
}

UpdateResult Updater::checkNow() {
  if (auto early = enter()) return *early;
  return runChecked();
}

UpdateResult Updater::fail(const std::string& message) {
  bool announced;
  {
    std::lock_guard lock(mutex_);
    announced = !current_.empty();
  }
  // Nothing was announced yet in this process: a failed banner would come
  // out of nowhere.
  if (announced) report("failed", 0, message);
  std::lock_guard lock(mutex_);
  busy_ = false;
  return UpdateResult::failed(message);
}

UpdateResult Updater::runChecked() {
  auto feedAddress = feed();
  auto key = UpdateSettings::publicKey(setup_.info);
  std::int64_t running = build();

  // Feed query.
  auto query = withFromItem(feedAddress.value_or(""), running);
  if (!query) return fail("The update feed's address is not valid");
  HttpRequest request;
  request.url = *query;
  request.timeout = kFeedTimeout;
  request.headers = {"User-Agent: " + userAgent(version(), running)};
  auto answer = setup_.transport->get(request);
  if (!answer.error.empty()) return fail(answer.error);
  if (answer.status != 200) return fail(kServerDidntAnswer);
  auto json = nlohmann::json::parse(answer.body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return fail(kServerDidntAnswer);

  auto offer = FeedEntry::parse(json);
  if (offer.build <= running) {
    std::lock_guard lock(mutex_);
    busy_ = false;
    return UpdateResult::upToDate();
  }
  {
    std::lock_guard lock(mutex_);
    // Already staged, unless a failed check has since emptied the staging
    // folder: then it is fetched again rather than offered from nowhere.
    std::error_code ec;
    if (ready_ && staged_ && fs::is_directory(*staged_, ec)) {
      auto it = ready_->find("build");
      if (it != ready_->end() && it->is_number_integer() && it->get<std::int64_t>() == offer.build) {
        busy_ = false;
        return UpdateResult::ready();
      }
    }
  }

  std::optional<std::string> archiveAddress;
  if (offer.url) archiveAddress = resolveAddress(*feedAddress, *offer.url);
  std::optional<std::string> signature;
  if (offer.signature) signature = decodeBase64(*offer.signature);
  auto keyBytes = decodeBase64(key.value_or(""));
  auto parsed = archiveAddress ? Url::parse(*archiveAddress) : std::nullopt;
  if (!parsed || parsed->scheme != "https" || !parsed->authority || parsed->authority->empty() || !signature ||
      !keyBytes) {
    return fail(kMissingSignature);
  }

  // Download.
  {
    std::lock_guard lock(mutex_);
    current_ = {{"version", offer.version}, {"build", offer.build}, {"notes", offer.notes}};
  }
  report("download", 0);
  std::string error;
  int fd = openTemporaryFile(error);
  if (fd < 0) return fail(error);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  DownloadProgress progress([this](double fraction) { report("download", fraction); });
  HttpRequest get;
  get.url = *archiveAddress;
  get.timeout = kArchiveTimeout;
  get.httpsOnly = true;
  auto got = setup_.transport->download(get, fd, [&](std::int64_t received, std::int64_t total) {
    progress.observe(received, total);
    return !stopping_;
  });
  if (!got.error.empty()) return fail(got.error);
  if (got.status != 200) return fail(kDownloadFailed);

  // Verification, over one mapped buffer.
  report("verify", 0);
  MappedFile archive(fd);
  if (!archive.error().empty()) return fail(archive.error());
  switch (verifyArchive(archive.bytes(), offer.sha256, *signature, *keyBytes)) {
    case ArchiveVerdict::ok:
      break;
    case ArchiveVerdict::checksumMismatch:
      return fail(kChecksumMismatch);
    case ArchiveVerdict::badKey:
      return fail("The update public key is not a valid Ed25519 key (" + std::to_string(keyBytes->size()) +
                  " bytes instead of 32)");
    case ArchiveVerdict::badSignature:
      return fail(kSignatureMismatch);
  }

  if (auto problem = stage(archive.bytes(), offer.build, *keyBytes)) return fail(*problem);

  nlohmann::json staged;
  {
    std::lock_guard lock(mutex_);
    staged_ = setup_.staging / "x" / "Quorvel" / "Quorvel.app";
    ready_ = current_;
    staged = *ready_;
  }
  report("ready", 0);
  deliver([staged](Callbacks& callbacks) {
    ReadyCallback onReady;
    {
      std::lock_guard lock(callbacks.mutex);
      onReady = callbacks.onReady;
    }
    if (onReady) onReady(staged);
  });
  std::lock_guard lock(mutex_);
  busy_ = false;
  return UpdateResult::ready();
}

std::optional<std::string> Updater::stage(std::string_view archive, std::int64_t offered, std::string_view key) {
  const fs::path& folder = setup_.staging;
  if (folder.empty()) return std::string("The caches folder could not be found");
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  if (ec) return "Cannot create " + folder.string() + ": " + ec.message();
  fs::path zip = folder / "update.zip";
  if (auto problem = writeBytes(zip, archive)) return problem;
  // Unpacked from the very bytes that were verified, not read back from disk.
  if (unpackZip(archive, folder / "x", setup_.limits)) return std::string(kCouldntUnpack);
  fs::remove(zip, ec);

  fs::path app = folder / "x" / "Quorvel" / "Quorvel.app";
  if (!fs::is_directory(fs::symlink_status(app, ec))) return std::string(kNotTheApp);
  auto info = readBundleInfo(app).value_or(nlohmann::json::object());
  if (textMember(info, UpdateSettings::kIdentifierKey) != textMember(setup_.info, UpdateSettings::kIdentifierKey)) {
    return std::string(kNotTheApp);
  }
  auto build = parseBuild(textMember(info, UpdateSettings::kBuildKey).value_or(""));
  if (!build || *build != offered) return std::string(kNotTheApp);
  if (seal::verify(app, key)) return std::string(kSealBroken);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Installation

bool Updater::canInstall() const { return setup_.host && canInstallFrom(setup_.bundle.string(), *setup_.host); }

bool Updater::installInPlace() {
  fs::path incoming;
  nlohmann::json record;
  {
    std::lock_guard lock(mutex_);
    if (!staged_ || !ready_ || installing_) return false;
    installing_ = true;
    incoming = *staged_;
    record = *ready_;
  }
  auto stop = [this](bool result) {
    std::lock_guard lock(mutex_);
    installing_ = false;
    return result;
  };
  if (!canInstall()) return stop(false);

  const fs::path& app = setup_.bundle;
  fs::path old = app.parent_path() / (".Quorvel-old-" + std::to_string(setup_.host->processId()) + ".app");
  if (!swapBundles(app, incoming, old)) return stop(false);
  setup_.host->run("/bin/sh", {(app / "Contents" / "Resources" / "launch.sh").string(), "--restart", "--no-open"});
  std::error_code ec;
  fs::remove_all(old, ec);

  std::lock_guard lock(mutex_);
  if (auto it = record.find("build"); it != record.end() && it->is_number_integer()) {
    build_ = it->get<std::int64_t>();
  }
  if (auto it = record.find("version"); it != record.end() && it->is_string()) {
    version_ = it->get<std::string>();
  }
  staged_.reset();
  ready_.reset();
  installing_ = false;
  return true;
}

void Updater::installInPlace(std::function<void(bool)> done) {
  installQueue_.post([this, done] {
    bool installed = installInPlace();
    if (!done || !setup_.post) return;
    setup_.post([weak = std::weak_ptr<Callbacks>(callbacks_), done, installed] {
      if (!weak.expired()) done(installed);
    });
  });
}

bool Updater::installAfterQuit() {
  fs::path incoming;
  {
    std::lock_guard lock(mutex_);
    if (!staged_ || installing_) return false;
    installing_ = true;
    incoming = *staged_;
  }
  auto stop = [this](bool result) {
    std::lock_guard lock(mutex_);
    installing_ = false;
    return result;
  };
  if (!canInstall()) return stop(false);
  bool started = setup_.host->spawnDetached(
      "/bin/sh", {"-c", installScript(), "quorvel-update", std::to_string(setup_.host->processId()),
                  setup_.bundle.string(), incoming.string(), setup_.swapTool.string()});
  if (!started) return stop(false);
  if (setup_.defaults) setup_.defaults->set(kUpdatedFromKey, version());
  return true;
}

}  // namespace qv
