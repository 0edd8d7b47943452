// The entry points of the icon renderer module (libquorvel-icons.so), which
// the program loads the first time it draws an icon from SVG: librsvg stays
// out of a start that shows the bundle's own icon.

#include <cairo.h>

#include <cstddef>
#include <string>

#include "platform/linux/dock/icon_renderer.h"
#include "platform/linux/dock/renderer_module.h"

extern "C" {

__attribute__((visibility("default"))) cairo_surface_t* quorvel_render_app_icon(const char* svg,
                                                                                 std::size_t length,
                                                                                 int size) {
  return qv::rsvg::renderAppIcon(std::string(svg, length), size);
}

__attribute__((visibility("default"))) cairo_surface_t* quorvel_render_plain_icon(const char* svg,
                                                                                   std::size_t length,
                                                                                   int size) {
  return qv::rsvg::renderPlainIcon(std::string(svg, length), size);
}

}  // extern "C"

// The module and the program must agree on these signatures.
static_assert(sizeof(&quorvel_render_app_icon) == sizeof(qv::gtk::RendererModule::Render));
