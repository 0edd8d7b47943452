#include "app/open_at_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "util/defaults.h"
#include "util/desktop_entry_text.h"

namespace qv {
namespace {

struct OpenAtLoginTest : ::testing::Test {
  OpenAtLoginTest() {
    char pattern[] = "/tmp/quorvel-autostart-XXXXXX";
    root = mkdtemp(pattern);
  }
  ~OpenAtLoginTest() override { std::filesystem::remove_all(root); }

  OpenAtLogin copy(const std::string& bundle) {
    return OpenAtLogin(folder(), {"local.quorvel.Quorvel", bundle, bundle + "/Contents/bin/quorvel", "quorvel"});
  }
  std::filesystem::path folder() const { return root / "config" / "autostart"; }
  std::filesystem::path entry() const { return folder() / "local.quorvel.Quorvel.desktop"; }
  void plant(const std::string& text) {
    std::filesystem::create_directories(folder());
    std::ofstream(entry()) << text;
  }
  std::optional<std::string> onDisk() const { return readRegularFile(entry(), 1 << 16); }

  std::filesystem::path root;
};

TEST(DesktopEntryTextTest, QuotesExecAndEscapesValues) {
  EXPECT_EQ(execQuoted("/opt/My Apps/quorvel"), "\"/opt/My Apps/quorvel\"");
  EXPECT_EQ(execQuoted("/a\"b`c$d\\e%f"), "\"/a\\\"b\\`c\\$d\\\\e%%f\"");
  EXPECT_EQ(execQuoted("/a\nb"), std::nullopt);
  EXPECT_EQ(keyFileValue(" a\\b\tc "), "\\sa\\\\b\\tc ");
  EXPECT_EQ(keyFileValue("a\rb"), std::nullopt);
  const char* text =
      "# Exec=comment\n[Other]\nExec=other\n[Desktop Entry]\r\nName = Q\r\nExec=first\nExec=second\n[Next]\nIcon=x\n";
  EXPECT_EQ(desktopEntryValue(text, "Exec"), "first");
  EXPECT_EQ(desktopEntryValue(text, "Name"), "Q");
  EXPECT_EQ(desktopEntryValue(text, "Icon"), std::nullopt);
  EXPECT_EQ(desktopEntryValue("Exec=no group", "Exec"), std::nullopt);
}

TEST_F(OpenAtLoginTest, TheEntryStartsThisCopyHiddenAndNamesItsBundle) {
  OpenAtLogin login(folder(), {"local.quorvel.Quorvel", "/home/u/My $Apps/Quorvel.app",
                               "/home/u/My $Apps/Quorvel.app/Contents/bin/quorvel", "/home/u/icon.svg"});
  EXPECT_EQ(login.entryText(),
            "[Desktop Entry]\nType=Application\nName=Quorvel\n"
            "Comment=Starts Quorvel at login, behind its tray icon\n"
            "Exec=\"/home/u/My \\\\$Apps/Quorvel.app/Contents/bin/quorvel\" --hidden\n"
            "Icon=/home/u/icon.svg\nTerminal=false\n"
            "X-Quorvel-Bundle=/home/u/My $Apps/Quorvel.app\n");
  // No entry carries a line break.
  EXPECT_EQ(OpenAtLogin(folder(), {"id", "/b", "/b\n/quorvel", ""}).entryText(), std::nullopt);
  EXPECT_FALSE(OpenAtLogin(folder(), {"id", "/b", "/b\n/quorvel", ""}).setEnabled(true).ok());
}

TEST_F(OpenAtLoginTest, OnWritesTheEntryAndItsFolderOffRemovesIt) {
  auto login = copy("/apps/Quorvel.app");
  EXPECT_FALSE(login.enabled());
  EXPECT_TRUE(login.setEnabled(false).ok());  // nothing to remove
  ASSERT_TRUE(login.setEnabled(true).ok());
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(onDisk(), login.entryText());
  ASSERT_TRUE(login.setEnabled(false).ok());
  EXPECT_FALSE(login.enabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(OpenAtLoginTest, AnotherCopysEntryIsOffStaysOnOffAndIsReplacedOnOn) {
  auto other = copy("/elsewhere/Quorvel.app");
  ASSERT_TRUE(other.setEnabled(true).ok());
  auto login = copy("/apps/Quorvel.app");
  EXPECT_FALSE(login.enabled());
  ASSERT_TRUE(login.setEnabled(false).ok());
  EXPECT_EQ(onDisk(), other.entryText());
  ASSERT_TRUE(login.setEnabled(true).ok());
  EXPECT_TRUE(login.enabled());
  EXPECT_FALSE(other.enabled());
}

TEST_F(OpenAtLoginTest, WhatCountsAsOnAndWhatOffRemoves) {
  auto login = copy("/apps/Quorvel.app");
  const std::string exec = "Exec=\"/apps/Quorvel.app/Contents/bin/quorvel\" --hidden\n";
  struct Case {
    std::string text;
    bool on;
    bool removedByOff;
  };
  const Case cases[] = {
      // The user's own entry that starts this copy: on, and ours to remove.
      {"[Desktop Entry]\nType=Application\nName=Q\n" + exec, true, true},
      // The desktop was told to skip it.
      {"[Desktop Entry]\n" + exec + "Hidden=true\n", false, true},
      {"[Desktop Entry]\n" + exec + "X-GNOME-Autostart-enabled=false\n", false, true},
      // This copy's by its key, though it starts something else now.
      {"[Desktop Entry]\nExec=quorvel\nX-Quorvel-Bundle=/apps/Quorvel.app\n", false, true},
      // Someone else's: never removed.
      {"[Desktop Entry]\nExec=quorvel --hidden\n", false, false},
      {"[Other]\n" + exec, false, false},
      {"not an entry \xff\n", false, false},
  };
  for (const auto& c : cases) {
    plant(c.text);
    EXPECT_EQ(login.enabled(), c.on) << c.text;
    ASSERT_TRUE(login.setEnabled(false).ok());
    EXPECT_EQ(!std::filesystem::exists(entry()), c.removedByOff) << c.text;
  }
}

TEST_F(OpenAtLoginTest, ALinkAtTheEntrysNameIsNeverFollowed) {
  auto login = copy("/apps/Quorvel.app");
  std::filesystem::path target = root / "target.desktop";
  std::filesystem::create_directories(folder());
  // A link to an entry that would count as on.
  std::ofstream(target) << *login.entryText();
  std::filesystem::create_symlink(target, entry());
  EXPECT_FALSE(login.enabled());
  ASSERT_TRUE(login.setEnabled(false).ok());
  EXPECT_TRUE(std::filesystem::is_symlink(entry()));
  // On replaces the link itself; its target keeps its text.
  std::ofstream(target, std::ios::trunc) << "[Desktop Entry]\nName=Target\n";
  ASSERT_TRUE(login.setEnabled(true).ok());
  EXPECT_FALSE(std::filesystem::is_symlink(entry()));
  EXPECT_TRUE(login.enabled());
  EXPECT_EQ(readRegularFile(target, 1 << 16), "[Desktop Entry]\nName=Target\n");
}

TEST_F(OpenAtLoginTest, AFolderThatCannotBeMadeIsAFailureAndNothingChanges) {
  std::filesystem::create_directories(root / "config");
  std::ofstream(root / "config" / "autostart") << "a file";
  auto login = copy("/apps/Quorvel.app");
  auto written = login.setEnabled(true);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().domain, domain::kFile);
  EXPECT_FALSE(login.enabled());
}

}  // namespace
}  // namespace qv
