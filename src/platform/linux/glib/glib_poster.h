#pragma once

#include "util/poster.h"

namespace qv::glib {

// Posts to the default GLib main context, which the main thread runs.
class GlibPoster : public MainLoopPoster {
 public:
  void post(std::function<void()> fn) override;
};

}  // namespace qv::glib
