#include "platform/linux/dock/renderer_module.h"

#include "platform/linux/glib/program_module.h"

namespace qv::gtk {

bool RendererModule::load() {
  if (tried_) return app_ && plain_;
  tried_ = true;
  // Never unloaded: the GObject types that librsvg registers cannot be
  // unregistered.
  app_ = reinterpret_cast<Render>(posix::programModuleEntry(path_, "quorvel_render_app_icon", "Icon renderer"));
  plain_ = reinterpret_cast<Render>(posix::programModuleEntry(path_, "quorvel_render_plain_icon", "Icon renderer"));
  return app_ && plain_;
}

cairo_surface_t* RendererModule::renderAppIcon(const std::string& svg, int size) {
  // An empty text is no icon, with or without the module.
  if (svg.empty() || !load()) return nullptr;
  return app_(svg.data(), svg.size(), size);
}

cairo_surface_t* RendererModule::renderPlainIcon(const std::string& svg, int size) {
  if (svg.empty() || !load()) return nullptr;
  return plain_(svg.data(), svg.size(), size);
}

}  // namespace qv::gtk
