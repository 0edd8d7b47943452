#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace qv::glib {

// Says when the bundle at `bundle` may have been replaced: its folder moved
// or exchanged (the updater's swap) or its stamp `Contents/build-id`
// replaced (a package upgrade replaces each file in place). After a move the
// stamp is watched again at the bundle's path, as the watch follows the old
// folder. Main loop only.
class BundleMonitor {
 public:
  BundleMonitor(std::string bundle, std::function<void()> changed);
  ~BundleMonitor();
  BundleMonitor(const BundleMonitor&) = delete;
  BundleMonitor& operator=(const BundleMonitor&) = delete;

  // The bundle's stamp as text; empty when it cannot be read.
  static std::string readStamp(const std::string& bundle);

 private:
  static void changed_cb(GFileMonitor* monitor, GFile* file, GFile* other, GFileMonitorEvent event,
                         gpointer self);
  GFileMonitor* watch(const std::string& path);

  std::string bundle_;
  std::function<void()> changed_;
  GFileMonitor* folder_ = nullptr;
  GFileMonitor* stamp_ = nullptr;
};

}  // namespace qv::glib
