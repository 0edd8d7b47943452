#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qv {

// The outcome of a check.
struct UpdateResult {
  // cantInstall: a newer build is offered, but this copy cannot replace
  // itself where it is, so nothing was downloaded.
  enum class Kind { failed, upToDate, ready, cantInstall };
  Kind kind = Kind::upToDate;
  std::string message;  // failed: why; cantInstall: the offered version

  static UpdateResult failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static UpdateResult upToDate() { return {Kind::upToDate, {}}; }
  static UpdateResult ready() { return {Kind::ready, {}}; }
  static UpdateResult cantInstall(std::string version) {
    return {Kind::cantInstall, std::move(version)};
  }
  bool operator==(const UpdateResult&) const = default;
};

// The updater as the application and its window use it: the one narrow
// interface between the update machinery and the user interface. `Updater`
// is the real one; unit tests use a fake.
//
// Every callback and every `done` is called on the main loop, never from
// inside the call that handed it over.
class UpdateService {
 public:
  using StateCallback = std::function<void(const nlohmann::json&)>;

  virtual ~UpdateService() = default;

  // Whether a feed and a key are configured.
  virtual bool enabled() const = 0;
  // The running display version.
  virtual std::string version() const = 0;

  // Starts a check; `done`, when given, receives its result. A check asked
  // for while one runs joins it and receives the same result.
  virtual void check(std::function<void(UpdateResult)> done) = 0;

  // The record of the update that is downloaded, verified and staged.
  virtual std::optional<nlohmann::json> ready() const = 0;
  // An installation is running.
  virtual bool installing() const = 0;
  // Whether the running bundle may replace itself where it is.
  virtual bool canInstall() const = 0;
  // Swaps the staged update in off the main thread; `done` receives whether
  // it worked.
  virtual void installInPlace(std::function<void(bool)> done) = 0;

  // The last "download" or "verify" state reported, if any.
  virtual std::optional<nlohmann::json> lastProgress() const = 0;
  // A banner state for a phase, built on the record being fetched.
  virtual nlohmann::json progress(const std::string& phase, double fraction = 0,
                                  const std::optional<std::string>& error = std::nullopt) const = 0;

  // Every reported state, in report order.
  virtual void setOnProgress(StateCallback callback) = 0;
  // A staged update, once it is ready.
  virtual void setOnReady(StateCallback callback) = 0;
};

}  // namespace qv
