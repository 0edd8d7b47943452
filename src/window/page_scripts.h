#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/update_service.h"

namespace qv {

// The page shown until the server's interface loads.
extern const char* const kPlaceholderHtml;
// The same page, telling that the page stopped again and again.
extern const char* const kStoppedHtml;

// The script that asks the page whether it holds unsaved work.
std::string busyScript(bool includeFocus);

// The script that tells the page whether it can go back and forward.
std::string navStateScript(bool back, bool forward);
// The body of the async call that tells the page of a session event
// ("lock", "sleep", ...): the page's handler's value, a promise among them,
// is what the call waits for.
std::string sessionEventScript(const std::string& event);

// The script that moves the page to a route without reloading it.
std::string routeScript(const std::string& route);

// One state of the page's update banner. Which members a phase carries is
// the update flow's choice; the page draws whatever it is given.
struct UpdateBanner {
  UpdatePhase phase = UpdatePhase::failed;
  std::optional<double> fraction = std::nullopt;
  // The update's version, build and notes.
  std::optional<UpdateOffer> offer = std::nullopt;
  // A version on its own, without the rest of an offer.
  std::optional<std::string> version = std::nullopt;
  std::optional<std::string> error = std::nullopt;
};

// The banner state as the page's banner function takes it.
nlohmann::json bannerState(const UpdateBanner& banner);

// The script that shows a banner state in the page.
std::string bannerScript(const UpdateBanner& banner);

// The address of the first load: the server's root, then "/", then the route
// (or the stored route when the route is empty and the stored one begins
// with "#/"). None when the result is not a usable address.
std::optional<std::string> firstLoadAddress(const std::string& base, const std::string& route,
                                            const std::optional<std::string>& lastRoute);

}  // namespace qv
