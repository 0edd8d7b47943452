// The web views' settings differ from WebKitGTK's defaults where the pages
// expect the desktop's behaviour; each difference here is one a user meets.

#include "platform/linux/window/web_view_settings.h"
#include "platform/linux/window/engine_drawing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace qv::gtk {
namespace {

TEST(WebViewSettingsTest, DifferFromTheEngineDefaultsWhereUsersNotice) {
  WebKitSettings* settings = makeWebViewSettings();
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings))
      << "no Inspect Element, no Back";
  EXPECT_TRUE(webkit_settings_get_javascript_can_open_windows_automatically(settings))
      << "window.open after a fetch or in a timer";
  EXPECT_TRUE(webkit_settings_get_enable_media_stream(settings));
  EXPECT_TRUE(webkit_settings_get_enable_fullscreen(settings));
  if (!hasRenderNode("/dev/dri")) {
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        << "no GPU: no software OpenGL";
  }
  g_object_unref(settings);
}

TEST(WebViewSettingsTest, ARenderNodeTheUserMayOpenIsAGpu) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-dri-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto touch = [&](const char* name) { std::ofstream(dir / name).put('\0'); };
  EXPECT_FALSE(hasRenderNode((dir / "missing").string()));
  EXPECT_FALSE(hasRenderNode(dir.string())) << "an empty folder";
  touch("card0");
  EXPECT_FALSE(hasRenderNode(dir.string())) << "a display node alone draws nothing for a process";
  touch("renderD128");
  EXPECT_TRUE(hasRenderNode(dir.string()));
  if (geteuid() != 0) {  // root may open any file
    std::filesystem::permissions(dir / "renderD128", std::filesystem::perms::none);
    EXPECT_FALSE(hasRenderNode(dir.string())) << "a node the user may not open";
  }
  std::filesystem::remove_all(dir);
}

// Dictionaries of this test's own, found by the spell checker (Enchant's
// Hunspell provider) under $XDG_CONFIG_HOME/enchant/hunspell: set before
// main(), as GLib reads that folder once per process. They are copies of the
// system's en_US dictionary under other names; only the names matter here.
const std::filesystem::path kConfig = [] {
  auto dir =
      std::filesystem::temp_directory_path() / ("qv-settings-config-" + std::to_string(getpid()));
  auto hunspell = dir / "enchant" / "hunspell";
  std::filesystem::create_directories(hunspell);
  for (const char* language : {"de_CH", "fr"}) {
    for (const char* ext : {".dic", ".aff"}) {
      std::error_code ec;
      std::filesystem::copy_file(std::string("/usr/share/hunspell/en_US") + ext,
                                 hunspell / (language + std::string(ext)),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  g_setenv("XDG_CONFIG_HOME", dir.c_str(), TRUE);
  return dir;
}();

std::vector<std::string> languagesWebKitUses(const char* languageVariable, bool& enabled) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-settings-" + std::to_string(getpid()));
  WebSetup setup{(dir / "data").string(), (dir / "cache").string(), (dir / "ext").string(), ""};
  g_setenv("LANGUAGE", languageVariable, TRUE);
  WebKitWebContext* context = makeWebContext(setup);
  enabled = webkit_web_context_get_spell_checking_enabled(context);
  // What the engine took: languages it has a dictionary for, in order.
  std::vector<std::string> languages;
  if (const gchar* const* list = webkit_web_context_get_spell_checking_languages(context)) {
    for (; *list; ++list) languages.emplace_back(*list);
  }
  g_object_unref(context);
  std::filesystem::remove_all(dir);
  return languages;
}

TEST(WebViewSettingsTest, ContextChecksSpellingInTheUsersLanguages) {
  ASSERT_TRUE(std::filesystem::exists("/usr/share/hunspell/en_US.dic"))
      << "hunspell-en-us is not installed";
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"de_CH:fr", {"de_CH", "fr"}},
      {"fr:en_US", {"fr", "en_US"}},
      // Languages with no dictionary ("de_AT", "de") are left out by the engine.
      {"de_AT:fr", {"fr"}},
  };
  bool enabled = false;
  for (const auto& [variable, expected] : cases) {
    EXPECT_EQ(languagesWebKitUses(variable, enabled), expected) << variable;
    EXPECT_TRUE(enabled) << variable;
  }
  // No language of the user's own: no checking (the engine's language list
  // is global to the process and keeps the last one set).
  languagesWebKitUses("C", enabled);
  EXPECT_FALSE(enabled);
  std::filesystem::remove_all(kConfig);
}

TEST(WebViewSettingsTest, SpellingLanguagesFromLocaleNames) {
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
