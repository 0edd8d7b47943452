/*
 * Makes tray items through the entry table of a module loaded on demand, giving null when there is
 * none.
 */
#include "platform/linux/modules/tray_module.h"

namespace qv::glib {

TrayModule::TrayModule(std::string path)
    : module_(std::move(path), "quorvel_tray_module", "Tray module") {}

std::unique_ptr<StatusNotifier> TrayModule::create(const StatusNotifierSetup& setup) {
  const TrayModuleApi* api = module_.api();
  return api ? api->create(setup) : nullptr;
}

}  // namespace qv::glib
