#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

// The desktop's light or dark preference, which the window and the page's
// prefers-color-scheme follow until the page tints the window itself.
enum class ColorScheme { noPreference, dark, light };

// The window's appearance for the desktop's preference: dark where the
// desktop has none, as the window always looked.
inline bool looksDark(ColorScheme scheme) { return scheme != ColorScheme::light; }

// The desktop portal's org.freedesktop.appearance color-scheme (0 no
// preference, 1 dark, 2 light); an unknown value is no preference.
ColorScheme colorSchemeOfPortal(std::uint32_t value);
// GNOME's org.gnome.desktop.interface color-scheme ("default",
// "prefer-dark", "prefer-light").
ColorScheme colorSchemeOfGnome(std::string_view value);
// GTK's own settings: the user's gtk-application-prefer-dark-theme, or a
// theme whose name ends in "-dark" (Adwaita-dark), is dark; anything else is
// light, since the user (or the desktop's XSETTINGS) chose it.
ColorScheme colorSchemeOfGtk(bool preferDark, std::string_view themeName);

}  // namespace qv
