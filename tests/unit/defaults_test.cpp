#include "util/defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace qv {
namespace {

// mkdtemp fills in the Xs in place, so the pattern must be a writable array; path takes its own
// copy before the array goes. The destructor removes the folder with its content.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/quorvel-defaults-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(FileDefaultsTest, KeepsValuesAcrossInstances) {
  TempDir dir;
  // The folder "quorvel" does not exist yet, so the first change has to create it.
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

TEST(FileDefaultsTest, CorruptOrUnreadableFilesCountAsEmpty) {
  TempDir dir;
  for (const char* content : {"{not json", "[1,2]", "\"text\"", ""}) {
    auto file = dir.path / "defaults.json";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the defaults read it. Opening it also truncates the good file left by the previous
    // round.
    std::ofstream(file) << content;
    FileDefaults defaults(file);
    EXPECT_FALSE(defaults.get("lastRoute")) << content;
    defaults.set("lastRoute", "#/");  // and a write replaces the bad file
    EXPECT_EQ(FileDefaults(file).string("lastRoute"), "#/") << content;
  }
  FileDefaults missing(dir.path / "nowhere" / "defaults.json");
  EXPECT_FALSE(missing.get("x"));
}

// Values from outside (a portal's restore token, the page's picture) may be
// of any size: one too large for the file is refused alone, and every later
// write of the run still reaches the file.
TEST(FileDefaultsTest, RefusesAnOversizedValueAloneAndKeepsSavingTheRest) {
  TempDir dir;
  auto file = dir.path / "defaults.json";
  // Eight fit in the file; a ninth does not.
  const std::string chunk(FileDefaults::kMaxValueBytes / 20 * 19, 'c');
  struct Case {
    const char* what;
    std::size_t earlier;  // values of chunk's size set before
  };
  const Case cases[] = {{"a value over its own bound", 0}, {"a value that would overflow the file", 8}};
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    FileDefaults defaults(file);
    for (std::size_t i = 0; i < c.earlier; ++i) defaults.set("picture" + std::to_string(i), chunk);
    defaults.set("restoreToken", "earlier");
    defaults.set("restoreToken", c.earlier ? chunk : std::string(9 * 1024 * 1024, 't'));
    EXPECT_EQ(defaults.string("restoreToken"), "earlier") << c.what;  // not kept, not sent back
    defaults.set("lastRoute", "#/videos");
    FileDefaults again(file);
    EXPECT_EQ(again.string("lastRoute"), "#/videos") << c.what;
    EXPECT_EQ(again.string("restoreToken"), "earlier") << c.what;
    if (c.earlier) {
      EXPECT_EQ(again.string("picture" + std::to_string(c.earlier - 1)), chunk) << c.what;
    }
  }
  // A new key that is refused stays missing.
  FileDefaults defaults(file);
  defaults.set("huge", std::string(FileDefaults::kMaxValueBytes + 1, 'h'));
  EXPECT_FALSE(defaults.get("huge"));
  EXPECT_FALSE(FileDefaults(file).get("huge"));
}

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::size_t entries(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
}

// None of these may block or be read: a FIFO without a writer, a folder, a
// device, a file over the limit.
TEST(ReadRegularFileTest, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  auto fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir.path / "small") << "12345";
  std::ofstream(dir.path / "large") << std::string(1000, 'x');
  const std::pair<std::filesystem::path, std::optional<std::string>> cases[] = {
      {dir.path / "small", "12345"},
      {dir.path / "large", std::nullopt},
      {fifo, std::nullopt},
      {dir.path, std::nullopt},
      {"/dev/zero", std::nullopt},
      {dir.path / "missing", std::nullopt},
  };
  // The limit is inclusive: the file of 1000 bytes is refused with a limit of 999 and read with a
  // limit of 1000.
  for (const auto& [file, expected] : cases) EXPECT_EQ(readRegularFile(file, 999), expected) << file;
  EXPECT_EQ(readRegularFile(dir.path / "large", 1000)->size(), 1000u);

  // Defaults in a FIFO count as empty, and the first change replaces it.
  FileDefaults defaults(fifo);
  EXPECT_FALSE(defaults.get("lastRoute"));
  defaults.set("lastRoute", "#/");
  EXPECT_EQ(FileDefaults(fifo).string("lastRoute"), "#/");
}

TEST(WriteFileAtomicallyTest, LongNamesAndStaleTemporariesOfDeadWriters) {
  TempDir dir;
  // 255 bytes is the longest name a file system takes; the temporary beside
  // it must not be longer.
  auto longest = dir.path / std::string(255, 'n');
  EXPECT_TRUE(writeFileAtomically(longest, "x").ok());
  EXPECT_EQ(contentOf(longest), "x");

  // The child exits at once and is waited for, which yields a process number that no longer
  // belongs to a running process.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string mine = ".quorvel-" + std::to_string(getpid()) + "-abc123";  // a running download
  const std::string stale = ".quorvel-" + std::to_string(dead) + "-Zz9Yy8";
  // Besides the running process, these names fail on a process number that is no number, a suffix
  // of three characters instead of six, and a prefix that does not start the name.
  const char* others[] = {".quorvel-1-abc123",  // a process that runs (init)
                          ".quorvel-x-abc123", ".quorvel-12-abc", "report.quorvel-1-abc123"};
  for (const auto& name : {mine, stale}) std::ofstream(dir.path / name) << "partial";
  for (const char* name : others) std::ofstream(dir.path / name) << "not ours to remove";
  // The name matches a dead writer, but the entry is a link and not a regular file, so it must
  // stay.
  std::filesystem::create_symlink(longest, dir.path / (".quorvel-" + std::to_string(dead) + "-link00"));

  EXPECT_TRUE(writeFileAtomically(dir.path / "next.txt", "y").ok());
  EXPECT_FALSE(std::filesystem::exists(dir.path / stale));
  EXPECT_TRUE(std::filesystem::exists(dir.path / mine));
  for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(dir.path / name)) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path / (".quorvel-" + std::to_string(dead) + "-link00")));
  // The eight are the longest name, next.txt, the running download, the four other names and the
  // link.
  EXPECT_EQ(entries(dir.path), 8u);
}

TEST(WriteFileAtomicallyTest, ReplacesAnExistingFileAndReportsFailures) {
  TempDir dir;
  auto file = dir.path / "export.txt";
  std::ofstream(file) << "old content that is longer";
  EXPECT_TRUE(writeFileAtomically(file, "new").ok());
  std::ifstream in(file);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "new");
  // Unlike the defaults, this function does not create a missing folder; it returns the system's
  // error number and text.
  auto failed = writeFileAtomically(dir.path / "no-such-folder" / "x.txt", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), (Error{"file", ENOENT, "No such file or directory"}));
}

}  // namespace
}  // namespace qv
