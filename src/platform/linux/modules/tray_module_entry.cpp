// The tray module (libquorvel-tray.so): the StatusNotifier item and its
// D-Bus menu, loaded when the tray is built.

#include "platform/linux/modules/tray_module.h"

#include "platform/linux/dock/status_notifier_item.h"
#include "util/build_id.h"

namespace {

std::unique_ptr<qv::glib::StatusNotifier> create(const qv::glib::StatusNotifierSetup& setup) {
  return std::make_unique<qv::glib::StatusNotifierItem>(setup);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qv::glib::TrayModuleApi*
quorvel_tray_module() {
  static const qv::glib::TrayModuleApi api{qv::buildId(), &qv::setLogSink, create};
  return &api;
}
