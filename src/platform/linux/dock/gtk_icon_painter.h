#pragma once

#include <functional>
#include <string>

#include "dock/dock_icon.h"
#include "platform/linux/dock/renderer_module.h"

namespace qv::gtk {

// Shows the icon as the default icon of every window (the window manager's
// and the task bar's), rendered at the usual icon sizes. The bundle's own
// icon comes pre-rendered (`quorvel.png` beside `quorvel.svg` in the
// resources, made at build time); SVG is drawn by the renderer module.
class GtkIconPainter : public IconPainter {
 public:
  GtkIconPainter(std::string resources, std::string rendererModule)
      : resources_(std::move(resources)), renderer_(std::move(rendererModule)) {}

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
  RendererModule renderer_;
  std::string iconFile_;
  bool iconFileOwned_ = false;  // written by this painter, removed when replaced
  std::function<void(const std::string&)> onIconFile_;
};

}  // namespace qv::gtk
