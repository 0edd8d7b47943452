/*
 * Turns loosely typed colour and appearance settings into values the window can use, keeping no
 * state between calls. Input that is not recognised falls to a default instead of an error.
 */
#include "window/title_tint.h"

#include <algorithm>
#include <cmath>

namespace qv {
namespace {

// Each channel is clamped to its range: the page's numbers end up in a style
// sheet, where 1e308 or -5 make no colour.
double member(const nlohmann::json& bar, const char* key, double fallback, double highest) {
  auto it = bar.find(key);
  double value = it != bar.end() && it->is_number() ? it->get<double>() : fallback;
  // Tested before clamping, because std::clamp would let NaN through.
  if (!std::isfinite(value)) return fallback;
  return std::clamp(value, 0.0, highest);
}

}  // namespace

Rgba titleTint(const std::optional<nlohmann::json>& bar, bool dark) {
  if (bar && bar->is_object()) {
    // Colour channels are scaled to 0 to 1, alpha already is: r 300 clamps to 255 and gives 1, and
    // a missing "a" gives an opaque bar.
    return {member(*bar, "r", 0, 255) / 255, member(*bar, "g", 0, 255) / 255,
            member(*bar, "b", 0, 255) / 255, member(*bar, "a", 1, 1)};
  }
  if (dark) return {8.0 / 255, 8.0 / 255, 10.0 / 255, 0.72};
  return {0.97, 0.97, 0.97, 0.72};
}

ColorScheme colorSchemeOfPortal(std::uint32_t value) {
  switch (value) {
    case 1:
      return ColorScheme::dark;
    case 2:
      return ColorScheme::light;
    default:
      return ColorScheme::noPreference;
  }
}

ColorScheme colorSchemeOfGnome(std::string_view value) {
  if (value == "prefer-dark") return ColorScheme::dark;
  if (value == "prefer-light") return ColorScheme::light;
  return ColorScheme::noPreference;
}

// The suffix match is case-sensitive, and noPreference is never returned.
ColorScheme colorSchemeOfGtk(bool preferDark, std::string_view themeName) {
  if (preferDark || themeName.ends_with("-dark")) return ColorScheme::dark;
  return ColorScheme::light;
}

}  // namespace qv
