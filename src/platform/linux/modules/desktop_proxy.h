#pragma once

#include <optional>
#include <string>

namespace qv::glib {

// The proxy that the desktop's settings give for `url`, through GIO's proxy
// resolver (GNOME's settings, libproxy's reading of the environment and of
// other desktops' settings, or the proxy portal inside a sandbox), in the
// form libcurl takes. None for a direct connection, or when the resolver
// cannot tell. Blocks while the resolver works: not on the main thread.
std::optional<std::string> desktopProxy(const std::string& url);

}  // namespace qv::glib
