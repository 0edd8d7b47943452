#include "platform/linux/dock/renderer_module.h"

#include <dlfcn.h>

#include "util/log.h"

namespace qv::gtk {

bool RendererModule::load() {
  if (tried_) return app_ && plain_;
  tried_ = true;
  // Local: the module's symbols (and librsvg's) stay its own. Never
  // unloaded: the GObject types that librsvg registers cannot be unregistered.
  void* module = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* error = dlerror();
    logWarning("Icon renderer not loaded", {{"PATH", path_}, {"ERROR", error ? error : ""}});
    return false;
  }
  app_ = reinterpret_cast<Render>(dlsym(module, "quorvel_render_app_icon"));
  plain_ = reinterpret_cast<Render>(dlsym(module, "quorvel_render_plain_icon"));
  if (!app_ || !plain_) {
    logWarning("Icon renderer lacks its entry points", {{"PATH", path_}});
    return false;
  }
  return true;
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
