#include "platform/linux/dock/renderer_module.h"

#include "platform/linux/glib/program_module.h"

namespace qv::gtk {

bool RendererModule::load() {
  if (tried_) return api_ != nullptr;
  tried_ = true;
  // Never unloaded: the GObject types that librsvg registers cannot be
  // unregistered.
  api_ = posix::programModuleApi<RendererModuleApi>(path_, "quorvel_icon_module", "Icon renderer");
  return api_ != nullptr;
}

cairo_surface_t* RendererModule::renderAppIcon(const std::string& svg, int size) {
  // An empty text is no icon, with or without the module.
  if (svg.empty() || !load()) return nullptr;
  return api_->renderAppIcon(svg.data(), svg.size(), size);
}

cairo_surface_t* RendererModule::renderPlainIcon(const std::string& svg, int size) {
  if (svg.empty() || !load()) return nullptr;
  return api_->renderPlainIcon(svg.data(), svg.size(), size);
}

}  // namespace qv::gtk
