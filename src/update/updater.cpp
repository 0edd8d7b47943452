#include "update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <ostream>

#include "util/base64.h"
#include "util/log.h"
#include "update/address.h"
#include "update/archive_check.h"
#include "update/bundle_check.h"
#include "update/download_progress.h"
#include "update/feed.h"
#include "update/swap.h"
#include "update/update_settings.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

bool isTransport(const Error& error, long code) {
  return error.domain == net::kErrorDomain && error.code == code;
}

UpdateResult stopped() {
  return UpdateResult::failed(updateError(UpdateFailure::stopped, Updater::kStopped));
}

std::string megabytes(std::uint64_t bytes) {
  return std::to_string(bytes / (1 << 20) + (bytes % (1 << 20) != 0)) + " MB";
}

}  // namespace

void PrintTo(const UpdateResult& result, std::ostream* out) {
  static const char* kNames[] = {"failed", "upToDate", "ready", "cantInstall"};
  *out << kNames[static_cast<int>(result.kind)];
  if (result.kind == UpdateResult::Kind::failed) {
    *out << "(" << result.error.domain << " " << result.error.code << ": \"" << result.error.message
         << "\")";
  }
  if (!result.offeredVersion.empty()) *out << "(\"" << result.offeredVersion << "\")";
}

Updater::Updater(Setup setup) : setup_(std::move(setup)) {}

Updater::~Updater() { stopping_ = true; }

fs::path Updater::stagingIn(const fs::path& caches) { return caches / "Quorvel" / "update"; }

std::optional<std::string> Updater::feed() const { return UpdateSettings::feed(setup_.info); }

bool Updater::enabled() const { return UpdateSettings::enabled(setup_.info); }

bool Updater::packageManaged() const { return UpdateSettings::packageManaged(setup_.info); }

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

void Updater::setEvents(UpdateEvents* events) {
  std::lock_guard lock(receiver_->mutex);
  receiver_->events = events;
}

void Updater::post(std::function<void()> job) {
  if (setup_.post) setup_.post->post(std::move(job));
}

void Updater::report(UpdatePhase phase, double fraction, const Error& error) {
  // Queued under the lock, so that the main loop sees the events in the
  // order in which the announced update changed.
  std::lock_guard lock(mutex_);
  if (!announced_) return;
  post([weak = std::weak_ptr<Receiver>(receiver_), offer = *announced_, phase, fraction, error] {
    auto receiver = weak.lock();
    if (!receiver) return;
    UpdateEvents* events;
    {
      std::lock_guard lock(receiver->mutex);
      events = receiver->events;
    }
    if (!events) return;
    switch (phase) {
      case UpdatePhase::download:
        return events->downloadProgressed(offer, fraction);
      case UpdatePhase::verify:
        return events->verificationStarted(offer);
      case UpdatePhase::failed:
        return events->checkFailed(offer, error);
      case UpdatePhase::ready:
        return events->updateReady(offer);
      default:
        return;  // the window's own phases
    }
  });
}

std::optional<UpdateOffer> Updater::announced() const {
  std::lock_guard lock(mutex_);
  return announced_;
}

