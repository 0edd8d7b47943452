#pragma once

#include <cairo.h>

#include <functional>
#include <string>

#include "dock/dock_icon.h"

namespace qv::gtk {

// What draws SVG for the painter: the icon module (IconModule), which keeps
// librsvg out of the process until the first icon drawn from SVG. Each
// returns none when it cannot draw; the caller destroys the surface.
class SvgRenderer {
 public:
  virtual ~SvgRenderer() = default;
  // The application icon from the page's SVG (rsvg::renderAppIcon).
  virtual cairo_surface_t* renderAppIcon(const std::string& svg, int size) = 0;
  // An SVG drawn plainly, filling the square (rsvg::renderPlainIcon).
  virtual cairo_surface_t* renderPlainIcon(const std::string& svg, int size) = 0;
};

// Shows the icon as the default icon of every window (the window manager's
// and the task bar's), rendered at the usual icon sizes. The bundle's own
// icon comes pre-rendered (`quorvel.png` beside `quorvel.svg` in the
// resources, made at build time); SVG is drawn by `renderer`.
class GtkIconPainter : public IconPainter {
 public:
  GtkIconPainter(std::string resources, SvgRenderer& renderer)
      : resources_(std::move(resources)), renderer_(renderer) {}

  bool paint(const std::string& svg) override;
  void restoreBundleIcon() override;

  // The icon as last drawn, as a PNG file in the cache folder (for the tray
  // indicator, which takes a file); empty before the first.
  const std::string& iconFile() const { return iconFile_; }
  void setOnIconFile(std::function<void(const std::string&)> fn) { onIconFile_ = std::move(fn); }

 private:
  void writeIconFile(void* surface);
  void setIconFile(const std::string& file);

  std::string resources_;
  SvgRenderer& renderer_;
  std::string iconFile_;
  bool iconFileOwned_ = false;  // written by this painter, removed when replaced
  std::function<void(const std::string&)> onIconFile_;
};

}  // namespace qv::gtk
