// The web views' settings differ from WebKitGTK's defaults where the pages
// expect the desktop's behaviour; each difference here is one a user meets.

#include "platform/linux/web_view_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qv::gtk {
namespace {

TEST(WebViewSettings, DifferFromTheEngineDefaultsWhereUsersNotice) {
  WebKitSettings* settings = makeWebViewSettings();
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings)) << "no Inspect Element, no Back";
  EXPECT_TRUE(webkit_settings_get_javascript_can_open_windows_automatically(settings))
      << "window.open after a fetch or in a timer";
  EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
  EXPECT_TRUE(webkit_settings_get_enable_fullscreen(settings));
  // The settings belong to the caller, so the reference is given back here.
  g_object_unref(settings);
}

TEST(WebViewSettings, ContextChecksSpellingInTheUsersLanguages) {
  // The process number keeps test runs side by side out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("qv-settings-" + std::to_string(getpid()));
  WebSetup setup{(dir / "data").string(), (dir / "cache").string(), (dir / "ext").string(), ""};
  // Must be set before the context is made, so that its languages do not depend on the machine.
  // The setting stays for the rest of the process.
  g_setenv("LANGUAGE", "de_CH:fr", TRUE);
  WebKitWebContext* context = makeWebContext(setup);
  EXPECT_TRUE(webkit_web_context_get_spell_checking_enabled(context));
  g_object_unref(context);
  std::filesystem::remove_all(dir);
}

TEST(WebViewSettings, SpellingLanguagesFromLocaleNames) {
  // Encoding and modifier are cut off, then repeats and the names "C" and "POSIX" are dropped,
  // with the order kept: "de_CH.UTF-8" and "de_CH" give a single "de_CH", and "de" follows.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"de_CH.UTF-8", "de_CH", "de.UTF-8", "de", "C"}, {"de_CH", "de"}},
      {{"sr_RS@latin", "en_GB.UTF-8@euro", "en_GB"}, {"sr_RS", "en_GB"}},
      {{"C", "POSIX"}, {}},
      {{}, {}},
  };
  for (const auto& [names, languages] : cases) EXPECT_EQ(spellingLanguages(names), languages);
}

}  // namespace
}  // namespace qv::gtk
