#pragma once

#include <optional>

#include <nlohmann/json.hpp>

namespace qv {

struct Rgba {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;
  bool operator==(const Rgba&) const = default;
};

// The title bar's colour for the page's bar colour object ("r", "g", "b" from
// 0 to 255, "a" from 0 to 1; a missing or non-numeric member takes its
// default, values are clamped to their range), or the default tint for the
// appearance.
Rgba titleTint(const std::optional<nlohmann::json>& bar, bool dark);

}  // namespace qv
