#include "util/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace qv {
namespace {

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/quorvel-defaults-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(FileDefaults, KeepsValuesAcrossInstances) {
  TempDir dir;
  auto file = dir.path / "quorvel" / "defaults.json";
  {
    FileDefaults defaults(file);
    defaults.set("lastRoute", "#/videos");
    defaults.set("QuorvelMain", {{"width", 900}});
    defaults.remove("missing");
  }
  FileDefaults again(file);
  EXPECT_EQ(again.string("lastRoute"), "#/videos");
  EXPECT_FALSE(again.string("QuorvelMain"));  // not a string
  again.remove("lastRoute");
  EXPECT_FALSE(FileDefaults(file).string("lastRoute"));
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST(FileDefaults, CorruptOrUnreadableFilesCountAsEmpty) {
  TempDir dir;
  for (const char* content : {"{not json", "[1,2]", "\"text\"", ""}) {
    auto file = dir.path / "defaults.json";
    std::ofstream(file) << content;
    FileDefaults defaults(file);
    EXPECT_FALSE(defaults.get("lastRoute")) << content;
    defaults.set("lastRoute", "#/");  // and a write replaces the bad file
    EXPECT_EQ(FileDefaults(file).string("lastRoute"), "#/") << content;
  }
  FileDefaults missing(dir.path / "nowhere" / "defaults.json");
  EXPECT_FALSE(missing.get("x"));
}

TEST(WriteFileAtomically, ReplacesAnExistingFileAndReportsFailures) {
  TempDir dir;
  auto file = dir.path / "export.txt";
  std::ofstream(file) << "old content that is longer";
  EXPECT_EQ(writeFileAtomically(file, "new"), "");
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new");
  EXPECT_NE(writeFileAtomically(dir.path / "no-such-folder" / "x.txt", "x"), "");
}

}  // namespace
}  // namespace qv
