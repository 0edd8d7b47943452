#include "platform/linux/glib/bundle_monitor.h"

#include "util/defaults.h"

namespace qv::glib {
namespace {

std::string stampPath(const std::string& bundle) { return bundle + "/Contents/build-id"; }

}  // namespace

BundleMonitor::BundleMonitor(std::string bundle, std::function<void()> changed)
    : bundle_(std::move(bundle)), changed_(std::move(changed)) {
  folder_ = watch(bundle_);
  stamp_ = watch(stampPath(bundle_));
}

BundleMonitor::~BundleMonitor() {
  for (GFileMonitor* monitor : {folder_, stamp_}) {
    if (!monitor) continue;
    g_signal_handlers_disconnect_by_data(monitor, this);
    g_file_monitor_cancel(monitor);
    g_object_unref(monitor);
  }
}

GFileMonitor* BundleMonitor::watch(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  // A file's monitor watches the folder that holds it, so it sees the file
  // replaced by a rename, and a folder moved in or out of its parent.
  GFileMonitor* monitor = g_file_monitor_file(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(file);
  if (monitor) g_signal_connect(monitor, "changed", G_CALLBACK(changed_cb), this);
  return monitor;
}

void BundleMonitor::changed_cb(GFileMonitor* monitor, GFile*, GFile*, GFileMonitorEvent,
                               gpointer data) {
  auto* self = static_cast<BundleMonitor*>(data);
  if (monitor == self->folder_ && self->stamp_) {
    g_signal_handlers_disconnect_by_data(self->stamp_, self);
    g_file_monitor_cancel(self->stamp_);
    g_object_unref(self->stamp_);
    self->stamp_ = self->watch(stampPath(self->bundle_));
  }
  self->changed_();
}

std::string BundleMonitor::readStamp(const std::string& bundle) {
  // A stamp is 65 bytes: anything much longer is not one.
  return readRegularFile(stampPath(bundle), 128).value_or("");
}

}  // namespace qv::glib
