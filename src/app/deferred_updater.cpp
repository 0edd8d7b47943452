/*
 * Stands in for the real updater and forwards to it once it exists. Only check() and canInstall()
 * create it, through updater(); the other methods look at made_.service and otherwise answer from
 * info_, defaults_ or a plain "nothing there". Thus asking for the version or for a ready update
 * does not load the updater.
 */
#include "app/deferred_updater.h"

#include <utility>

#include "update/update_settings.h"

namespace qv {

DeferredUpdater::DeferredUpdater(nlohmann::json info, Defaults* defaults, MainLoopPoster& post,
                                 std::function<Made()> make)
    : info_(std::move(info)), defaults_(defaults), post_(post), make_(std::move(make)) {}

UpdateService* DeferredUpdater::updater() const {
  // Marked before make_ runs, so a failed attempt is not repeated and a call from within make_
  // gets null instead of recursing.
  if (!tried_) {
    tried_ = true;
    made_ = make_();
    // A listener set before the service existed is handed over here; setEvents covers one that
    // comes later.
    if (made_.service && events_) made_.service->setEvents(events_);
  }
  return made_.service.get();
}

// Once made, the updater answers: an installation in place changes what runs.
bool DeferredUpdater::enabled() const {
  return made_.service ? made_.service->enabled() : UpdateSettings::enabled(info_);
}

bool DeferredUpdater::packageManaged() const {
  return made_.service ? made_.service->packageManaged() : UpdateSettings::packageManaged(info_);
}

std::string DeferredUpdater::version() const {
  return made_.service ? made_.service->version() : UpdateSettings::version(info_);
}

void DeferredUpdater::check(std::function<void(UpdateResult)> done) {
  if (UpdateService* real = updater()) return real->check(std::move(done));
  // Answered on the main loop, as every check is.
  std::string why = made_.unavailable.empty() ? kUnavailable : made_.unavailable;
  // The callback and the reason are moved into the posted closure, which therefore needs nothing
  // of this object when it runs.
  post_.post([done = std::move(done), why = std::move(why)] {
    if (done) done(UpdateResult::failed(updateError(UpdateFailure::unavailable, why)));
  });
}

std::optional<UpdateOffer> DeferredUpdater::ready() const {
  return made_.service ? made_.service->ready() : std::nullopt;
}

std::optional<UpdateOffer> DeferredUpdater::announced() const {
  return made_.service ? made_.service->announced() : std::nullopt;
}

bool DeferredUpdater::installing() const { return made_.service && made_.service->installing(); }

// Although const, this may create the updater, which is why made_ and tried_ are mutable.
bool DeferredUpdater::canInstall() const {
  UpdateService* real = updater();
  return real && real->canInstall();
}

// Does not create the updater: without one there is no update to install, and the answer is a
// posted false.
void DeferredUpdater::installInPlace(std::function<void(bool)> done) {
  if (made_.service) return made_.service->installInPlace(std::move(done));
  post_.post([done = std::move(done)] {
    if (done) done(false);
  });
}

// Reading consumes the value: the key is removed, so a second call gives none.
std::optional<std::string> DeferredUpdater::takeUpdatedFrom() {
  if (made_.service) return made_.service->takeUpdatedFrom();
  if (!defaults_) return std::nullopt;
  auto from = defaults_->string(UpdateSettings::kUpdatedFromKey);
  if (from) defaults_->remove(UpdateSettings::kUpdatedFromKey);
  return from;
}

void DeferredUpdater::setEvents(UpdateEvents* events) {
  events_ = events;
  if (made_.service) made_.service->setEvents(events);
}

bool DeferredUpdater::installAfterQuit() {
  return made_.service && made_.service->installAfterQuit();
}

}  // namespace qv
