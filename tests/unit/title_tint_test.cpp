/*
 * Checks how the title bar gets its tint and how desktop settings become a colour scheme. A tint
 * comes from the page's bar colour if there is one, otherwise from a dark or a light default. The
 * scheme is read from a portal number, a GNOME setting or GTK's flag and theme name, and looksDark
 * reduces it to a yes or no.
 */
#include "window/title_tint.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace qv {
namespace {

using nlohmann::json;

TEST(TitleTintTest, FollowsTheBarColourOrTheDefaultTints) {
  // Colour channels run from 0 to 255 and are divided by 255, so 51 gives 0.2; alpha is already 0
  // to 1. A missing colour channel, or one that is not a number, counts as 0, and a missing alpha
  // as 1.
  const std::tuple<std::optional<json>, bool, Rgba> cases[] = {
      {json{{"r", 255}, {"g", 255}, {"b", 255}}, true, {1, 1, 1, 1}},
      {json{{"r", 255}, {"g", 255}, {"b", 255}, {"a", 0}}, true, {1, 1, 1, 0}},
      {json{{"r", "255"}, {"g", nullptr}, {"b", 51}, {"a", 0.5}}, false, {0, 0, 0.2, 0.5}},
      // Out of range: each channel is clamped.
      {json{{"r", 510}, {"a", -1}}, true, {1, 0, 0, 0}},
      {json{{"r", 1e308}, {"g", -1e308}, {"b", 127.5}, {"a", 1e308}}, true, {1, 0, 0.5, 1}},
      {json::object(), true, {0, 0, 0, 1}},
      {std::nullopt, true, {8.0 / 255, 8.0 / 255, 10.0 / 255, 0.72}},
      {std::nullopt, false, {0.97, 0.97, 0.97, 0.72}},
  };
  for (const auto& [bar, dark, expected] : cases) {
    EXPECT_EQ(titleTint(bar, dark), expected) << (bar ? bar->dump() : "none");
  }
}

TEST(TitleTintTest, ReadsTheDesktopsSchemeFromEachSource) {
  EXPECT_EQ(colorSchemeOfPortal(0), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeOfPortal(1), ColorScheme::dark);
  EXPECT_EQ(colorSchemeOfPortal(2), ColorScheme::light);
  EXPECT_EQ(colorSchemeOfPortal(3), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeOfPortal(0xffffffff), ColorScheme::noPreference);

  // The match is exact, case included.
  EXPECT_EQ(colorSchemeOfGnome("prefer-dark"), ColorScheme::dark);
  EXPECT_EQ(colorSchemeOfGnome("prefer-light"), ColorScheme::light);
  EXPECT_EQ(colorSchemeOfGnome("default"), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeOfGnome(""), ColorScheme::noPreference);
  EXPECT_EQ(colorSchemeOfGnome("PREFER-DARK"), ColorScheme::noPreference);

  // Either the flag or a "-dark" ending is enough; the bare name "dark" is not. Without them the
  // answer is light, not noPreference.
  EXPECT_EQ(colorSchemeOfGtk(true, "Adwaita"), ColorScheme::dark);
  EXPECT_EQ(colorSchemeOfGtk(false, "Adwaita-dark"), ColorScheme::dark);
  EXPECT_EQ(colorSchemeOfGtk(false, "Adwaita"), ColorScheme::light);
  EXPECT_EQ(colorSchemeOfGtk(false, "dark"), ColorScheme::light);
  EXPECT_EQ(colorSchemeOfGtk(false, ""), ColorScheme::light);

  // No preference looks as the window always did: dark.
  EXPECT_TRUE(looksDark(ColorScheme::noPreference));
  EXPECT_TRUE(looksDark(ColorScheme::dark));
  EXPECT_FALSE(looksDark(ColorScheme::light));
}

}  // namespace
}  // namespace qv
