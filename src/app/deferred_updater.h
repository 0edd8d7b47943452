#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/update_service.h"
#include "util/defaults.h"
#include "util/poster.h"
#include "util/translate.h"

namespace qv {

// The updater as the application holds it. The configuration, the running
// version and the version an installation after the last quit replaced are
// answered from the bundle's information and the user defaults; the updater
// itself, with its HTTP client and its verification and unpacking libraries,
// is made the first time a check or an installation needs it. Until then
// nothing is announced, ready or installing. Main thread only.
class DeferredUpdater : public UpdateService {
 public:
  // What making the updater gives: the service, or none when it cannot be
  // made.
  struct Made {
    std::shared_ptr<UpdateService> service;
    // Without a service: why, as a check's failure says it (empty:
    // kUnavailable).
    std::string unavailable;
  };
  static constexpr const char* kUnavailable =
      N_("The updater is missing from this copy of Quorvel. Reinstall Quorvel to get updates.");

  DeferredUpdater(nlohmann::json info, Defaults* defaults, MainLoopPoster& post, std::function<Made()> make);

  bool enabled() const override;
  bool packageManaged() const override;
  std::string version() const override;
  void check(std::function<void(UpdateResult)> done) override;
  std::optional<UpdateOffer> ready() const override;
  std::optional<UpdateOffer> announced() const override;
  bool installing() const override;
  bool canInstall() const override;
  void installInPlace(std::function<void(bool)> done) override;
  // An updater never made has nothing staged.
  bool installAfterQuit() override;
  std::optional<std::string> takeUpdatedFrom() override;
  void setEvents(UpdateEvents* events) override;

 private:
  // The updater, made on first use; null when it cannot be made (tried once).
  UpdateService* updater() const;

  nlohmann::json info_;
  Defaults* defaults_;
  MainLoopPoster& post_;
  std::function<Made()> make_;
  mutable Made made_;
  mutable bool tried_ = false;
  UpdateEvents* events_ = nullptr;
};

}  // namespace qv