std::optional<UpdateOffer> Updater::ready() const {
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

void Updater::answer(std::function<void(UpdateResult)> done, const UpdateResult& result) {
  if (!done) return;
  post([weak = std::weak_ptr<Receiver>(receiver_), done = std::move(done), result] {
    if (!weak.expired()) done(result);
  });
}

void Updater::check(std::function<void(UpdateResult)> done) {
  if (!enabled()) return answer(std::move(done), UpdateResult::upToDate());
  {
    std::lock_guard lock(mutex_);
    // An installation copies from the staged folder; a check must not
    // replace what it copies.
    if (installing_) {
      return answer(std::move(done),
                    UpdateResult::failed(updateError(UpdateFailure::installing, kInstalling)));
    }
    if (done) waiters_.push_back(std::move(done));
    if (busy_) return;  // joins the running check
    busy_ = true;
  }
  checkQueue_.post([this] { endCheck(guardedCheck()); });
}

UpdateResult Updater::checkNow() {
  if (!enabled()) return UpdateResult::upToDate();
  {
    std::unique_lock lock(mutex_);
    if (installing_)
      return UpdateResult::failed(updateError(UpdateFailure::installing, kInstalling));
    if (busy_) {
      auto seen = checksEnded_;
      checkEnded_.wait(lock, [&] { return checksEnded_ != seen; });
      return lastResult_;
    }
    busy_ = true;
  }
  auto result = guardedCheck();
  endCheck(result);
  return result;
}

UpdateResult Updater::guardedCheck() {
  // No exception may leave the worker's job: it would end the program.
  try {
    return runChecked();
  } catch (const std::bad_alloc&) {
    try {
      return fail(UpdateFailure::outOfMemory, kOutOfMemory);
    } catch (...) {
    }
  } catch (const std::exception& error) {
    try {
      return fail(UpdateFailure::checkFailed,
                  std::string("The update check failed: ") + error.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return UpdateResult::failed(updateError(UpdateFailure::outOfMemory, kOutOfMemory));
}

void Updater::endCheck(const UpdateResult& result) {
  std::vector<std::function<void(UpdateResult)>> waiters;
  {
    // In one step with the flag: a check asked for from now on starts afresh
    // instead of waiting for an answer that has already gone out.
    std::lock_guard lock(mutex_);
    busy_ = false;
    waiters.swap(waiters_);
    lastResult_ = result;
    ++checksEnded_;
  }
  checkEnded_.notify_all();
  for (auto& done : waiters) answer(std::move(done), result);
}

UpdateResult Updater::fail(Error error) {
  logError("Update check failed", {{"STAGE", checkStage_}, {"ERROR", error.message}});
  bool announced;
  {
    std::lock_guard lock(mutex_);
    announced = announced_.has_value();
  }
  // Nothing was announced yet in this process: a failed banner would come
  // out of nowhere.
  if (announced) report(UpdatePhase::failed, 0, error);
  return UpdateResult::failed(std::move(error));
}

UpdateResult Updater::transportFailed(const Error& error) {
  if (isTransport(error, net::Error::kTimedOut))
    return fail(UpdateFailure::serverTooSlow, kServerTooSlow);
  return fail(error);
}

// The folder of one check. Removed with everything in it when the check
// ends, unless the check staged what it holds.
class Updater::CheckFolder {
 public:
  CheckFolder() = default;
  CheckFolder(const CheckFolder&) = delete;
  CheckFolder& operator=(const CheckFolder&) = delete;
  ~CheckFolder() {
    if (path.empty() || kept) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  bool kept = false;
};

namespace {

// Makes `folder` where it is missing and checks that it is a real folder of
// this user: never a link, which the clean-up below would follow and empty
// whatever it points to.
Status ownFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return updateError(UpdateFailure::cannotCreateFolder,
                       "Cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return updateError(UpdateFailure::cannotCreateFolder,
                       "Cannot use " + folder.string() + ": " + std::strerror(errno));
  }
  const char* why = S_ISLNK(info.st_mode)         ? "it is a link, not a folder"
                    : !S_ISDIR(info.st_mode)      ? "it is not a folder"
                    : info.st_uid != ::geteuid()  ? "it belongs to another user"
                                                  : nullptr;
  if (why) return updateError(UpdateFailure::notOwnFolder, "Cannot use " + folder.string() + " for updates: " + why);
  return {};
}

}  // namespace

Result<fs::path> Updater::makeCheckFolder() {
  const fs::path& staging = setup_.staging;
  if (staging.empty())
    return updateError(UpdateFailure::noCachesFolder, "The caches folder could not be found");
  // The caches folder itself may be a link (users move it); the two folders
  // of ours below it may not.
  std::error_code ec;
  fs::create_directories(staging.parent_path().parent_path(), ec);
  if (ec)
    return updateError(UpdateFailure::cannotCreateFolder,
                       "Cannot create " + staging.string() + ": " + ec.message());
  for (const auto& folder : {staging.parent_path(), staging}) {
    if (auto own = ownFolder(folder); !own.ok()) return own.error();
  }
  // What earlier checks or earlier runs left behind, apart from the update
  // staged now. Nothing else uses these folders: installations take only the
  // staged one, and no other check runs beside this one.
  fs::path keep;
  {
    std::lock_guard lock(mutex_);
    keep = stagedFolder_;
  }
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() == keep) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  std::string pattern = (staging / "check-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return updateError(
        UpdateFailure::cannotCreateFolder,
        "Cannot create a folder in " + staging.string() + ": " + std::strerror(errno));
  }
  return fs::path(pattern);
}

Status Updater::roomFor(const fs::path& folder, std::uint64_t bytesToCome) const {
  auto free = setup_.freeSpace ? setup_.freeSpace(folder) : freeSpaceAt(folder);
  if (!free.ok()) return {};  // cannot tell: a failed write will say
  std::uint64_t needed = bytesToCome > UINT64_MAX - kSpaceMargin ? UINT64_MAX : bytesToCome + kSpaceMargin;
  if (free.value() >= needed) return {};
  return notEnoughSpace("it needs about " + megabytes(needed) + ", " + megabytes(free.value()) + " are free");
}

Error Updater::notEnoughSpace(const std::string& why) const {
  return updateError(UpdateFailure::notEnoughSpace,
                     "Not enough free space for the update in " + setup_.staging.string() + ": " + why);
}

UpdateResult Updater::runChecked() {
  auto feedAddress = feed();
  auto key = UpdateSettings::publicKey(setup_.info);
  std::int64_t running = build();

  // Feed query.
  checkStage_ = "feed";
  auto query = withFromItem(feedAddress.value_or(""), running);
  if (!query) return fail(UpdateFailure::badFeedAddress, "The update feed's address is not valid");
  net::Request request;
  request.url = *query;
  request.idleTimeout = kFeedTimeout;
  request.totalCap = kFeedTotalTimeout;
  request.headers = {{"User-Agent", userAgent(version(), running)}};
  request.maxBytes = kFeedLimit;
  // Whoever answers the feed chooses the offer, its notes and "up to date":
  // a feed asked for over https is not taken from plain http after a redirect.
  if (auto parsedFeed = Url::parse(*query); parsedFeed && parsedFeed->scheme == "https") request.httpsOnly = true;
  auto answer = setup_.transport->get(request, &stopping_);
  if (stopping_) return stopped();  // the updater is going away
  if (!answer.ok()) {
    if (isTransport(answer.error(), net::Error::kTooLarge))
      return fail(UpdateFailure::feedTooLarge, kFeedTooLarge);
    return transportFailed(answer.error());
  }
  if (answer.value().status != 200)
    return fail(UpdateFailure::serverDidntAnswer, kServerDidntAnswer);
  auto json = nlohmann::json::parse(answer.value().body, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return fail(UpdateFailure::serverDidntAnswer, kServerDidntAnswer);

  auto offer = FeedEntry::parse(json);
  if (offer.build <= running) return UpdateResult::upToDate();
  {
    std::lock_guard lock(mutex_);
    // Already staged (and still on disk): nothing to fetch again.
    std::error_code ec;
    if (ready_ && staged_ && fs::is_directory(*staged_, ec) && ready_->build == offer.build) {
      return UpdateResult::ready();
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
    return fail(UpdateFailure::missingSignature, kMissingSignature);
  }
  // A copy that cannot replace itself would download and stage, at every
  // start, an update it can never install: it only says what is offered.
  if (!canInstall()) {
    logDebug("An update is offered that this copy cannot install here", {{"VERSION", offer.version}});
    return UpdateResult::cantInstall(offer.version);
  }

  // Download, into a folder of this check's own.
  {
    std::lock_guard lock(mutex_);
    announced_ = UpdateOffer{offer.version, offer.build, offer.notes};
  }
  checkStage_ = "download";
  report(UpdatePhase::download, 0);
  CheckFolder folder;
  auto made = makeCheckFolder();
  if (!made.ok()) return fail(made.error());
  folder.path = std::move(made).value();
  if (auto room = roomFor(folder.path, 0); !room.ok()) return fail(room.error());
  fs::path zip = folder.path / "update.zip";
  int fd = ::open(zip.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail(UpdateFailure::cannotWrite,
                "Cannot write " + zip.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  DownloadProgress progress([this](double fraction) { report(UpdatePhase::download, fraction); });
  net::Request get;
  get.url = *archiveAddress;
  get.idleTimeout = kArchiveTimeout;
  get.httpsOnly = true;
  // An archive that unpacks within the limit is smaller than the limit.
  get.maxBytes = setup_.limits.maxBytes;
  Status room;
  std::int64_t spaceChecked = 0;
  auto got = setup_.transport->download(
      get, fd,
      [&](std::int64_t received, std::int64_t total) {
        // The announced size against the free space, as soon as it is known.
        if (total > 0 && spaceChecked != total) {
          spaceChecked = total;
          // The archive, and its unpacked copy at least as large again.
          room = roomFor(folder.path, 2 * static_cast<std::uint64_t>(total));
          if (!room.ok()) return false;
        }
        progress.observe(received, total);
        return !stopping_;
      },
      &stopping_);
  if (stopping_) return stopped();  // the updater is going away
  if (!room.ok()) return fail(room.error());
  if (!got.ok()) {
    if (isTransport(got.error(), net::Error::kTooLarge)) {
      auto limit = setup_.limits.maxBytes;
      auto text = limit >= (1 << 20) ? std::to_string(limit >> 20) + " MB"
                                     : std::to_string(limit) + " bytes";
      return fail(UpdateFailure::archiveTooLarge,
                  "The update is larger than " + text + ": not downloaded");
    }
    return transportFailed(got.error());
  }
  if (got.value().status != 200) return fail(UpdateFailure::downloadFailed, kDownloadFailed);

  // Verification, over one mapped buffer.
  checkStage_ = "verify";
  report(UpdatePhase::verify);
  MappedFile archive(fd);
  if (!archive.status().ok()) return fail(archive.status().error());
  if (auto verified = verifyArchive(archive.bytes(), offer.sha256, *signature, *keyBytes);
      !verified.ok()) {
    return fail(verified.error());
  }

  checkStage_ = "unpack";
  // The archive stays until it is unpacked; its own index says how much the
  // unpacked bundle takes, which is several times the archive.
  if (auto room = roomFor(folder.path, unpackedSpace(archive.bytes())); !room.ok()) {
    return fail(room.error());
  }
  if (auto inspected = unpackAndInspect(archive.bytes(), folder.path, offer.build, *keyBytes);
      !inspected.ok()) {
    return fail(inspected.error());
  }
  checkStage_ = "stage";
  if (auto marked = writeVerifiedMark(folder.path / kVerifiedMark, offer.build); !marked.ok()) {
    return fail(marked.error());
  }

  // Staging: only now, with every check passed, does the record point here.
  bool staged = false;
  fs::path previous;
  {
    std::lock_guard lock(mutex_);
    // An installation that started meanwhile copies from the folder staged
    // before: that one stays as it is, and this check's folder goes.
    if (!installing_) {
      previous = stagedFolder_;
      staged_ = folder.path / "x" / "Quorvel" / "Quorvel.app";
      stagedFolder_ = folder.path;
      ready_ = announced_;
      folder.kept = staged = true;
    }
  }
  if (!staged) return fail(UpdateFailure::installing, kInstalling);
  std::error_code ec;
  if (!previous.empty()) fs::remove_all(previous, ec);
  report(UpdatePhase::ready);
  return UpdateResult::ready();
}

Status Updater::unpackAndInspect(std::string_view archive, const fs::path& folder,
                                 std::int64_t offered, std::string_view key) {
  // Unpacked from the very bytes that were verified, not read back from disk.
  // The user is told only that it failed; the error's code still says why (a
  // link that leaves, a bomb).
  if (auto unpacked = unpackZip(archive, folder / "x", setup_.limits); !unpacked.ok()) {
    if (unpacked.error().code == static_cast<long>(UnpackFailure::noSpace)) {
      return notEnoughSpace("it filled up while the update was unpacked");
    }
    return Error{unpacked.error().domain, unpacked.error().code, kCouldntUnpack};
  }
  std::error_code ec;
  fs::remove(folder / "update.zip", ec);  // still mapped; only its name goes
  fs::path app = folder / "x" / "Quorvel" / "Quorvel.app";
  return checkBundle(app, textMember(setup_.info, UpdateSettings::kIdentifierKey), build(), offered,
                     key);
}

// ---------------------------------------------------------------------------
// Installation

bool Updater::canInstall() const {
  // The package manager would find its files replaced behind its back.
  if (packageManaged()) return false;
  return setup_.host && canInstallFrom(setup_.bundle.string(), *setup_.host);
}

bool Updater::stillInstallable(const fs::path& bundle, const fs::path& folder, const UpdateOffer& record,
                               std::int64_t running) {
  auto keyBytes = decodeBase64(UpdateSettings::publicKey(setup_.info).value_or(""));
  bool ok = keyBytes && readVerifiedMark(folder / kVerifiedMark) == record.build &&
            checkBundle(bundle, textMember(setup_.info, UpdateSettings::kIdentifierKey), running, record.build,
                        *keyBytes)
                .ok();
  // Changed since it was checked, or no longer newer than what runs: it is
  // withdrawn, and the next check fetches afresh whatever the feed offers.
  if (!ok) withdraw(folder);
  return ok;
}

void Updater::withdraw(const fs::path& folder) {
  {
    std::lock_guard lock(mutex_);
    if (stagedFolder_ != folder) return;
    staged_.reset();
    ready_.reset();
    stagedFolder_.clear();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

bool Updater::installInPlace() {
  fs::path incoming, folder;
  UpdateOffer record;
  std::int64_t running;
  {
    std::lock_guard lock(mutex_);
    if (!staged_ || !ready_ || installing_) return false;
    installing_ = true;
    incoming = *staged_;
    folder = stagedFolder_;
    record = *ready_;
    running = buildLocked();
  }
  auto stop = [this](bool result) {
    std::lock_guard lock(mutex_);
    installing_ = false;
    return result;
  };
  if (!canInstall()) {
    logError("Update installation failed", {{"STAGE", "install"}, {"ERROR", "this copy cannot replace itself"}});
    return stop(false);
  }
  // Checked again right before the swap: what goes in place is what passed.
  if (!stillInstallable(incoming, folder, record, running)) {
    logError("Update installation failed",
             {{"STAGE", "install"}, {"ERROR", "the staged update no longer passes its checks"}});
    return stop(false);
  }

  const fs::path& app = setup_.bundle;
  fs::path old = app.parent_path() / (".Quorvel-old-" + std::to_string(setup_.host->processId()) + ".app");
  if (auto swapped = swapBundles(app, incoming, old); !swapped.ok()) {
    logError("Update installation failed", {{"STAGE", "swap"}, {"ERROR", swapped.error().message}});
    return stop(false);
  }
  std::error_code ec;
  fs::remove_all(old, ec);

  {
    std::lock_guard lock(mutex_);
    build_ = record.build;
    version_ = record.version;
    staged_.reset();
    ready_.reset();
    stagedFolder_.clear();
    installing_ = false;
  }
  fs::remove_all(folder, ec);  // its mark, and the folders the bundle left
  return true;
}

void Updater::installInPlace(std::function<void(bool)> done) {
  installQueue_.post([this, done] {
    bool installed = false;
    try {
      installed = installInPlace();
    } catch (...) {
      // Out of memory part-way: the swap never leaves the program's path
      // without a complete bundle, and the flag must not stay set.
      std::lock_guard lock(mutex_);
      installing_ = false;
    }
    if (!done) return;
    post([weak = std::weak_ptr<Receiver>(receiver_), done, installed] {
      if (!weak.expired()) done(installed);
    });
  });
}

bool Updater::installAfterQuit() {
  fs::path incoming, folder;
  {
    std::lock_guard lock(mutex_);
    if (!staged_ || installing_) return false;
    installing_ = true;
    incoming = *staged_;
    folder = stagedFolder_;
  }
  auto stop = [this](bool result) {
    std::lock_guard lock(mutex_);
    installing_ = false;
    return result;
  };
  if (!canInstall()) {
    logError("Update installation after quit failed",
             {{"STAGE", "install"}, {"ERROR", "this copy cannot replace itself"}});
    return stop(false);
  }
  // The swap program checks the bundle against its mark and the running
  // bundle again once this process has ended, right before the swap.
  fs::path mark = folder / kVerifiedMark;
  if (!readVerifiedMark(mark)) {
    logError("Update installation after quit failed", {{"STAGE", "install"}, {"ERROR", "the verified mark is missing"}});
    return stop(false);
  }
  bool started = setup_.host->spawnDetached(
      "/bin/sh", {"-c", installScript(), "quorvel-update", std::to_string(setup_.host->processId()),
                  setup_.bundle.string(), incoming.string(), setup_.swapTool.string(), mark.string()});
  if (!started) {
    logError("Update installation after quit failed",
             {{"STAGE", "install"}, {"ERROR", "the installer did not start"}});
    return stop(false);
  }
  if (setup_.defaults) setup_.defaults->set(kUpdatedFromKey, version());
  return true;
}

std::optional<std::string> Updater::takeUpdatedFrom() {
  if (!setup_.defaults) return std::nullopt;
  auto from = setup_.defaults->string(kUpdatedFromKey);
  if (from) setup_.defaults->remove(kUpdatedFromKey);
  return from;
}

}  // namespace qv
