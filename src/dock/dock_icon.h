#pragma once

#include <optional>
#include <string>

#include "util/defaults.h"

namespace qv {

// Paints the application icon.
class IconPainter {
 public:
  virtual ~IconPainter() = default;
  // Shows the SVG artwork as the icon; false when it does not decode.
  virtual bool paint(const std::string& svg) = 0;
  virtual void restoreBundleIcon() = 0;
};

// The icon that the page chose, kept under "appIconSVG" across restarts.
class DockIcon {
 public:
  static constexpr const char* kKey = "appIconSVG";

  DockIcon(Defaults& defaults, IconPainter& painter) : defaults_(defaults), painter_(painter) {}

  // Stores the text (an empty text clears it) and repaints at once; the text
  // already shown changes nothing.
  void set(const std::string& svg);
  // Paints from the stored text, or shows the bundle's icon.
  void restore();

 private:
  void apply(const std::string& svg);

  Defaults& defaults_;
  IconPainter& painter_;
  std::optional<std::string> applied_;  // the text the icon was last painted from
};

}  // namespace qv
