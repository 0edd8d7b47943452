/*
 * Starts GIO's asynchronous launch without a callback, so no result reaches the caller.
 */
#include "platform/linux/window/desktop_opener.h"

#include <gio/gio.h>

namespace qv::glib {

void DesktopOpener::open(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace qv::glib
