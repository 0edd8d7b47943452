#pragma once

#include <string>

namespace qv {

// Opens an address in the user's default application for its scheme.
class UriOpener {
 public:
  virtual ~UriOpener() = default;
  virtual void open(const std::string& uri) = 0;
};

}  // namespace qv
