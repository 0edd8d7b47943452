#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace qv {

// The updater's own failures, in domain::kUpdate; the others keep the domain
// of the part that found them (the transport's, the archive's, ...).
enum class UpdateFailure {
  noCachesFolder = 1,
  cannotCreateFolder,
  notEnoughSpace,
  notOwnFolder,
  badFeedAddress,     // the configured feed is no address to ask
  serverDidntAnswer,  // the feed's server answered, but not with a feed
  serverTooSlow,      // a time-out of the request's struck
  feedTooLarge,
  missingSignature,  // the offer names no https archive, no signature, or the key is unusable
  archiveTooLarge,
  downloadFailed,  // the archive's server answered, but not with it
  cannotWrite,
  installing,  // an installation runs: no check now
  outOfMemory,
  stopped,      // the updater is going away
  checkFailed,  // an unexpected exception ended the check
  unavailable,  // this copy cannot check (the updater cannot be loaded)
};

inline Error updateError(UpdateFailure code, std::string message) {
  return makeError(domain::kUpdate, code, std::move(message));
}

// The outcome of a check.
struct UpdateResult {
  // cantInstall: a newer build is offered, but this copy cannot replace
  // itself where it is, so nothing was downloaded.
  enum class Kind { failed, upToDate, ready, cantInstall };
  Kind kind = Kind::upToDate;
  // failed: why.
  Error error;
  // cantInstall: the version offered; empty when the feed names none.
  std::string offeredVersion;

  static UpdateResult failed(Error error) { return {Kind::failed, std::move(error), {}}; }
  static UpdateResult upToDate() { return {Kind::upToDate, {}, {}}; }
  static UpdateResult ready() { return {Kind::ready, {}, {}}; }
  static UpdateResult cantInstall(std::string version) {
    return {Kind::cantInstall, {}, std::move(version)};
  }
  bool operator==(const UpdateResult&) const = default;
};

// The update that the feed offers and that a check fetches, as the user
// sees it.
struct UpdateOffer {
  std::string version;
  std::int64_t build = 0;
  std::string notes;
  bool operator==(const UpdateOffer&) const = default;
};

// The phases of an update as the page's banner shows them. The updater's
// events stand for download, verify, failed and ready; the window adds
// waiting (for the page to be idle), install and done.
enum class UpdatePhase { download, verify, ready, waiting, install, done, failed };

// What the updater tells the user interface while a check runs, one method
// per event, always on the main loop and in the order the events happened.
class UpdateEvents {
 public:
  virtual ~UpdateEvents() = default;
  // The download of `offer` started (fraction 0) or advanced, at most once
  // per whole percent.
  virtual void downloadProgressed(const UpdateOffer& offer, double fraction) = 0;
  // The download is complete and is being verified and unpacked.
  virtual void verificationStarted(const UpdateOffer& offer) = 0;
  // A check that had announced `offer` failed (before that, a failure is
  // only the check's result: a banner would come out of nowhere).
  virtual void checkFailed(const UpdateOffer& offer, const Error& error) = 0;
  // `offer` passed every check and is staged: it can be installed.
  virtual void updateReady(const UpdateOffer& offer) = 0;
};

// The updater as the application uses it: the one narrow interface between
// the update machinery and the user interface. `Updater` is the real one;
// unit tests use a fake.
//
// Every event and every `done` is called on the main loop, never from
// inside the call that handed it over.
class UpdateService {
 public:
  virtual ~UpdateService() = default;

  // Whether a feed and a key are configured and the bundle replaces itself
  // (the package manager does not own it).
  virtual bool enabled() const = 0;
  // The package manager owns the bundle and brings its updates: never
  // enabled, never installs.
  virtual bool packageManaged() const = 0;
  // The running display version.
  virtual std::string version() const = 0;

  // Starts a check; `done`, when given, receives its result. A check asked
  // for while one runs joins it and receives the same result.
  virtual void check(std::function<void(UpdateResult)> done) = 0;

  // The update that is downloaded, verified and staged.
  virtual std::optional<UpdateOffer> ready() const = 0;
  // The update announced last: the one being fetched, or fetched last. None
  // before the first download of this run.
  virtual std::optional<UpdateOffer> announced() const = 0;
  // An installation is running.
  virtual bool installing() const = 0;
  // Whether the running bundle may replace itself where it is.
  virtual bool canInstall() const = 0;
  // Checks the staged update again and swaps it in off the main thread;
  // `done` receives whether it worked. The server still runs from the
  // replaced bundle: restarting it is the caller's.
  virtual void installInPlace(std::function<void(bool)> done) = 0;
  // Starts the installer of the staged update that swaps the bundles and
  // restarts the server once this process has ended; whether it started
  // (false with nothing staged).
  virtual bool installAfterQuit() = 0;
  // The version that ran before an update that was installed after the last
  // quit: answered once, then forgotten.
  virtual std::optional<std::string> takeUpdatedFrom() = 0;

  // Where the events go; null: nowhere. On the main thread; the receiver
  // stays until it is replaced.
  virtual void setEvents(UpdateEvents* events) = 0;
};

}  // namespace qv
