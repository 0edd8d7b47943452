#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>

#include "platform/linux/dock/gtk_icon_painter.h"
#include "platform/linux/modules/program_module.h"

namespace qv::gtk {

// The entry points of the icon renderer module (libquorvel-icons.so).
struct IconModuleApi {
  using Render = cairo_surface_t* (*)(const char* svg, std::size_t length, int size);
  // The module's build (buildId()), first in every build's table: the
  // program uses the table only when it is its own build's.
  const char* buildId = nullptr;
  Render renderAppIcon = nullptr;
  Render renderPlainIcon = nullptr;
};

// The icon renderer (librsvg and cairo, `icon_renderer`) as a module of the
// bundle, loaded on the first icon drawn from SVG and kept for the
// process's life. librsvg is large and its relocated pages are private to
// the process; most starts draw only the bundle's pre-rendered icon and so
// never map it. Main thread only.
class IconModule : public SvgRenderer {
 public:
  static constexpr const char* kFileName = "libquorvel-icons.so";

  explicit IconModule(std::string path);

  // As rsvg::renderAppIcon and rsvg::renderPlainIcon; none as well when the
  // module cannot be loaded (logged once).
  cairo_surface_t* renderAppIcon(const std::string& svg, int size) override;
  cairo_surface_t* renderPlainIcon(const std::string& svg, int size) override;

 private:
  // Never unloaded: the GObject types that librsvg registers cannot be
  // unregistered.
  posix::ProgramModule<IconModuleApi> module_;
};

}  // namespace qv::gtk

extern "C" const qv::gtk::IconModuleApi* quorvel_icon_module();
