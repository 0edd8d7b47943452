#pragma once

#include <string>

#include "window/uri_opener.h"

namespace qv::glib {

// Hands addresses to the desktop's default application for their scheme,
// never through a shell.
class DesktopOpener : public UriOpener {
 public:
  void open(const std::string& uri) override;
};

}  // namespace qv::glib
