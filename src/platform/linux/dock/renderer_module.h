#pragma once

#include <cairo.h>

#include <cstddef>
#include <string>

namespace qv::gtk {

// The icon renderer (librsvg and cairo, `icon_renderer`) as a module of the
// bundle, loaded on the first icon drawn from SVG and kept for the
// process's life. librsvg is large and its relocated pages are private to
// the process; most starts draw only the bundle's pre-rendered icon and so
// never map it. Main thread only.
class RendererModule {
 public:
  using Render = cairo_surface_t* (*)(const char* svg, std::size_t length, int size);

  explicit RendererModule(std::string path) : path_(std::move(path)) {}
  RendererModule(const RendererModule&) = delete;
  RendererModule& operator=(const RendererModule&) = delete;

  // As rsvg::renderAppIcon and rsvg::renderPlainIcon; none as well when the
  // module cannot be loaded (logged once).
  cairo_surface_t* renderAppIcon(const std::string& svg, int size);
  cairo_surface_t* renderPlainIcon(const std::string& svg, int size);

 private:
  bool load();

  std::string path_;
  bool tried_ = false;
  Render app_ = nullptr;
  Render plain_ = nullptr;
};

}  // namespace qv::gtk
