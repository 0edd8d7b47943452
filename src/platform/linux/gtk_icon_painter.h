#pragma once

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

 private:
  std::string bundleIconPath_;
};

}  // namespace qv::gtk
