// The entry point of the icon renderer module (libquorvel-icons.so), which
// the program loads the first time it draws an icon from SVG: librsvg stays
// out of a start that shows the bundle's own icon.

#include <cairo.h>

#include <cstddef>
#include <string>

#include "platform/linux/dock/icon_renderer.h"
#include "platform/linux/modules/icon_module.h"
#include "util/build_id.h"

namespace {

cairo_surface_t* renderAppIcon(const char* svg, std::size_t length, int size) {
  return qv::rsvg::renderAppIcon(std::string(svg, length), size);
}

cairo_surface_t* renderPlainIcon(const char* svg, std::size_t length, int size) {
  return qv::rsvg::renderPlainIcon(std::string(svg, length), size);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const qv::gtk::IconModuleApi* quorvel_icon_module() {
  static const qv::gtk::IconModuleApi api{qv::buildId(), renderAppIcon, renderPlainIcon};
  return &api;
}
