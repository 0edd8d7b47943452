#pragma once

#include <optional>
#include <string>

namespace qv {

// The page shown until the server's interface loads.
extern const char* const kPlaceholderHtml;
// The same page, telling that the page stopped again and again.
extern const char* const kStoppedHtml;

// The script that asks the page whether it holds unsaved work.
std::string busyScript(bool includeFocus);

// The script that tells the page whether it can go back and forward.
std::string navStateScript(bool back, bool forward);

// The script that moves the page to a route without reloading it.
std::string routeScript(const std::string& route);

// The address of the first load: the server's root, then "/", then the route
// (or the stored route when the route is empty and the stored one begins
// with "#/"). None when the result is not a usable address.
std::optional<std::string> firstLoadAddress(const std::string& base, const std::string& route,
                                            const std::optional<std::string>& lastRoute);

}  // namespace qv
