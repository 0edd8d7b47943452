#pragma once

#include <functional>
#include <string>

#include "dock/dock_icon.h"

namespace qv::gtk {

// Shows the icon as the default icon of every window (the window manager's
// and the task bar's), rendered at the usual icon sizes.
class GtkIconPainter : public IconPainter {
 public:
  explicit GtkIconPainter(std::string bundleIconPath) : bundleIconPath_(std::move(bundleIconPath)) {}

  bool paint(const std::string& svg) override;
  void restoreBundleIcon() override;

  // The icon as last drawn, as a PNG file in the cache folder (for the tray
  // indicator, which takes a file); empty before the first.
  const std::string& iconFile() const { return iconFile_; }
  void setOnIconFile(std::function<void(const std::string&)> fn) { onIconFile_ = std::move(fn); }

 private:
  void writeIconFile(void* surface);

  std::string bundleIconPath_;
  std::string iconFile_;
  std::function<void(const std::string&)> onIconFile_;
};

}  // namespace qv::gtk
