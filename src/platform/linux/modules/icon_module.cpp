#include "platform/linux/modules/icon_module.h"

namespace qv::gtk {

IconModule::IconModule(std::string path)
    : module_(std::move(path), "quorvel_icon_module", "Icon renderer") {}

cairo_surface_t* IconModule::renderAppIcon(const std::string& svg, int size) {
  // An empty text is no icon, with or without the module.
  if (svg.empty() || !module_.api()) return nullptr;
  return module_.api()->renderAppIcon(svg.data(), svg.size(), size);
}

cairo_surface_t* IconModule::renderPlainIcon(const std::string& svg, int size) {
  if (svg.empty() || !module_.api()) return nullptr;
  return module_.api()->renderPlainIcon(svg.data(), svg.size(), size);
}

}  // namespace qv::gtk
